#pragma once

#include <cstddef>
#include <span>
#include <system_error>

#include <asio/serial_port.hpp>

namespace pbx::platform {

/// Makes the open port `port` this process's alone, so that no second reader
/// takes half of what the line carries. On Linux: TIOCEXCL, after which
/// another open of the device fails (EBUSY) unless made with CAP_SYS_ADMIN,
/// and an exclusive lock on it, which any program that locks the port (a
/// second collector, even as root) finds taken. On Windows a port is opened
/// for one handle alone already and nothing more is needed. Returns the
/// system's error (the lock held elsewhere: operation_would_block); the port
/// stays open either way, for the caller to close. Never throws.
std::error_code TakeExclusively(asio::serial_port& port) noexcept;

/// Reads what the open port `port` holds now, up to the size of `buffer`,
/// without waiting: what the system took off the line before the port is
/// closed. Returns the byte count, 0 with `ec` clear when nothing waits (and
/// on Windows, whose reads of what waits go through the port's own
/// completions). Never throws.
std::size_t ReadWaiting(asio::serial_port& port, std::span<char> buffer,
                        std::error_code& ec) noexcept;

}  // namespace pbx::platform
