/*
 * Reads the header in a single left-to-right pass, with one index shared by all steps. Each turn
 * of the loop takes a name and an optional value, checks that a comma or the end follows, and only
 * then interprets the directive. Unknown directives must still be well formed but are otherwise
 * ignored.
 */
#include "platform/cachecontrol/cache_control.h"

#include <limits>
#include <string>

#include "platform/core/text.h"

namespace brenvix::cachecontrol {
namespace {

void SkipSpace(std::string_view s, std::size_t& i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
}

}  // namespace

Result<ResponseDirectives> ParseResponse(std::string_view s) {
  ResponseDirectives out;
  std::size_t i = 0;
  while (true) {
    SkipSpace(s, i);
    // Skips empty list elements, so " , max-age=7 ," yields just the one directive.
    while (i < s.size() && s[i] == ',') {
      ++i;
      SkipSpace(s, i);
    }
    if (i >= s.size()) break;
    const std::size_t name_start = i;
    while (i < s.size() && text::IsTokenChar(s[i])) ++i;
    // No progress means no name; "=5" stops here at offset 0.
    if (i == name_start) return Failf("cache-control: invalid directive at offset {}", i);
    const std::string_view name = s.substr(name_start, i - name_start);
    SkipSpace(s, i);
    std::string value;
    bool has_value = false;
    if (i < s.size() && s[i] == '=') {
      has_value = true;
      ++i;
      SkipSpace(s, i);
      if (i < s.size() && s[i] == '"') {
        ++i;
        bool closed = false;
        while (i < s.size()) {
          // A backslash as the very last character is not an escape; it is added as is, and the
          // string then fails as unterminated.
          if (s[i] == '\\' && i + 1 < s.size()) {
            value += s[i + 1];
            i += 2;
            continue;
          }
          if (s[i] == '"') {
            closed = true;
            ++i;
            break;
          }
          value += s[i++];
        }
        if (!closed) return Failf("cache-control: unterminated quoted string in {}", name);
      } else {
        const std::size_t v_start = i;
        while (i < s.size() && text::IsTokenChar(s[i])) ++i;
        // May be empty, which only max-age refuses.
        value = std::string(s.substr(v_start, i - v_start));
      }
    }
    SkipSpace(s, i);
    // Refuses "a b", where a second word follows without a comma.
    if (i < s.size() && s[i] != ',') {
      return Failf("cache-control: unexpected character at offset {}", i);
    }
    if (text::EqualFoldAscii(name, "max-age")) {
      if (!has_value || value.empty()) return Failf("cache-control: max-age without a value");
      std::uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return Failf("cache-control: invalid max-age {:?}", value);
        n = n * 10 + static_cast<unsigned>(c - '0');
        // Clamping after each digit keeps n * 10 + 9 far within 64 bits however long the number
        // is, while later characters are still checked as digits.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
          n = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
        }
      }
      // The first max-age wins, but a later malformed one still fails the header.
      if (!out.max_age) out.max_age = static_cast<std::int32_t>(n);
    } else if (text::EqualFoldAscii(name, "no-cache")) {
      out.no_cache = true;
    } else if (text::EqualFoldAscii(name, "no-store")) {
      out.no_store = true;
    }
  }
  return out;
}

}  // namespace brenvix::cachecontrol
