// Pieces of the log line format: string escaping, times, caller positions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"

namespace brenvix::logging::format {

// Appends `s` as a quoted JSON string the way log lines escape it: quote
// and backslash with a backslash; \n, \r, \t; other bytes below 0x20 as
// \u00xx; each byte that is not part of valid UTF-8 as \ufffd; nothing else
// (no HTML escapes, unlike json_writer).
void AppendQuoted(std::string& out, std::string_view s);

// The zone used for times: nullopt means the process's local zone.
using ZoneOffset = std::optional<std::chrono::seconds>;

// RFC 3339 in whole seconds with the zone offset ("Z" for zero):
// 2026-03-04T10:15:30Z, 2026-03-04T11:15:30+01:00.
void AppendTime(std::string& out, TimePoint t, const ZoneOffset& zone);
// RFC 3339 with up to nine fractional digits, trailing zeros dropped.
void AppendTimeNano(std::string& out, TimePoint t, const ZoneOffset& zone);
// "2026-03-04 10:15:30.5 +0000 UTC": the form of the write-error line.
std::string PlainTime(TimePoint t, const ZoneOffset& zone);

// "<last directory>/<file>:<line>"; a path with fewer than two slashes is
// written whole; no file gives ":<line>".
void AppendCaller(std::string& out, std::string_view file, unsigned line);

}  // namespace brenvix::logging::format
