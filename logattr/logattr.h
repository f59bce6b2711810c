// Attribute helpers for log lines. Helpers given "no value" return an
// attribute that the line writer drops.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/logging/logger.h"

namespace brenvix::logattr {

using logging::Attr;

namespace internal {
template <typename T>
std::string TextOf(const T& v) {
  if constexpr (requires {
                  { v.String() } -> std::convertible_to<std::string>;
                }) {
    return std::string(v.String());
  } else {
    return fmt::format("{}", v);
  }
}
}  // namespace internal

// key = the text form of *value (its String(), else its fmt form); no value
// (a null pointer, an empty optional) gives the empty attribute.
template <typename P>
requires requires(const P& p) {
  static_cast<bool>(p);
  *p;
}
Attr Stringer(std::string key, const P& value) {
  if (!value) return Attr{};
  return Attr{std::move(key), logging::Value(internal::TextOf(*value))};
}

// key = the list, written as a JSON array of strings.
Attr Strings(std::string key, std::vector<std::string> list);

// "error" = the error's text; no error gives the empty attribute.
Attr Error(const brenvix::Error& err);
Attr Error(const std::optional<brenvix::Error>& err);
template <typename T>
Attr Error(const std::expected<T, brenvix::Error>& result) {
  return result ? Attr{} : Error(result.error());
}

// key = the error's text; no error gives the key with an empty value.
Attr KeyError(std::string key, const brenvix::Error& err);
Attr KeyError(std::string key, const std::optional<brenvix::Error>& err);

Attr Int32(std::string key, std::int32_t v);

// key = the number of elements of the list.
template <typename C>
requires requires(const C& c) { c.size(); }
Attr Len(std::string key, const C& list) {
  return Attr{std::move(key), logging::Value(static_cast<std::uint64_t>(list.size()))};
}

// key = the number of entries of the map; 0 for an absent map.
template <typename M>
requires requires(const M& m) { m.size(); }
Attr MapLen(std::string key, const M* map) {
  return Attr{std::move(key), logging::Value(static_cast<std::uint64_t>(map ? map->size() : 0))};
}
template <typename M>
requires requires(const M& m) { m.size(); }
Attr MapLen(std::string key, const std::optional<M>& map) {
  return MapLen(std::move(key), map ? &*map : nullptr);
}
template <typename M>
requires requires(const M& m) { m.size(); }
Attr MapLen(std::string key, const M& map) { return MapLen(std::move(key), &map); }

}  // namespace brenvix::logattr
