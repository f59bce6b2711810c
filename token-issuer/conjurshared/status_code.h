// The Conjur code that a failed answer of the product's REST API stands for,
// shared by the Conjur API's edge and the secret relay.
#pragma once

#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurshared {

// Statuses outside the documented ones read as 6010 and are logged at debug.
ErrCodeConjur FromProductStatus(int status);

}  // namespace brenvix::conjurshared
