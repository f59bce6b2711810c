// The ipaddr and decimal extension types: parsing from text and the
// predicates their methods need.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cedar/value.h"

namespace brenvix::cedar {

// Parses "a.b.c.d[/n]" or an IPv6 address "[/n]". Octets with leading
// zeros, IPv4 embedded in IPv6, zones and out-of-range prefixes are refused;
// on failure `why` says what is wrong.
std::optional<IpAddr> ParseIpAddr(std::string_view text, std::string* why);
std::string FormatIpAddr(const IpAddr& ip);

// True when the whole range of `ip` lies in the loopback (multicast) range
// of its family.
bool IsLoopback(const IpAddr& ip);
bool IsMulticast(const IpAddr& ip);
// True when the range of `ip` lies within the range of `range`; addresses of
// different families are never in range of each other.
bool IsInRange(const IpAddr& ip, const IpAddr& range);

// Parses "-?digits.digits" with one to four digits after the point.
std::optional<Decimal> ParseDecimal(std::string_view text, std::string* why);
std::string FormatDecimal(Decimal d);

}  // namespace brenvix::cedar
