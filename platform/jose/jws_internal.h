// What jwt.cpp needs of jws.cpp beyond jws.h. Internal to platform/jose.
#pragma once

#include <string_view>

#include "platform/jose/jws.h"

namespace brenvix::jose::internal {

// VerifyJwsWithKeySet; without `with_signing_input` the result's
// signing_input is left empty, for a caller that reads only the header and
// the payload (the signature is checked against `compact` itself).
Result<ParsedJws> VerifyJwsWithKeySet(std::string_view compact, const JwkSet& keys,
                                      KeySelection selection, bool with_signing_input);

}  // namespace brenvix::jose::internal
