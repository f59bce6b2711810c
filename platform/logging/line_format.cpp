#include "platform/logging/line_format.h"

#include <time.h>

#include <cstdint>

#include "platform/core/ascii_scan.h"
#include "platform/core/text.h"
#include "platform/core/time_text.h"

namespace brenvix::logging::format {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The instant in whole seconds and nanoseconds, with the offset of its zone
// east of UTC and, for the local zone, the zone's abbreviation.
struct Zoned {
  text::UnixTime t;
  std::int32_t offset;
  const char* local_name;  // nullptr unless the zone is the local one
};

Zoned InZone(TimePoint t, const ZoneOffset& zone) {
  Zoned z{text::SplitUnixTime(t), 0, nullptr};
  if (zone) {
    z.offset = static_cast<std::int32_t>(zone->count());
  } else {
    const time_t tt = static_cast<time_t>(z.t.seconds);
    struct tm tm {};
    localtime_r(&tt, &tm);
    z.offset = static_cast<std::int32_t>(tm.tm_gmtoff);
    z.local_name = tm.tm_zone;
  }
  return z;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  auto control = [](std::string& o, unsigned char c) {
    if (c == 0x7F) {
      o += static_cast<char>(c);
      return;
    }
    o += "\\u00";
    o += kHex[c >> 4];
    o += kHex[c & 0xF];
  };
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    // A run of bytes written as they are goes in at once.
    const std::size_t plain = text::PlainRunEnd<'"', '\\'>(s, i);
    out.append(s.data() + i, plain - i);
    i = plain;
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      text::AppendEscaped(out, s.substr(i, 1), control);
      ++i;
      continue;
    }
    const text::Utf8Char c = text::DecodeUtf8(s, i);
    if (!c.valid) {
      out += "\\ufffd";
    } else {
      out.append(s.data() + i, c.size);
    }
    i += c.size;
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
    const Zoned z = InZone(t, zone);
    cached.clear();
    text::AppendRFC3339(cached, z.t, z.offset, /*with_fraction=*/false);
    cached_secs = secs;
    cached_zone = zone;
  }
  out += cached;
}

void AppendTimeNano(std::string& out, TimePoint t, const ZoneOffset& zone) {
  const Zoned z = InZone(t, zone);
  text::AppendRFC3339(out, z.t, z.offset, /*with_fraction=*/true);
}

std::string PlainTime(TimePoint t, const ZoneOffset& zone) {
  const Zoned z = InZone(t, zone);
  std::string out;
  text::AppendDateTime(out, text::CivilFromUnixSeconds(z.t.seconds + z.offset), ' ');
  text::AppendFraction(out, z.t.nanos);
  out += ' ';
  text::AppendZoneOffset(out, z.offset, /*colon=*/false);
  out += ' ';
  if (z.local_name != nullptr) {
    out += z.local_name;
  } else if (z.offset == 0) {
    out += "UTC";
  } else {
    text::AppendZoneOffset(out, z.offset, /*colon=*/false);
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
