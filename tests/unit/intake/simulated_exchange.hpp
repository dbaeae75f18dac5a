#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

namespace pbx::testing {

/// An exchange that serves its records on a TCP port and waits to be dialled,
/// run on the test's own loop: it listens at its address (127.0.0.N) on a
/// port of its own, takes one connection at a time (a new one replaces the
/// last), runs its login prompts, then sends what the test gives it.
class SimulatedExchange {
 public:
  /// One prompt of the exchange's login: `prompt` is sent in pieces of
  /// `pieceBytes`, a few milliseconds apart, so that the collector reads it
  /// in several reads; then the exchange waits until the collector has sent
  /// `awaited` (nothing to wait for when empty).
  struct Prompt {
    std::string prompt;
    std::string awaited;
  };

  /// Listens on `ip`, port chosen by the system. Throws asio::system_error.
  SimulatedExchange(asio::io_context& io, const std::string& ip);
  ~SimulatedExchange();
  SimulatedExchange(const SimulatedExchange&) = delete;
  SimulatedExchange& operator=(const SimulatedExchange&) = delete;

  std::uint16_t Port() const { return port_; }

  /// The prompts each new connection runs before it is served.
  void SetLogin(std::vector<Prompt> prompts, std::size_t pieceBytes = 3);

  /// Sends `text` on the connection, now when it is logged in, else as soon
  /// as one is.
  void Send(std::string text);
  /// Closes the connection, in order.
  void Drop();
  /// Stops listening and drops the connection: connects are refused.
  void GoDown();
  /// Listens again on the same port.
  void ComeUp();

  /// Connections accepted so far.
  std::size_t Accepted() const { return accepted_; }
  /// Whether the connection, if any, has passed the login.
  bool LoggedIn() const;
  /// What the collector sent on the latest connection.
  const std::string& Received() const;
  /// Whether the latest connection has been closed by the collector.
  bool SawClose() const;

 private:
  struct Connection;
  void Listen();
  void AcceptNext();

  asio::io_context& io_;
  asio::ip::address address_;
  std::uint16_t port_ = 0;
  asio::ip::tcp::acceptor acceptor_;
  std::vector<Prompt> prompts_;
  std::size_t pieceBytes_ = 3;
  std::shared_ptr<Connection> connection_;
  std::string pending_;
  std::size_t accepted_ = 0;
};

}  // namespace pbx::testing
