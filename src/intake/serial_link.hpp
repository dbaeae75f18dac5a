#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include <asio/serial_port.hpp>
#include <asio/steady_timer.hpp>

#include "config/serial_line.hpp"
#include "core/event_ids.hpp"
#include "intake/generation.hpp"
#include "intake/redial_policy.hpp"

namespace pbx {

namespace platform {
class Clock;
}
class Reporting;
class SiteHealth;

/// Where a serial link's bytes and ends go.
class SerialEvents {
 public:
  /// `chunk`, read off the port of `site`, as a site socket's read is a
  /// chunk: data arrival takes it (and may clean it in place). Never throws.
  virtual void SerialChunk(std::int16_t site, std::string& chunk) noexcept = 0;
  /// The port of `site`, open until now, went away (unplugged, a device
  /// error): the site's record and file end as an exchange's close of its
  /// connection ends them. Never throws.
  virtual void SerialLost(std::int16_t site) noexcept = 0;

 protected:
  ~SerialEvents() = default;
};

/// What one serial link is given.
struct SerialTarget {
  std::int16_t site = 0;
  /// The device path or COM port, as the site's address names it.
  std::string port;
  SerialLine line;
};

/// The serial port of one site: opened exclusively with its line settings
/// (each applied, then read back), read on the loop as long as it is open,
/// each completed read a chunk for SerialEvents. A port that cannot be opened
/// (missing, held by another program, refusing a setting) or that goes away is
/// opened again as RedialPolicy says: 1 s doubling to 60 s. Entries: the first
/// open (information, kSerialPortOpen), a failure or loss (warning,
/// kSerialPortDown, as the policy limits them: once, then at most once an
/// hour while it stays away), the return after a reported one (information,
/// kSerialPortBack, with the time it was down). The health watch hears of
/// each open (Connected, the port as the peer) and loss (ConnectionLost).
/// Never throws once made.
class SerialLink {
 public:
  /// `clock`, `events`, `reporting` and `health` outlive the link.
  SerialLink(asio::io_context& io, SerialTarget target, Reporting& reporting, SiteHealth& health,
             SerialEvents& events, const platform::Clock& clock);
  SerialLink(const SerialLink&) = delete;
  SerialLink& operator=(const SerialLink&) = delete;

  /// The first open, from the loop's next turn (the policy's delay before a
  /// first attempt is none).
  void Start() noexcept;
  /// Reads what the port still holds (handed on as chunks), then closes it
  /// and cancels any wait: nothing happens afterwards. The site's record and
  /// file are the caller's to end. Never throws.
  void Stop() noexcept;

  const SerialTarget& Target() const { return target_; }
  bool IsOpen() const { return port_.is_open(); }

 private:
  void Attempt() noexcept;
  // Opens the port and applies its settings; throws RunTimeError naming the
  // setting the port refused, or the system's error.
  void Open();
  void Read() noexcept;
  void Lost(std::string_view reason) noexcept;
  void WaitThenAttempt() noexcept;
  void Close() noexcept;
  void Log(std::int32_t type, EventKind kind, const std::string& text) noexcept;
  std::string Name() const;

  SerialTarget target_;
  Reporting& reporting_;
  SiteHealth& health_;
  SerialEvents& events_;
  const platform::Clock& clock_;
  asio::serial_port port_;
  asio::steady_timer timer_;
  Generation generation_;
  RedialPolicy policy_;
  bool stopped_ = false;
  bool everOpen_ = false;
  std::string chunk_;
  std::array<char, 64 * 1024> readBuffer_{};
};

}  // namespace pbx
