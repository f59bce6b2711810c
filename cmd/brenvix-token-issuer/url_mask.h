// A URL as log lines and refusals may show it: its user part (name and
// password) replaced by "xxxxx". Works on text that does not parse too.
#pragma once

#include <string>
#include <string_view>

namespace brenvix::cmd {

std::string MaskUserPart(std::string_view url);

}  // namespace brenvix::cmd
