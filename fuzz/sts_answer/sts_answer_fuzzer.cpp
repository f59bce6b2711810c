// STS answers: the first line is the Content-Type, the rest the body, read
// as the identity and as an error, and the identity's ARN parsed.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "token-issuer/authenticator/internal/awssts/arn.h"
#include "token-issuer/authenticator/internal/awssts/caller_identity.h"
#include "token-issuer/authenticator/internal/awssts/client.h"

namespace awssts = brenvix::authenticator::awssts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto fields = brenvix::fuzz::SplitFields(brenvix::fuzz::AsText(data, size), '\n', 2);
  if (auto identity = awssts::UnmarshalCallerIdentity(fields[0], fields[1])) {
    (void)identity->Parse();
    (void)awssts::ParseARN(identity->Arn);
  }
  if (auto error = awssts::UnmarshalErrorResponse(fields[0], fields[1])) {
    (void)error->IsRetryable();
  }
  (void)awssts::ParseARN(fields[1]);
  return 0;
}
