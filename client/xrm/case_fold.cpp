/*
 * Compares two UTF-8 texts character by character without regard to case. EqualFold decodes both
 * sides in step and hands each pair to CharsFoldEqual, which uses ASCII arithmetic or the locale's
 * wide-character tables.
 */
#include "client/xrm/case_fold.h"

#include <locale>

#include "platform/core/text.h"

namespace xrm::internal {

namespace {

// Lower and upper case of a character by the UTF-8 locale's tables (plain
// ASCII rules when the locale is missing).
const std::ctype<wchar_t>* WideCType() {
  // The lookup runs once. The locale is static too, because the returned facet belongs to it.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (...) {
      return nullptr;
    }
  }();
  return facet;
}

bool CharsFoldEqual(char32_t a, char32_t b) {
  if (a == b) return true;
  auto ascii_lower = [](char32_t c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  const std::ctype<wchar_t>* ct = WideCType();
  if (ct == nullptr || (a < 0x80 && b < 0x80)) return ascii_lower(a) == ascii_lower(b);
  wchar_t wa = static_cast<wchar_t>(a), wb = static_cast<wchar_t>(b);
  // Both directions are needed: the two small sigmas differ in lower case but share one capital.
  return ct->tolower(wa) == ct->tolower(wb) || ct->toupper(wa) == ct->toupper(wb);
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    const brenvix::text::Utf8Char ra = brenvix::text::DecodeUtf8(a, i);
    const brenvix::text::Utf8Char rb = brenvix::text::DecodeUtf8(b, j);
    if (!ra.valid || !rb.valid) {
      // An invalid byte matches only the same invalid byte, and both sides then advance by one.
      if (ra.valid != rb.valid || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (!CharsFoldEqual(ra.code_point, rb.code_point)) return false;
    // Each side advances by its own size, as equal characters may differ in length.
    i += ra.size;
    j += rb.size;
  }
  return i == a.size() && j == b.size();
}

}  // namespace xrm::internal
