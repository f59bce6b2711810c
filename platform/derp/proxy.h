// Which proxy, if any, relay clients go through. By default the standard
// proxy variables of the environment decide (read once, on first use); a
// process may install its own choice before that first use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::derp {

// (scheme, host, port) of the target -> "host:port" of an HTTP proxy, or
// nullopt for a direct connection.
using ProxyFunc = std::function<std::optional<std::string>(std::string_view scheme,
                                                           std::string_view host,
                                                           std::uint16_t port)>;

// Fails once the proxy configuration has been read.
Status SetProxyFunc(ProxyFunc f);

// The proxy for one target; the first call fixes the configuration.
std::optional<std::string> ProxyFor(std::string_view scheme, std::string_view host,
                                    std::uint16_t port);

// The environment's choice: HTTPS_PROXY / HTTP_PROXY (either case) by
// scheme, NO_PROXY exceptions, never for loopback hosts.
std::optional<std::string> ProxyFromEnvironment(std::string_view scheme, std::string_view host,
                                                std::uint16_t port);

}  // namespace brenvix::derp
