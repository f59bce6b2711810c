// The team vault's key set as Encrypt fetches it. Apart from the client's
// header, so that including that header costs no record definitions.
#pragma once

#include <optional>
#include <string>

#include "client/xrm/api_client.h"
#include "client/xrm/models/vault_key_set.h"

namespace xrm {

// The team vault's key set (GET /v1/teams/{team}/vault/jwks.json), as the
// generated operation gives it: the record and the response, or an error
// with the response when one arrived.
struct GetVaultJWKSOutcome {
  std::optional<GetVaultJWKSResponse> record;
  std::optional<Response> response;
  std::optional<brenvix::Error> error;
};
GetVaultJWKSOutcome GetVaultJWKS(const APIClient& client, const Context& ctx,
                                 const std::string& team_name);

}  // namespace xrm
