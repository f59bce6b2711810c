// The relay's meta certificate: appended to every chain the listener
// serves, so that a client learns the relay's key during the TLS handshake.
// A self-signed certificate whose common name is "derpkey" + key in hex.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>

#include "platform/core/error.h"
#include "platform/derp/key.h"

namespace brenvix::derp {

std::string MetaCertCommonName(const NodePublic& key);

// A fresh certificate for `key`; shared, never changed.
Result<std::shared_ptr<X509>> MakeMetaCert(const NodePublic& key);

// The relay key a meta certificate names, when `cert` is one.
std::optional<NodePublic> KeyFromMetaCert(X509* cert);

}  // namespace brenvix::derp
