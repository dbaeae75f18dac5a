#pragma once

#include <string>

#include "platform/posix/owned_fd.hpp"

namespace pbx::peers {

using platform::posix::OwnedFd;

/// A non-blocking socket of `type` (SOCK_STREAM or SOCK_DGRAM) bound to
/// `address`, any port. Throws std::system_error naming the call.
OwnedFd BoundSocket(int type, const std::string& address);

/// Starts a connect to 127.0.0.1:`port`; true when it completed at once, false
/// when it is in progress. Throws std::system_error for any other outcome.
bool StartConnect(int fd, int port);

/// The pending error of a socket (SO_ERROR), 0 when there is none.
int PendingError(int fd);

/// Throws std::system_error for errno, naming `what`.
[[noreturn]] void ThrowErrno(const std::string& what);

}  // namespace pbx::peers
