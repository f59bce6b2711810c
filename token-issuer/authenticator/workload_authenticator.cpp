#include "token-issuer/authenticator/workload_authenticator.h"

#include <cxxabi.h>

#include <cstdlib>

namespace brenvix::authenticator {
namespace {

// The next code point of `s` from `i`, or -1 for invalid UTF-8.
long NextRune(std::string_view s, std::size_t& i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    ++i;
    return c;
  }
  std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return -1;
  long cp = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return -1;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong forms are invalid, as a decoder reads them.
  static constexpr long kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -1;
  i += n;
  return cp;
}

}  // namespace

bool CredentialTypeIs(std::string_view got, std::string_view want) {
  std::size_t i = 0;
  for (char w : want) {
    if (i >= got.size()) return false;
    long r = NextRune(got, i);
    // Only these two non-ASCII letters fold onto ASCII ones.
    if (r == 0x212A) r = 'k';  // KELVIN SIGN
    if (r == 0x017F) r = 's';  // LATIN SMALL LETTER LONG S
    if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    if (r != w) return false;
  }
  return i == got.size();
}

std::string DocumentTypeName(const IdentityDocument& document) {
  if (!document.has_value()) return "<nil>";
  const char* mangled = document.type().name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(mangled);
}

}  // namespace brenvix::authenticator
