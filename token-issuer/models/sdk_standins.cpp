/*
 * Writes keys, key sets and the issuer registration as JSON text. Each ToJSON overload fills a
 * writer of its own, and every key passes through WriteKey, so a key has the same form alone, in a
 * set or in a registration.
 */
#include "token-issuer/models/sdk_standins.h"

#include "platform/core/json_writer.h"

namespace xrm {
inline namespace standin {
namespace {

void WriteKey(brenvix::json::Writer& w, const RawJSONWebKey& k) {
  w.BeginObject();
  // The order here is the order in the output. Private members such as "d" are written too when
  // set, so the caller decides what the text reveals.
  const std::pair<const char*, const std::optional<std::string>*> members[] = {
      {"kty", &k.Kty},
      {"kid", &k.Kid},
      {"crv", &k.Crv},
      {"alg", &k.Alg},
      {"use", &k.Use},
      {"k", &k.K},
      {"x", &k.X},
      {"y", &k.Y},
      {"n", &k.N},
      {"e", &k.E},
      {"d", &k.D},
      {"p", &k.P},
      {"q", &k.Q},
      {"dp", &k.Dp},
      {"dq", &k.Dq},
      {"qi", &k.Qi},
      {"x5u", &k.X5u},
      {"x5t", &k.X5t},
      {"x5t#S256", &k.X5tS256},
  };
  for (const auto& [name, value] : members) {
    // Tests for presence, not for content: a kid set to "" is written as "kid":"", an unset one is
    // left out.
    if (*value) w.Key(name).String(**value);
  }
  // A chain that is set but empty is written as "x5c":[].
  if (k.X5c) {
    w.Key("x5c").BeginArray();
    for (const std::string& c : *k.X5c) w.String(c);
    w.EndArray();
  }
  w.EndObject();
}

}  // namespace

std::string ToJSON(const RawJSONWebKey& k) {
  brenvix::json::Writer w;
  WriteKey(w, k);
  return std::move(w).str();
}

std::string ToJSON(const WorkloadConnectionAPIKeyConfigWorkloadConnectionPublicKeys& s) {
  brenvix::json::Writer w;
  w.BeginObject().Key("keys").BeginArray();
  for (const RawJSONWebKey& k : s.keys) WriteKey(w, k);
  w.EndArray().EndObject();
  return std::move(w).str();
}

std::string ToJSON(const WorkloadConnectionBecomeIssuerRequest& r) {
  brenvix::json::Writer w;
  w.BeginObject();
  // Comes before public_key to keep the members sorted.
  if (r.encryption_public_key) {
    w.Key("encryption_public_key");
    WriteKey(w, *r.encryption_public_key);
  }
  w.Key("public_key");
  WriteKey(w, r.public_key);
  w.EndObject();
  return std::move(w).str();
}

std::string ToJSON(const WorkloadConnectionJWTConfigJwks& s) {
  brenvix::json::Writer w;
  w.BeginObject().Key("keys").BeginArray();
  for (const RawJSONWebKey& k : s.keys) WriteKey(w, k);
  w.EndArray().EndObject();
  return std::move(w).str();
}

}  // namespace standin
}  // namespace xrm
