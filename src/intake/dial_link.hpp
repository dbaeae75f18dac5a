#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include "core/event_ids.hpp"
#include "intake/generation.hpp"
#include "intake/login_session.hpp"
#include "intake/redial_policy.hpp"

namespace pbx {

namespace platform {
class Clock;
}
class Reporting;
class SiteHealth;
struct LoginScript;

/// Where a dial-out link goes once it is up.
class DialHandover {
 public:
  /// The link of site socket `index` is up and logged in: `socket`, connected
  /// to `ip`:`port`, becomes the site's connection, and `data`, the bytes that
  /// came just after the login, its first chunk. Never throws.
  virtual void LinkUp(std::int16_t index, asio::ip::tcp::socket&& socket, const std::string& ip,
                      std::int32_t port, std::string& data) noexcept = 0;

 protected:
  ~DialHandover() = default;
};

/// What one dial-out link is given.
struct DialTarget {
  /// The site socket the link's data goes through: the site number.
  std::int16_t index = 0;
  std::string ip;
  std::uint16_t port = 0;
  /// The login steps; none for a link that carries data from its first byte.
  const LoginScript* login = nullptr;
  std::chrono::seconds loginTimeout{10};
  /// Keep-alive probes after this many seconds of quiet, 1 or more.
  std::int32_t keepAliveSeconds = 60;
};

/// The link to one exchange that waits to be dialled: it connects, logs in
/// when the site asks for it, and hands the connection to the site socket;
/// after any failure or loss it tries again as RedialPolicy says. Everything
/// runs on the loop and nothing blocks. The entries (our own texts): the link
/// up (information), a failed attempt or a lost link (warning, with the
/// system's reason, as the policy limits them). The policy is fed the
/// clock's steady time, so a change of the wall clock moves no back-off and
/// no outage's length. Never throws once made.
class DialLink {
 public:
  /// The most a connect may take before the attempt counts as failed: a host
  /// that drops the request would otherwise hold it for minutes.
  static constexpr auto kConnectTimeout = std::chrono::seconds(10);

  /// `clock` outlives the link.
  DialLink(asio::io_context& io, DialTarget target, Reporting& reporting, SiteHealth& health,
           DialHandover& handover, const platform::Clock& clock);
  DialLink(const DialLink&) = delete;
  DialLink& operator=(const DialLink&) = delete;

  /// The first attempt, at once.
  void Start() noexcept;
  /// The link, handed over, ended for `reason` (closed by the exchange, the
  /// socket's error): the next attempt after the back-off.
  void Lost(std::string_view reason) noexcept;
  /// The service closed the link itself: the next attempt at once. Does
  /// nothing unless the link was up (or stalled for want of a timer).
  void ClosedByService() noexcept;
  /// Cancels the attempt under way and the wait for the next: nothing happens
  /// afterwards.
  void Stop() noexcept;

  /// Another login timeout and keep-alive time, for the attempts from the next
  /// one on; the link as it stands is left alone.
  void Retune(std::chrono::seconds loginTimeout, std::int32_t keepAliveSeconds) noexcept {
    target_.loginTimeout = loginTimeout;
    target_.keepAliveSeconds = keepAliveSeconds;
  }

  const DialTarget& Target() const { return target_; }
  bool IsUp() const { return state_ == State::kUp; }

 private:
  enum class State { kIdle, kConnecting, kLoggingIn, kUp, kWaiting, kStopped };

  void Attempt() noexcept;
  void Connected() noexcept;
  void SendLogin(std::string bytes) noexcept;
  void ReadLogin() noexcept;
  void LoginRead(std::size_t size) noexcept;
  void ArmLoginTimer() noexcept;
  void HandOver(std::string data) noexcept;
  // The attempt under way failed for `reason`: the socket closed, the next
  // attempt after the back-off.
  void Failed(std::string_view what, std::string_view reason) noexcept;
  void WaitThenAttempt() noexcept;
  void Log(std::int32_t type, EventKind kind, const std::string& text) noexcept;
  std::string Peer() const;
  // Ends whatever the present attempt has pending: its completions are dropped.
  void Abandon() noexcept;

  DialTarget target_;
  Reporting& reporting_;
  SiteHealth& health_;
  DialHandover& handover_;
  const platform::Clock& clock_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer timer_;
  Generation generation_;
  RedialPolicy policy_;
  State state_ = State::kIdle;
  std::optional<LoginSession> session_;
  std::size_t awaitedStep_ = 0;
  std::array<char, 4096> readBuffer_{};
};

}  // namespace pbx
