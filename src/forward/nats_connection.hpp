#pragma once

#include <nats/nats.h>

#include <string>
#include <vector>

#include "config/nats_settings.hpp"

namespace pbx::forward {

/// The client's text for `status`, with the JetStream error code when there
/// is one.
std::string NatsText(natsStatus status, jsErrCode code = static_cast<jsErrCode>(0));

/// Connects to `servers` (nats:// or tls:// URLs) as the client `name`,
/// logging in with `login`. Once connected the client itself goes on trying,
/// for ever, every server it knows of, 250 ms apart. A tls:// server is
/// checked against `login.tlsCa`, or the system's authorities. Null on a
/// failure, which `failure` tells without a secret. Never throws.
natsConnection* ConnectNats(const std::vector<std::string>& servers, const std::string& name,
                            const NatsLogin& login, std::string& failure) noexcept;

}  // namespace pbx::forward
