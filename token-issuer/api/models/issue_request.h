// Wire records of the issue-token operation: the request body, its AWS
// signed request, and the success body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/core/json_reader.h"

namespace brenvix::tokenissuer::api::models {

// IssueRequestCredentialType: kept as text, since a decoded body may carry
// any value (the request validator checks the enumeration).
using IssueRequestCredentialType = std::string;
inline constexpr std::string_view kCredentialTypeJWT = "jwt";
inline constexpr std::string_view kCredentialTypeAPIKey = "api_key";
inline constexpr std::string_view kCredentialTypeAWSIAM = "aws_iam";

using AWSSignedRequestMethod = std::string;
inline constexpr std::string_view kAWSSignedRequestMethodPOST = "POST";

// The workload's SigV4-signed STS GetCallerIdentity request.
struct AWSSignedRequest {
  std::string body;     // base64 of the request body
  std::string headers;  // base64 of a JSON object: header name -> list of values
  AWSSignedRequestMethod method;
  friend bool operator==(const AWSSignedRequest&, const AWSSignedRequest&) = default;
};

// Absent optional members and present empty strings are told apart.
struct IssueRequest {
  std::optional<std::string> api_key;
  std::optional<AWSSignedRequest> aws_signed_request;
  IssueRequestCredentialType credential_type;
  std::optional<std::string> jwt;
  std::optional<std::string> role_hint;

  // Validate(this); see the free function.
  Status Validate() const;
  friend bool operator==(const IssueRequest&, const IssueRequest&) = default;
};

// Checks that the credential the type names is there:
//  - no request: "request body is nil";
//  - "jwt" without a non-empty jwt: "missing JWT for credential type 'jwt'";
//  - "api_key" without a non-empty api_key:
//    "missing API key for credential type 'api_key'";
//  - "aws_iam" without aws_signed_request:
//    "missing AWS signed request for credential type 'aws_iam'";
//  - any other type (case matters): the API code 1003.
Status Validate(const IssueRequest* request);

struct IssueResponse {
  std::string token;
  friend bool operator==(const IssueResponse&, const IssueResponse&) = default;
};

// Compact JSON, members in field order, absent optional members left out.
std::string ToJSON(const IssueRequest& r);
std::string ToJSON(const AWSSignedRequest& r);
std::string ToJSON(const IssueResponse& r);

// Decoding as the service reads bodies: undeclared members are ignored, a
// member name matches a field regardless of ASCII case when no field
// matches it exactly, and a value of the wrong type is an error.
Result<IssueRequest> ParseIssueRequest(std::string_view json);
// The same for a body already parsed (by the request validator).
Result<IssueRequest> DecodeIssueRequest(const json::Value& doc);
Result<IssueResponse> ParseIssueResponse(std::string_view json);

}  // namespace brenvix::tokenissuer::api::models
