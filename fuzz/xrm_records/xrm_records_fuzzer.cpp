// The SDK reading the product's answers: each input is read as a few of the
// largest records. A record that was read writes out a text that reads back
// to the same text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/xrm/core/json_value.h"
#include "client/xrm/models/projects.h"
#include "client/xrm/models/user_access_methods.h"
#include "client/xrm/models/users.h"
#include "client/xrm/models/workload_api_keys.h"
#include "client/xrm/models/workload_connections.h"
#include "client/xrm/models/workload_issuer_registration.h"
#include "fuzz/common/fuzz_input.h"

namespace {

template <typename T>
void ReadAndRewrite(std::string_view text) {
  T record;
  if (!xrm::Unmarshal(text, record)) return;
  auto written = xrm::Marshal(record);
  if (!written) return;  // a record read without its required members
  T again;
  if (!xrm::Unmarshal(*written, again)) __builtin_trap();
  auto rewritten = xrm::Marshal(again);
  if (!rewritten || *rewritten != *written) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = brenvix::fuzz::AsText(data, size);
  ReadAndRewrite<xrm::WorkloadConnectionBecomeIssuerResponse>(text);
  ReadAndRewrite<xrm::WorkloadConnection>(text);
  ReadAndRewrite<xrm::WorkloadConnectionAPIKeyValidationMetadata>(text);
  ReadAndRewrite<xrm::User>(text);
  ReadAndRewrite<xrm::Project>(text);
  ReadAndRewrite<xrm::UserAccessMethod>(text);
  return 0;
}
