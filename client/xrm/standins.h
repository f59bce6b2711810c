// The few product records the client core needs, written by hand until the
// generated ones exist. They follow the generated records' shape
// (ReadJson/WriteJson over brenvix::json::Value) and sit in a namespace of
// their own, so that they never clash with the generated records and the
// swap is one change: this namespace's uses become the generated names.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client/xrm/core/json_value.h"
#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace xrm::standins {

using JsonValue = brenvix::json::Value;

// The answer of the service-token exchange.
struct AuthTokenResponse {
  std::string BearerToken;
  brenvix::TimePoint ExpiresAt{};  // the epoch when absent
  std::string TeamName;
};

// A JSON Web Key as the product carries it: only the members that are set.
struct RawJSONWebKey {
  std::optional<std::string> Kty, Kid, Crv, Alg, Use, K, X, Y, N, E, D, P, Q, Dp, Dq, Qi, X5u, X5t,
      X5tS256;
  std::optional<std::vector<std::string>> X5c;
};

struct GetVaultJWKSResponse {
  std::optional<std::vector<RawJSONWebKey>> Keys;
};

struct ServerSyncRequest {
  std::string Protocol;
  std::optional<std::string> Version;
  std::optional<std::string> Have;
};

// One synced object, kept as the JSON it came as.
struct ServerSyncObject {
  JsonValue Raw;
};

struct ServerSyncResponse {
  std::vector<ServerSyncObject> Users, Groups, Trusts, Entitlements;
  std::map<std::string, std::string> Options;
};

// Error bodies of 400, 401, 404 and 503 answers.
struct BadRequestResponse {
  std::optional<std::string> Nottype;
  std::optional<std::int32_t> Code;
  std::optional<std::string> Message;
};
struct UnauthorizedAccessResponse {
  std::optional<std::string> Nottype;
  std::optional<std::int32_t> Code;
  std::optional<std::string> Message;
};
struct NotFoundResponse {
  std::optional<std::string> Nottype;
  std::optional<std::int32_t> Code;
  std::optional<std::string> Message;
};
struct ServiceUnavailableResponse {
  std::optional<std::string> Type;
  std::optional<std::int32_t> Code;
  std::optional<std::string> Message;
};

// Plain reading: keys matched exactly, else without regard to case; unknown
// keys ignored; missing keys leave fields as they are; null leaves the
// record unchanged.
brenvix::Status ReadJson(const JsonValue& v, AuthTokenResponse& out);
brenvix::Status ReadJson(const JsonValue& v, GetVaultJWKSResponse& out);
brenvix::Status ReadJson(const JsonValue& v, RawJSONWebKey& out);
brenvix::Status ReadJson(const JsonValue& v, ServerSyncResponse& out);
brenvix::Status ReadJson(const JsonValue& v, BadRequestResponse& out);
brenvix::Status ReadJson(const JsonValue& v, UnauthorizedAccessResponse& out);
brenvix::Status ReadJson(const JsonValue& v, NotFoundResponse& out);
brenvix::Status ReadJson(const JsonValue& v, ServiceUnavailableResponse& out);

// JSON with sorted keys and only the members that are set.
brenvix::Result<JsonValue> WriteJson(const RawJSONWebKey& v);
brenvix::Result<JsonValue> WriteJson(const GetVaultJWKSResponse& v);
brenvix::Result<JsonValue> WriteJson(const ServerSyncRequest& v);

// RFC 3339 text to an instant.
brenvix::Result<brenvix::TimePoint> ParseRFC3339(std::string_view text);

}  // namespace xrm::standins
