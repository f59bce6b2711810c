// Presigned STS requests from workloads. One input is three lines: the
// method, the headers as JSON (name -> list of values), then the body; the
// fuzzer base64-encodes them as the request body carries them, so that the
// mutations reach the header and form rules rather than the base64 layer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "platform/core/base64.h"
#include "token-issuer/api/models/issue_request.h"
#include "token-issuer/authenticator/awsiam/authenticator.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"
#include "token-issuer/authenticator/internal/awssts/signed_request.h"

namespace awssts = brenvix::authenticator::awssts;
namespace base64 = brenvix::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = brenvix::fuzz::SplitFields(brenvix::fuzz::AsText(data, size), '\n', 3);
  brenvix::tokenissuer::api::models::AWSSignedRequest request{
      .body = base64::Encode(fields[2], base64::kStd),
      .headers = base64::Encode(fields[1], base64::kStd),
      .method = std::string(fields[0])};
  if (auto rebuilt = brenvix::authenticator::awsiam::ValidateAndRebuildRequest(request)) {
    (void)(*rebuilt)->Body();
    (void)(*rebuilt)->Headers();
    (void)(*rebuilt)->GetAuthRegion();
    (void)(*rebuilt)->HTTPRequest(brenvix::Context::Background());
  }
  (void)awssts::ParseForm(fields[2]);
  (void)awssts::ParseMediaType(fields[1]);
  (void)awssts::ValidHeaderFieldName(fields[0]);
  (void)awssts::ValidHeaderFieldValue(fields[0]);
  (void)awssts::CanonicalHeaderKey(fields[0]);
  return 0;
}
