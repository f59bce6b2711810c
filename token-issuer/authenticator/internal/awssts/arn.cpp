/*
 * Splits an ARN at its first five colons and copies the parts out once all are found; what follows
 * the fifth colon is the resource.
 */
#include "token-issuer/authenticator/internal/awssts/arn.h"

#include <array>

namespace brenvix::authenticator::awssts {

Result<ARN> ParseARN(std::string_view arn) {
  if (!arn.starts_with("arn:")) return Fail(Error("arn: invalid prefix"));
  std::array<std::string_view, 5> head;
  std::string_view rest = arn;
  for (auto& part : head) {
    std::size_t i = rest.find(':');
    if (i == std::string_view::npos) return Fail(Error("arn: not enough sections"));
    part = rest.substr(0, i);
    rest.remove_prefix(i + 1);
  }
  // head[0] holds the "arn" that the prefix check has already matched, so it is dropped.
  return ARN{std::string(head[1]), std::string(head[2]), std::string(head[3]), std::string(head[4]),
             std::string(rest)};
}

}  // namespace brenvix::authenticator::awssts
