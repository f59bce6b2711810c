// Reading the stand-in records from the product's JSON.
#include <nlohmann/json.hpp>

#include "platform/core/json_reader.h"
#include "token-issuer/models/sdk_standins.h"

namespace xrm {
inline namespace standin {
namespace {

using brenvix::Error;
using brenvix::Fail;
using nlohmann::json;

// The text names the record, the member and the wanted type, as in "field RawJSONWebKey.kid of
// type string", but not the value found, so key material stays out of errors.
Error TypeError(std::string_view record, std::string_view key, std::string_view want) {
  return Error::New("json: cannot unmarshal into field {}.{} of type {}", record, key, want);
}

// Reads member `key` of `obj` into `out` when it is present and not null.
class Reader {
 public:
  // Keeps a reference and a view, so the JSON object and the record name must outlive the reader.
  Reader(const json& obj, std::string_view record) : obj_(obj), record_(record) {}

  // A missing member and a null one both give nullptr. The pointer leads into the parsed document
  // and is valid only as long as that is.
  const json* Find(std::string_view key) const {
    auto it = obj_.find(key);
    if (it == obj_.end() || it->is_null()) return nullptr;
    return &*it;
  }
  // An absent member leaves out untouched, so the record's own default stands.
  brenvix::Status Text(std::string_view key, std::string& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Fail(TypeError(record_, key, "string"));
    out = v->get<std::string>();
    return {};
  }
  // Keeps absent and empty apart: no member leaves out unset, while "" sets it to an empty text.
  brenvix::Status Text(std::string_view key, std::optional<std::string>& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_string()) return Fail(TypeError(record_, key, "string"));
    out = v->get<std::string>();
    return {};
  }
  // Refuses a number that does not fit Int instead of cutting it off: for a 32-bit field
  // 2147483647 is read and 2147483648 is a type error. A number written as 3600.0 is a float and
  // is refused too.
  template <typename Int>
  brenvix::Status Integer(std::string_view key, Int& out) const {
    const json* v = Find(key);
    if (!v) return {};
    if (!v->is_number_integer()) return Fail(TypeError(record_, key, "integer"));
    // Unsigned values are compared as unsigned first, because one above the int64 maximum would
    // turn negative if read as int64.
    if (v->is_number_unsigned()) {
      const auto u = v->get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) {
        return Fail(TypeError(record_, key, "integer"));
      }
      out = static_cast<Int>(u);
      return {};
    }
    const auto i = v->get<std::int64_t>();
    if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
      return Fail(TypeError(record_, key, "integer"));
    }
    out = static_cast<Int>(i);
    return {};
  }
  // A null result means either absent, with st unchanged, or of the wrong type, with st holding
  // the error. Callers must therefore check st after using the result.
  const json* Object(std::string_view key, brenvix::Status& st) const {
    const json* v = Find(key);
    if (v && !v->is_object()) {
      st = Fail(TypeError(record_, key, "object"));
      return nullptr;
    }
    return v;
  }
  const json* Array(std::string_view key, brenvix::Status& st) const {
    const json* v = Find(key);
    if (v && !v->is_array()) {
      st = Fail(TypeError(record_, key, "array"));
      return nullptr;
    }
    return v;
  }

 private:
  const json& obj_;
  std::string_view record_;
};

// Returns from the enclosing function on failure. The do/while form makes it a single statement,
// so it can be the whole body of a loop.
#define BRX_TRY(expr)                 \
  do {                                \
    if (auto st_ = (expr); !st_) {    \
      return Fail(std::move(st_).error()); \
    }                                 \
  } while (0)

brenvix::Result<RawJSONWebKey> ReadKey(const json& obj) {
  // Elements of a "keys" array arrive here unchecked, so a text or a number among them is caught
  // at this point.
  if (!obj.is_object()) return Fail(Error("json: cannot unmarshal into RawJSONWebKey"));
  Reader r(obj, "RawJSONWebKey");
  RawJSONWebKey k;
  // The slots point into k, so one loop fills every text member. None is required: {} reads as a
  // key with nothing set.
  const std::pair<const char*, std::optional<std::string>*> members[] = {
      {"kty", &k.Kty}, {"kid", &k.Kid}, {"crv", &k.Crv}, {"alg", &k.Alg},
      {"use", &k.Use}, {"k", &k.K},     {"x", &k.X},     {"y", &k.Y},
      {"n", &k.N},     {"e", &k.E},     {"d", &k.D},     {"p", &k.P},
      {"q", &k.Q},     {"dp", &k.Dp},   {"dq", &k.Dq},   {"qi", &k.Qi},
      {"x5u", &k.X5u}, {"x5t", &k.X5t}, {"x5t#S256", &k.X5tS256},
  };
  for (const auto& [name, slot] : members) BRX_TRY(r.Text(name, *slot));
  brenvix::Status st;
  if (const json* chain = r.Array("x5c", st)) {
    std::vector<std::string> certs;
    for (const json& c : *chain) {
      // A null inside the chain is an error, unlike a null member, which reads as absent.
      if (!c.is_string()) return Fail(TypeError("RawJSONWebKey", "x5c", "string"));
      certs.push_back(c.get<std::string>());
    }
    k.X5c = std::move(certs);
  }
  // Also reached when "x5c" was not an array: the block above was skipped and st carries the
  // error.
  BRX_TRY(st);
  return k;
}

// A missing "keys" gives the same empty list as []. One bad key fails the whole set.
brenvix::Result<std::vector<RawJSONWebKey>> ReadKeys(const json& obj, std::string_view record) {
  Reader r(obj, record);
  brenvix::Status st;
  std::vector<RawJSONWebKey> keys;
  if (const json* list = r.Array("keys", st)) {
    for (const json& item : *list) {
      auto k = ReadKey(item);
      if (!k) return Fail(k.error());
      keys.push_back(std::move(*k));
    }
  }
  BRX_TRY(st);
  return keys;
}

