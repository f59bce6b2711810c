// An application of the SDK: stores a secret, encrypted to the team vault's
// key, in a project folder, then reads a server and tells where it runs.
//
//   export BRENVOXRM_HOST=https://api.brenvo.com BRENVOXRM_TEAM_NAME=acme
//   export BRENVOXRM_API_KEY=<key id> BRENVOXRM_API_SECRET=<key secret>
//   xrm_example <resource group id> <project id> <folder id> <server id>
//
// client/xrm/README.md walks through this file.
#include <chrono>
#include <cstdio>
#include <string>
#include <variant>

#include "client/xrm/ops/api_secrets.h"
#include "client/xrm/ops/api_servers.h"

namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Why a call failed: the error's text, the status of the answer it came
// from (0 when none arrived), and what the product's error body says.
void Report(const char* call, const brenvix::Error& error) {
  std::fprintf(stderr, "%s failed (HTTP status %d): %s\n", call, xrm::StatusCodeOf(error),
               error.Message().c_str());
  // The product's default error body.
  if (const auto* body = error.As<xrm::APIError>()) {
    for (const xrm::APIErrorPath& e : body->Errors) {
      std::fprintf(stderr, "  %s: %s\n", e.Path.c_str(), e.Message.c_str());
    }
  }
  // A body the operation documents for this status: Type names its record,
  // Get<T>() gives the record when it is a T (else nullptr).
  if (const auto* documented = error.As<xrm::ErrNonDefaultResponse>()) {
    std::fprintf(stderr, "  error body %s\n", documented->Type.c_str());
    if (const auto* bad = documented->Get<xrm::BadRequestResponse>()) {
      std::fprintf(stderr, "  %s\n", bad->GetMessage().c_str());
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s <resource group id> <project id> <folder id> <server id>\n",
                 argv[0]);
    return 2;
  }
  const std::string group = argv[1], project = argv[2], folder = argv[3], server_id = argv[4];

  // Settings: the defaults, then BRENVOXRM_* from the environment, then
  // these options; the result is checked before any request is sent.
  auto made = xrm::NewAPIClient({
      xrm::WithRequestTimeout(std::chrono::seconds(30)),
      xrm::WithRateLimitMaxRetries(5),
  });
  if (!made) {
    std::fprintf(stderr, "settings: %s\n", made.error().Message().c_str());
    return 1;
  }
  const xrm::APIClient& client = **made;
  const std::string team = client.cfg().TeamName;
  brenvix::CancelFunc cancel;
  const brenvix::Context ctx =
      brenvix::Context::Background().WithTimeout(std::chrono::minutes(2), &cancel);

  // The secret's value leaves the process only encrypted to the vault's key.
  auto sealed = client.Encrypt(R"({"password":"correct horse battery staple"})");
  if (!sealed) {
    std::fprintf(stderr, "encrypt: %s\n", sealed.error().Message().c_str());
    return 1;
  }
  xrm::SecretCreateOrUpdateRequest body;
  body.SetName("db-password").SetParentFolderId(folder).SetSecretJwe(*sealed);
  // A nullable field has three states: a value, null, or left out.
  body.SetDescriptionNil();  // "description": null
  // body.SetDescription("...") sends a text; body.UnsetDescription() leaves the key out.

  auto created = client.SecretsAPI->CreateSecret(ctx, team, group, project)
                     .SecretCreateOrUpdateRequest(body)
                     .Execute();
  if (!created.ok()) {
    Report("CreateSecret", *created.error);
    // CreateSecret's 403 body lists the access methods that would allow it.
    if (const auto* documented = created.error->As<xrm::ErrNonDefaultResponse>()) {
      if (const auto* denied = documented->Get<xrm::CreateSecretForbiddenResponse>()) {
        std::fprintf(stderr, "  access methods that would allow it: %zu\n",
                     denied->GetList().size());
      }
    }
    return 1;
  }
  // Either the error or the result is set, never both: here the result.
  const xrm::Secret& secret = *created.result;
  // Reading one back: the value (or nullptr), and whether the key was there.
  auto [description, present] = secret.GetDescriptionOk();
  std::string shown = "absent";
  if (description) {
    shown = *description;
  } else if (present) {
    shown = "null";
  }
  std::printf("secret %s: description %s\n", secret.Id.c_str(), shown.c_str());

  // A union holds one of its kinds; GetActualInstance tells which.
  auto read = client.ServersAPI->GetResourceGroupProjectServer(ctx, team, group, project, server_id)
                  .Execute();
  if (!read.ok()) {
    Report("GetResourceGroupProjectServer", *read.error);
    return 1;
  }
  const xrm::Server& server = *read.result;
  const xrm::ServerInstanceDetails details = server.GetInstanceDetails();
  const char* host = server.Hostname.c_str();
  std::visit(Overloaded{
                 [&](std::monostate) { std::printf("%s: no instance details\n", host); },
                 [&](const xrm::Aws* aws) {
                   std::printf("%s: AWS instance %s in %s\n", host, aws->InstanceId.c_str(),
                               aws->AvailabilityZone.c_str());
                 },
                 [&](const xrm::Gce* gce) {
                   std::printf("%s: GCE instance %s\n", host, gce->InstanceId.c_str());
                 },
             },
             details.GetActualInstance());
  return 0;
}
