#include "token-issuer/authenticator/awsiam/authenticator.h"

#include <fmt/format.h>

#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "platform/core/text.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::awsiam {
namespace {

namespace ec = tokenissuer::errors;
using text::Quote;
using tokenissuer::models::WorkloadAuthDetails;

constexpr std::string_view kCredentialType = "aws_iam";

class STSIdentityClient final : public AWSIdentityClient {
 public:
  explicit STSIdentityClient(std::shared_ptr<const awssts::Client> c) : c_(std::move(c)) {}
  Result<awssts::CallerIdentity> GetCallerIdentity(
      const Context& ctx,
      const std::shared_ptr<const awssts::SignedRequest>& request) const override {
    return c_->GetCallerIdentity(ctx, request);
  }

 private:
  std::shared_ptr<const awssts::Client> c_;
};

// Standard padded base64, with a decoder-style message on failure.
Result<std::string> DecodeStdBase64(std::string_view text) {
  if (auto d = base64::Decode(text, base64::kStd)) return std::move(*d);
  auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  };
  std::size_t i = 0;
  while (i < text.size() && in_alphabet(text[i])) ++i;
  return Fail(Error(fmt::format("illegal base64 data at input byte {}", i)));
}

Result<std::map<std::string, std::vector<std::string>>> DecodeHeaderMap(std::string_view text) {
  auto doc = json::ParseDocument(text);
  if (!doc) return Fail(doc.error());
  std::map<std::string, std::vector<std::string>> out;
  if (doc->IsNull()) return out;
  if (!doc->IsObject())
    return Fail(Error("json: cannot unmarshal non-object into map[string][]string"));
  for (const json::Member& m : doc->Members()) {
    std::vector<std::string> values;
    if (!m.value.IsNull()) {
      if (!m.value.IsArray())
        return Fail(Error(fmt::format("json: cannot unmarshal non-array into header {}", m.key)));
      for (const json::Value& v : m.value.Items()) {
        if (v.IsNull()) {
          values.emplace_back();
          continue;
        }
        if (!v.IsString())
          return Fail(
              Error(fmt::format("json: cannot unmarshal non-string into header {}", m.key)));
        values.push_back(v.AsString());
      }
    }
    out[m.key] = std::move(values);  // a repeated member: the last one counts
  }
  return out;
}

}  // namespace

std::shared_ptr<const AWSIdentityClient> NewSTSIdentityClient(
    std::shared_ptr<const awssts::Client> client) {
  return std::make_shared<STSIdentityClient>(std::move(client));
}

AuthenticatorOption WithIdentityClient(std::shared_ptr<const AWSIdentityClient> client) {
  return [client = std::move(client)](Authenticator& a) { a.client_ = client; };
}

Result<std::unique_ptr<Authenticator>> Authenticator::NewAuthenticator(
    ConnectionConfig config, const std::vector<AuthenticatorOption>& options) {
  if (!config) return Failf("invalid configuration: missing workload connection config");
  if (!config->AwsIamConfig || config->AwsIamConfig->AccountId.empty()) {
    return Failf("invalid configuration: missing aws account id");
  }
  if (config->WorkloadIdentityClaim.empty()) {
    return Failf("invalid configuration: missing workload identity claim");
  }
  std::unique_ptr<Authenticator> a(new Authenticator(
      std::move(config),
      logging::GetLogger().With({logging::ComponentAttr("AWSIAMAuthenticator")})));
  a->client_ = NewSTSIdentityClient(
      awssts::Client::NewClient({awssts::WithSignTimeWindow(kSignWindow, kSignWindow)}));
  for (const auto& opt : options) {
    if (opt) opt(*a);
  }
  if (!a->client_) return Failf("invalid configuration: missing aws identity client");
  return a;
}

Result<IdentityDocument> Authenticator::ExtractWorkloadIdentityDocument(
    const Context&, const tokenissuer::api::models::IssueRequest& request) {
  if (!CredentialTypeIs(request.credential_type, kCredentialType)) {
    return Fail(ec::kCredentialTypeMismatch.With(
        fmt::format("got {}, want {}", Quote(request.credential_type), Quote(kCredentialType))));
  }
  if (!request.aws_signed_request) {
    return Fail(ec::kMalformedAWSSignedRequest.With("missing aws_signed_request"));
  }
  auto signed_request = ValidateAndRebuildRequest(*request.aws_signed_request);
  if (!signed_request) return Fail(signed_request.error());
  return IdentityDocument(std::move(*signed_request));
}

