#include "platform/logging/line_format.h"

#include <time.h>

#include <cstdint>
#include <cstdio>

namespace brenvix::logging::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t ValidUtf8(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const std::size_t left = s.size() - i;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](std::size_t k) { return k < left && (at(k) & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (b0 == 0xE0 && at(1) < 0xA0) return 0;   // overlong
    if (b0 == 0xED && at(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (b0 == 0xF0 && at(1) < 0x90) return 0;   // overlong
    if (b0 == 0xF4 && at(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

struct Civil {
  struct tm tm;
  long offset;  // seconds east of UTC
  std::int64_t secs;
  std::uint32_t nanos;
};

Civil ToCivil(TimePoint t, const ZoneOffset& zone) {
  const std::int64_t ns = t.time_since_epoch().count();
  std::int64_t secs = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  if (rem < 0) {
    rem += 1'000'000'000;
    --secs;
  }
  Civil c{};
  c.secs = secs;
  c.nanos = static_cast<std::uint32_t>(rem);
  if (zone) {
    c.offset = static_cast<long>(zone->count());
    const time_t shifted = static_cast<time_t>(secs + c.offset);
    gmtime_r(&shifted, &c.tm);
  } else {
    const time_t tt = static_cast<time_t>(secs);
    localtime_r(&tt, &c.tm);
    c.offset = c.tm.tm_gmtoff;
  }
  return c;
}

void AppendDateTime(std::string& out, const Civil& c, char sep) {
  char buf[40];
  const int n =
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d%c%02d:%02d:%02d", c.tm.tm_year + 1900,
                    c.tm.tm_mon + 1, c.tm.tm_mday, sep, c.tm.tm_hour, c.tm.tm_min, c.tm.tm_sec);
  out.append(buf, static_cast<std::size_t>(n));
}

void AppendFraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%09u", nanos);
  std::string_view digits(buf, 9);
  while (!digits.empty() && digits.back() == '0') digits.remove_suffix(1);
  out += '.';
  out.append(digits);
}

void AppendOffset(std::string& out, long offset, bool colon) {
  const char sign = offset < 0 ? '-' : '+';
  const long a = offset < 0 ? -offset : offset;
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, colon ? "%c%02ld:%02ld" : "%c%02ld%02ld", sign,
                              a / 3600, (a / 60) % 60);
  out.append(buf, static_cast<std::size_t>(n));
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    const std::size_t n = ValidUtf8(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

void AppendTime(std::string& out, TimePoint t, const ZoneOffset& zone) {
  // Every line of a second has the same text: the local zone's conversion
  // (which takes a process-wide lock in the C library) runs once a second
  // per thread.
  thread_local std::int64_t cached_secs = INT64_MIN;
  thread_local ZoneOffset cached_zone;
  thread_local std::string cached;
  const std::int64_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  if (secs != cached_secs || zone != cached_zone) {
    const Civil c = ToCivil(t, zone);
    cached.clear();
    AppendDateTime(cached, c, 'T');
    if (c.offset == 0) {
      cached += 'Z';
    } else {
      AppendOffset(cached, c.offset, true);
    }
    cached_secs = secs;
    cached_zone = zone;
  }
  out += cached;
}

void AppendTimeNano(std::string& out, TimePoint t, const ZoneOffset& zone) {
  const Civil c = ToCivil(t, zone);
  AppendDateTime(out, c, 'T');
  AppendFraction(out, c.nanos);
  if (c.offset == 0) {
    out += 'Z';
  } else {
    AppendOffset(out, c.offset, true);
  }
}

std::string PlainTime(TimePoint t, const ZoneOffset& zone) {
  const Civil c = ToCivil(t, zone);
  std::string out;
  AppendDateTime(out, c, ' ');
  AppendFraction(out, c.nanos);
  out += ' ';
  AppendOffset(out, c.offset, false);
  out += ' ';
  if (!zone && c.tm.tm_zone != nullptr) {
    out += c.tm.tm_zone;
  } else if (c.offset == 0) {
    out += "UTC";
  } else {
    AppendOffset(out, c.offset, false);
  }
  return out;
}

void AppendCaller(std::string& out, std::string_view file, unsigned line) {
  std::string_view shown = file;
  if (const auto last = file.rfind('/'); last != std::string_view::npos && last > 0) {
    if (const auto prev = file.rfind('/', last - 1); prev != std::string_view::npos) {
      shown = file.substr(prev + 1);
    }
  }
  out.append(shown);
  out += ':';
  out += std::to_string(line);
}

}  // namespace brenvix::logging::format
