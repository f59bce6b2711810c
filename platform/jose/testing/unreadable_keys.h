// Test support: keys real providers publish that this library does not read
// (an X25519 "enc" key, a secp256k1 key, an ML-DSA "AKP" key, and keys with
// a member missing or out of range), from testdata/unreadable_keys.json, and
// key sets that carry them beside good keys.
#pragma once

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>

namespace brenvix::jose::testing {

// The fixture: {"keys":[...]} of unreadable keys only.
inline std::string UnreadableKeysJson() {
  std::ifstream in(BRX_SOURCE_DIR "/platform/jose/testdata/unreadable_keys.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `set` ({"keys":[...]}) with the fixture's keys placed before its own, as
// a provider lists a new key type first.
inline std::string WithUnreadableKeys(std::string_view set) {
  nlohmann::json out = nlohmann::json::parse(UnreadableKeysJson());
  const nlohmann::json own = nlohmann::json::parse(set);
  for (const auto& key : own["keys"]) out["keys"].push_back(key);
  return out.dump();
}

}  // namespace brenvix::jose::testing