Result<std::shared_ptr<const awssts::SignedRequest>> ValidateAndRebuildRequest(
    const tokenissuer::api::models::AWSSignedRequest& signed_request) {
  auto raw_headers = DecodeStdBase64(signed_request.headers);
  if (!raw_headers) {
    return Fail(ec::kMalformedAWSSignedRequest.With("headers are not base64: " +
                                                    raw_headers.error().Message()));
  }
  auto headers = DecodeHeaderMap(*raw_headers);
  if (!headers) {
    return Fail(ec::kMalformedAWSSignedRequest.With("headers are not a json map of string lists: " +
                                                    headers.error().Message()));
  }
  auto body = DecodeStdBase64(signed_request.body);
  if (!body)
    return Fail(
        ec::kMalformedAWSSignedRequest.With("body is not base64: " + body.error().Message()));
  auto req = awssts::NewSignedRequest(signed_request.method, *headers, *body);
  if (!req) return Fail(Error::Wrap("validating aws signed request", ToErrCode(req.error())));
  return std::move(*req);
}

Result<WorkloadAuthDetails> Authenticator::AuthenticateAndExtractFields(
    const Context& ctx, const IdentityDocument& document) {
  const auto* req = std::any_cast<std::shared_ptr<const awssts::SignedRequest>>(&document);
  if (req == nullptr) {
    return Fail(ec::kUnknownInternalError.With(
        fmt::format("identity document has unexpected type {}", DocumentTypeName(document))));
  }
  auto identity = client_->GetCallerIdentity(ctx, *req);
  if (!identity)
    return Fail(Error::Wrap("calling sts GetCallerIdentity", ToErrCode(identity.error())));
  std::string region = *req ? (*req)->GetAuthRegion() : std::string();
  auto details = ParseCallerIdentityToWorkloadAuthDetails(config(), *identity, region);
  if (!details) return Fail(details.error());
  if (auto allowed = Authorize(ctx, details->identity, details->fields); !allowed) {
    return Fail(Error::Wrap(fmt::format("evaluating cedar policy for {}", Quote(details->identity)),
                            allowed.error()));
  }
  return details;
}

Result<WorkloadAuthDetails> ParseCallerIdentityToWorkloadAuthDetails(
    const xrm::WorkloadConnectionBecomeIssuerResponse& config,
    const awssts::CallerIdentity& identity, const std::string& region) {
  auto parsed = identity.Parse();
  if (!parsed) return Fail(Error::Wrap("parsing sts caller identity", ToErrCode(parsed.error())));
  const std::string& want = config.AwsIamConfig ? config.AwsIamConfig->AccountId : std::string();
  if (parsed->Account != want) {
    return Fail(ec::kAWSAccountMismatch.With(fmt::format(
        "principal account {}, connection account {}", Quote(parsed->Account), Quote(want))));
  }
  WorkloadAuthDetails d;
  d.identity = parsed->ResourceType + "/" + parsed->ResourceName;
  auto put = [&](const std::string& k, const std::string& v) {
    d.fields.insert_or_assign(k, json::Value::String(v));
  };
  put("aws.acc", parsed->Account);
  put("aws.rctype", parsed->ResourceType);
  put("aws.rcname", parsed->ResourceName);
  put("aws.region", region);
  if (!parsed->ResourceID.empty()) put("aws.rcid", parsed->ResourceID);
  if (!parsed->SessionInfo.empty()) put("aws.sinfo", parsed->SessionInfo);
  put(config.WorkloadIdentityClaim, d.identity);
  return d;
}

Error ToErrCode(const Error& err) {
  struct Row {
    const Error& (*value)();
    ec::ErrCodeInternal code;
  };
  static const Row kRows[] = {
      {awssts::ErrSignedOutsideWindow, ec::kAWSSignedRequestExpired},
      {awssts::ErrNotSTSEndpoint, ec::kInvalidAWSSTSHost},
      {awssts::ErrMalformedSignedRequest, ec::kMalformedAWSSignedRequest},
      {awssts::ErrBadSignedRequestStructure, ec::kMalformedAWSSignedRequest},
      {awssts::ErrSTSRejected, ec::kAWSSTSRejectedSignedRequest},
      {awssts::ErrUnsupportedCallerIdentity, ec::kUnsupportedAWSARNResourceType},
      {awssts::ErrInternalRetryable, ec::kAWSSTSThrottling},
      {awssts::ErrInternal, ec::kAWSSTSUnavailable},
  };
  for (const Row& r : kRows) {
    if (err.Is(r.value())) return r.code.Wrap(err);
  }
  return err;
}

}  // namespace brenvix::authenticator::awsiam
