#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace pbx {

/// How a site's TCP connection ended.
enum class ConnectionEnd {
  kClosed,        // the peer closed it in order
  kReset,         // a socket error ended it: a reset, a keep-alive timeout
  kReplaced,      // the site connected again while it was still connected
  kDisconnected,  // the service closed it: the periodic disconnect, the stop
};

/// What the intake and the capture files tell the health watch as things
/// happen. Each call is made on the loop, costs little and never throws; a
/// sink that does not care keeps the default, which does nothing.
class SiteHealth {
 public:
  virtual ~SiteHealth() = default;

  /// A chunk of `bytes` (before cleaning) read off the TCP connection of `site`
  /// (a number holds at most one TCP entry).
  virtual void ChunkReceived(std::int32_t /*site*/, std::size_t /*bytes*/) noexcept {}
  /// A datagram of `bytes` (before cleaning) from `sender`, the address of an
  /// entry of `site`: entries that share a number are told apart by it.
  virtual void DatagramReceived(std::int32_t /*site*/, std::string_view /*sender*/,
                                std::size_t /*bytes*/) noexcept {}
  /// A connection of `site` accepted from `peer` ("ip:port"); a site still
  /// connected has had its earlier connection replaced.
  virtual void Connected(std::int32_t /*site*/, std::string_view /*peer*/) noexcept {}
  /// The connection of `site` ended; nothing happens when it had none.
  virtual void ConnectionLost(std::int32_t /*site*/, ConnectionEnd /*how*/) noexcept {}
  /// Every site connection closed by the service at once (serial ports stay
  /// open).
  virtual void AllDisconnected() noexcept {}
  /// A datagram from `address`, which no site has, dropped.
  virtual void UnknownSender(std::string_view /*address*/) noexcept {}
  /// A connection request from `address`, which no site has, refused.
  virtual void RefusedConnection(std::string_view /*address*/) noexcept {}
  /// `site` opened the output file `name` (no folder).
  virtual void FileOpened(std::int32_t /*site*/, std::string_view /*name*/) noexcept {}
  /// The open output file of `site` was closed.
  virtual void FileClosed(std::int32_t /*site*/) noexcept {}
  /// The file `name` (no folder) of `site`, closed when the exchange closed
  /// its connection, stays unfinished (`.ip`) until the next rotation
  /// finishes it (finish_on_close is off, or text it lacks waits in memory).
  virtual void FileWaiting(std::int32_t /*site*/, std::string_view /*name*/) noexcept {}
  /// An output file could not be opened for `site`.
  virtual void OpenFailed(std::int32_t /*site*/) noexcept {}
  /// A write to the output file of `site` failed.
  virtual void WriteFailed(std::int32_t /*site*/) noexcept {}
  /// What the record writer holds in memory for want of a file it can write:
  /// `chunks` of `bytes` in all, and the chunks it has dropped since the
  /// start for want of room to hold them.
  virtual void WritesHeld(std::size_t /*chunks*/, std::size_t /*bytes*/,
                          std::uint64_t /*dropped*/) noexcept {}
  /// The file `name` (no folder) was finished under its `.dat` name.
  virtual void FileFinished(std::string_view /*name*/) noexcept {}
  /// A finalisation pass found `count` finished files in the data folder.
  virtual void FinishedFilesWaiting(std::size_t /*count*/) noexcept {}
  /// The system has dropped `total` datagrams on the UDP socket since it was
  /// bound, for want of room.
  virtual void UdpSystemDrops(std::uint64_t /*total*/) noexcept {}
  /// A rotation began (all files closed, then finished): no closed file
  /// waits for it any longer.
  virtual void Rotated() noexcept {}

  /// The service began to connect to dial-out `site` (its attempt since the
  /// start counts one more). Connected follows once the link is up and its
  /// login done; ConnectionLost when an up link ends.
  virtual void DialAttempt(std::int32_t /*site*/) noexcept {}
  /// An attempt to bring up the link of dial-out `site` failed: the connect,
  /// or the login after it, for `reason` (a text for a person, never a
  /// secret). The next attempt follows after `retrySeconds`.
  virtual void DialFailed(std::int32_t /*site*/, std::string_view /*reason*/,
                          double /*retrySeconds*/) noexcept {}
};

/// A sink that keeps nothing: for the parts built without a health watch.
SiteHealth& NoSiteHealth() noexcept;

}  // namespace pbx
