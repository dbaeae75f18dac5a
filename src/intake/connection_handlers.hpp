#pragma once

#include <system_error>

#include <asio/ip/tcp.hpp>

namespace pbx {

namespace platform {
class UserInterface;
}
class Reporting;
class SiteHealth;
class OutputFileTable;
class Listener;
class SiteSocket;
class SocketArray;
struct SiteTable;

/// The handlers of the connection events of `wsckServer`: a request on the
/// listener, and a site socket's close and error. None throws.
class ConnectionHandlers {
 public:
  ConnectionHandlers(Reporting& reporting, platform::UserInterface& lblInfo, const SiteTable& sites,
                     OutputFileTable& files, SocketArray& wsckServer, SiteHealth& health);
  ConnectionHandlers(const ConnectionHandlers&) = delete;
  ConnectionHandlers& operator=(const ConnectionHandlers&) = delete;

  /// `ConnectionRequest`: logs the request and accepts it on the site socket of
  /// the peer's address, dropping the connection that site still held (its file
  /// stays open). A peer that is no site is refused with a warning. A failure
  /// (an address of a UDP site, which has no site socket) is reported under
  /// "Connection Request" with the misconfiguration warning. A request left in
  /// `request` was not accepted: the caller closes it.
  void ConnectionRequest(Listener& listener, asio::ip::tcp::socket& request) noexcept;

  /// `Close`, the peer's orderly close: closes the site's output file (it keeps
  /// its `.ip` name), logs "<ip>:<port> connection closed." and closes the
  /// element. A failure is reported under "Socket Close" and the steps after it
  /// are skipped.
  void Close(SiteSocket& element) noexcept;

  /// `Error` of a site socket: the three-line warning, the element closed (the
  /// site's file stays open), `lblInfo` set.
  void Error(SiteSocket& element, std::string_view description) noexcept;

  /// `Error` of the listener, when waiting for a request failed: the three-line
  /// warning and `lblInfo`. A failure that concerns one request leaves the
  /// listener listening (after a pause when out of descriptors); any other
  /// closes it until it listens again.
  void ListenerError(Listener& listener, const std::error_code& failure) noexcept;

 private:
  Reporting& reporting_;
  platform::UserInterface& lblInfo_;
  const SiteTable& sites_;
  OutputFileTable& files_;
  SocketArray& wsckServer_;
  SiteHealth& health_;
};

}  // namespace pbx
