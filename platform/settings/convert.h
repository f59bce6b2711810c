// The lenient conversions of stored values to the types the readers ask
// for. None fails: a value that does not convert gives the zero value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/settings/value.h"

namespace brenvix::settings {

std::string ToString(const Value& v);
bool ToBool(const Value& v);
std::int64_t ToInt(const Value& v);
std::uint16_t ToUint16(const Value& v);
double ToFloat64(const Value& v);
Duration ToDuration(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);

}  // namespace brenvix::settings
