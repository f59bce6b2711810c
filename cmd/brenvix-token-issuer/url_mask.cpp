#include "cmd/brenvix-token-issuer/url_mask.h"

namespace brenvix::cmd {

std::string MaskUserPart(std::string_view url) {
  const std::size_t scheme = url.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t end = url.find_first_of("/?#", start);
  const std::string_view authority =
      url.substr(start, end == std::string_view::npos ? end : end - start);
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, start));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

}  // namespace brenvix::cmd
