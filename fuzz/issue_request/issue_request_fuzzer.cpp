// The issue-token request body: decoded as the service reads it, validated,
// and written back; what was written must decode to the same request.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "token-issuer/api/models/issue_request.h"

namespace models = brenvix::tokenissuer::api::models;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = brenvix::fuzz::AsText(data, size);
  auto request = models::ParseIssueRequest(text);
  (void)models::ParseIssueResponse(text);
  if (!request) return 0;
  (void)request->Validate();
  auto again = models::ParseIssueRequest(models::ToJSON(*request));
  if (!again || !(*again == *request)) __builtin_trap();
  return 0;
}
