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
#include <optional>
#include <string>
#include <variant>

#include "client/xrm/ops/api_secrets.h"
#include "client/xrm/ops/api_servers.h"

namespace {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

// Why a call failed: the error's text, the answer's status, and what the
// product's error body says.
void Report(const char* call, const brenvix::Error& error,
            const std::optional<brenvix::httpclient::Response>& response) {
  std::fprintf(stderr, "%s failed (HTTP status %d): %s\n", call, response ? response->status : 0,
               error.Message().c_str());
  if (const auto* body = error.As<xrm::APIError>()) {
    for (const xrm::APIErrorPath& e : body->Errors) {
      std::fprintf(stderr, "  %s: %s\n", e.Path.c_str(), e.Message.c_str());
    }
  }
  if (const auto* typed = error.As<xrm::ErrNonDefaultResponse>()) {
    if (const auto* denied = std::any_cast<xrm::CreateSecretForbiddenResponse>(&typed->Result)) {
      std::fprintf(stderr, "  access methods that would allow it: %zu\n",
                   denied->List ? denied->List->size() : 0);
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
    Report("CreateSecret", *created.error, created.response);
    return 1;
  }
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
    Report("GetResourceGroupProjectServer", *read.error, read.response);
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
