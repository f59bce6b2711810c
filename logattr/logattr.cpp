/*
 * Builds the attribute helpers that need no template, each wrapping one value in logging::Value
 * under its key.
 */
#include "logattr/logattr.h"

namespace brenvix::logattr {

Attr Strings(std::string key, std::vector<std::string> list) {
  return Attr{std::move(key), logging::Value(logging::Value::Strings(std::move(list)))};
}

Attr Error(const brenvix::Error& err) { return Attr{"error", logging::Value(err.Message())}; }

// Dereferencing picks the overload for a plain error, so this does not call itself.
Attr Error(const std::optional<brenvix::Error>& err) { return err ? Error(*err) : Attr{}; }

Attr KeyError(std::string key, const brenvix::Error& err) {
  return Attr{std::move(key), logging::Value(err.Message())};
}

Attr KeyError(std::string key, const std::optional<brenvix::Error>& err) {
  // Unlike Error, the key is kept here.
  if (!err) return Attr{std::move(key), logging::Value()};
  return KeyError(std::move(key), *err);
}

Attr Int32(std::string key, std::int32_t v) { return Attr{std::move(key), logging::Value(v)}; }

}  // namespace brenvix::logattr
