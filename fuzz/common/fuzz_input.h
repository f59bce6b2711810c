// Small helpers shared by the fuzz targets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace brenvix::fuzz {

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits `text` at each `sep` into at most `parts` pieces (the last keeps
// the rest); missing pieces are empty. Lets one input carry several fields.
inline std::vector<std::string_view> SplitFields(std::string_view text, char sep,
                                                 std::size_t parts) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < parts) {
    std::size_t at = text.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  out.push_back(text);
  out.resize(parts);
  return out;
}

}  // namespace brenvix::fuzz