brenvix::Result<json> ParseObject(std::string_view text) {
  auto parsed = brenvix::json::Parse(text);
  if (!parsed) return Fail(parsed.error());
  // A document that is just null fails here as well; null counts as absent only for members.
  if (!parsed->is_object()) return Fail(Error("json: cannot unmarshal a non-object into a record"));
  return std::move(*parsed);
}

}  // namespace

brenvix::Result<RawJSONWebKey> RawJSONWebKeyFromJSON(std::string_view text) {
  auto obj = ParseObject(text);
  if (!obj) return Fail(obj.error());
  return ReadKey(*obj);
}

// All or nothing: the first error is returned and the partly filled record is dropped.
brenvix::Result<WorkloadConnectionBecomeIssuerResponse> BecomeIssuerResponseFromJSON(
    std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  const json& obj = *parsed;
  Reader r(obj, "WorkloadConnectionBecomeIssuerResponse");
  WorkloadConnectionBecomeIssuerResponse out;
  BRX_TRY(r.Text("team_id", out.team_id));
  BRX_TRY(r.Text("workload_connection_id", out.workload_connection_id));
  BRX_TRY(r.Text("name", out.name));
  BRX_TRY(r.Text("workload_connection_type", out.workload_connection_type));
  BRX_TRY(r.Integer("token_ttl_in_seconds", out.token_ttl_in_seconds));
  BRX_TRY(r.Text("cedar_policy", out.cedar_policy));
  BRX_TRY(r.Text("workload_identity_claim", out.workload_identity_claim));
  BRX_TRY(r.Text("signature", out.signature));
  // Shared by all the nested lookups below, so each one is followed by a check before the next
  // section is read.
  brenvix::Status st;
  if (const json* jwt = r.Object("jwt_config", st)) {
    Reader jr(*jwt, "WorkloadConnectionJWTConfig");
    WorkloadConnectionJWTConfig cfg;
    BRX_TRY(jr.Text("jwks_url", cfg.jwks_url));
    if (const json* jwks = jr.Object("jwks", st)) {
      auto keys = ReadKeys(*jwks, "WorkloadConnectionJWTConfigJwks");
      if (!keys) return Fail(keys.error());
      // An empty "jwks" object still sets the member, with no keys in it, which differs from an
      // absent one.
      cfg.jwks = WorkloadConnectionJWTConfigJwks{std::move(*keys)};
    }
    // With "jwks": 5 the lookup gives null and sets st; without this check the configuration would
    // be stored as if no key set had been sent.
    BRX_TRY(st);
    out.jwt_config = std::move(cfg);
  }
  BRX_TRY(st);
  if (const json* api = r.Object("api_key_config", st)) {
    Reader ar(*api, "WorkloadConnectionAPIKeyConfig");
    WorkloadConnectionAPIKeyConfig cfg;
    BRX_TRY(ar.Text("secret_hash_key", cfg.secret_hash_key));
    if (const json* pub = ar.Object("workload_connection_public_keys", st)) {
      auto keys = ReadKeys(*pub, "WorkloadConnectionAPIKeyConfigWorkloadConnectionPublicKeys");
      if (!keys) return Fail(keys.error());
      // This member is not optional in the record, so an absent key set and an empty one look
      // alike afterwards.
      cfg.workload_connection_public_keys.keys = std::move(*keys);
    }
    BRX_TRY(st);
    out.api_key_config = std::move(cfg);
  }
  BRX_TRY(st);
  if (const json* aws = r.Object("aws_iam_config", st)) {
    Reader wr(*aws, "WorkloadConnectionAWSIAMConfig");
    WorkloadConnectionAWSIAMConfig cfg;
    BRX_TRY(wr.Text("account_id", cfg.account_id));
    // Set even when account_id is missing, which leaves the id empty.
    out.aws_iam_config = std::move(cfg);
  }
  BRX_TRY(st);
  return out;
}

brenvix::Result<WorkloadConnectionAPIKeyValidationMetadata> APIKeyValidationMetadataFromJSON(
    std::string_view text) {
  auto parsed = ParseObject(text);
  if (!parsed) return Fail(parsed.error());
  const json& obj = *parsed;
  Reader r(obj, "WorkloadConnectionAPIKeyValidationMetadata");
  WorkloadConnectionAPIKeyValidationMetadata out;
  BRX_TRY(r.Text("id", out.id));
  BRX_TRY(r.Integer("secret_hash_version", out.secret_hash_version));
  BRX_TRY(r.Text("secret_hash", out.secret_hash));
  std::int32_t next_version = 0;
  // Looked up first because Integer leaves its target alone when the member is absent; without the
  // test a missing version would be stored as 0.
  if (r.Find("next_secret_hash_version")) {
    BRX_TRY(r.Integer("next_secret_hash_version", next_version));
    out.next_secret_hash_version = next_version;
  }
  BRX_TRY(r.Text("next_secret_hash", out.next_secret_hash));
  brenvix::Status st;
  if (const json* claims = r.Object("claims", st)) {
    std::map<std::string, std::string> m;
    for (auto it = claims->begin(); it != claims->end(); ++it) {
      // Claims must be flat text: {"level":3} fails the whole record, and so does a null value.
      if (!it->is_string()) {
        return Fail(TypeError("WorkloadConnectionAPIKeyValidationMetadata", "claims", "string"));
      }
      m[it.key()] = it->get<std::string>();
    }
    // An empty claims object gives a set but empty map; absent or null leaves the member unset.
    out.claims = std::move(m);
  }
  BRX_TRY(st);
  return out;
}

}  // namespace standin
}  // namespace xrm
