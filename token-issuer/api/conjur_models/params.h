// The parameter records of the Conjur-compatible API: what its routes bind
// from paths, query strings, headers and the JWT login form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvix::tokenissuer::api::conjur_models {

// A resource kind. Holding one does not mean the text is a known kind: only
// the request validator checks that.
using Kind = std::string;
inline constexpr std::string_view kKindVariable = "variable";
inline constexpr std::string_view kKindPolicy = "policy";
inline constexpr std::string_view kKindUser = "user";
inline constexpr std::string_view kKindRole = "role";
inline constexpr std::string_view kKindHost = "host";
inline constexpr std::string_view kKindHostFactory = "host_factory";
inline constexpr std::string_view kKindGroup = "group";
inline constexpr std::string_view kKindLayer = "layer";

// The one value of "Accept-Encoding" that means something: the caller asks
// for the login answer pre-encoded. Any other value is accepted, since HTTP
// stacks send their own ("gzip, deflate"); the bound text is taken as sent.
inline constexpr std::string_view kAcceptEncodingBase64 = "base64";
using AuthenticateParamsAcceptEncoding = std::string;
using AuthenticateJWTParamsAcceptEncoding = std::string;
using GetSecretsParamsAcceptEncoding = std::string;

struct AuthenticateParams {
  std::optional<AuthenticateParamsAcceptEncoding> AcceptEncoding;
};

struct AuthenticateJWTParams {
  std::optional<AuthenticateJWTParamsAcceptEncoding> AcceptEncoding;
};

struct GetSecretsParams {
  std::string VariableIds;  // query "variable_ids": comma-separated full ids
  std::optional<GetSecretsParamsAcceptEncoding> AcceptEncoding;
};

struct GetSecretParams {
  std::optional<std::int32_t> Version;  // query "version"
};

// The JWT login form.
struct AuthenticateJWTFormdataRequestBody {
  std::string Jwt;  // form key "jwt"
};

}  // namespace brenvix::tokenissuer::api::conjur_models
