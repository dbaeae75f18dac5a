#pragma once

#include <cstdint>
#include <memory>

#include "health/site_health.hpp"
#include "intake/socket_control.hpp"

namespace asio {
class io_context;
}

namespace pbx {

namespace platform {
class Clock;
}  // namespace platform
class InfoLabel;
class Reporting;
struct DialSettings;
class RecordWriter;
struct SiteEntry;
struct SiteTable;

/// The network intake: the socket array `sockets` (the listener as element 0
/// and one site socket per TCP site), the UDP socket `udpSocket`, and the handlers
/// of their events, all on one io_context. Nothing blocks and no name is looked
/// up: `RemoteHost` is the peer's address text. A chunk is what a socket holds
/// when its event is handled, up to 1 MiB; each datagram is a chunk of its
/// own. Datagrams are also taken between TCP chunks, after every 1 MiB of them,
/// so that busy TCP sites cannot make the UDP buffer overflow.
/// Reports of unknown senders and refused requests are limited per address and
/// minute of `clock` (SenderReportLimit); the summaries of ended minutes are
/// written within a second of their end by a timer of the intake's own. The
/// dial-out links take their back-offs and outages from `clock`'s steady time.
/// Destroying it closes every socket; completions still queued are dropped.
class NetworkIntake {
 public:
  NetworkIntake(asio::io_context& io, Reporting& reporting, InfoLabel& infoLabel,
                const SiteTable& sites, RecordWriter& writer, const platform::Clock& clock,
                SiteHealth& health = NoSiteHealth());
  ~NetworkIntake();
  NetworkIntake(const NetworkIntake&) = delete;
  NetworkIntake& operator=(const NetworkIntake&) = delete;

  /// The socket objects, as the settings and the site table set them up.
  SocketControl& Sockets();

  /// Keep-alive probes on every site connection accepted from now on, after
  /// `seconds` without traffic (`keepalive_interval`); 0 or less: none, as
  /// when never set.
  void SetKeepAliveInterval(std::int32_t seconds);

  /// `Listen` on the listener at its `LocalPort`, on all IPv4 addresses. It
  /// can listen again at once after DisconnectAll. Throws RunTimeError: the
  /// port is held by another program, or the listener listens already; it is
  /// closed after a failure.
  void Listen();
  /// `Bind` of `udpSocket` to its `LocalPort`, on all IPv4 addresses; it
  /// receives from then on. Throws RunTimeError: the port is held, or the
  /// socket is bound already; it is closed after a failure.
  void Bind();

  /// Starts the links of the dial-out sites of the table (DialOut), once the
  /// listener and `udpSocket` are up, so that a slow or dead exchange holds up no
  /// other site. Each link's data goes through its site socket as an accepted
  /// connection's does; a request from a dial-out site's address is refused.
  /// `settings` outlives the intake. Throws RunTimeError (DialOut::Start).
  void StartDialing(const DialSettings& settings);
  /// Cancels the dial-out links' attempts and waits, for the end of the
  /// service: the links that are up stay for DisconnectAll to read and close.
  /// Never throws.
  void StopDialing() noexcept;

  /// Opens the ports of the serial sites of the table (SerialSites), once
  /// the listener and `udpSocket` are up; a port that is missing or held is
  /// reported and tried again, never a failure of the start. Each chunk read
  /// off a port goes to data arrival as a site socket's chunk does.
  void OpenSerialPorts();

  /// A site added while the service runs (a reload), once the table holds it:
  /// a serial entry gets its port, opened at once; a TCP entry gets its site socket (element
  /// `site.number`, its `Tag` the key), a dial-out entry its link, dialled at once when dialling
  /// has started. A UDP entry needs nothing: the table routes its datagrams. Throws RunTimeError
  /// (the element or the link exists, a login that the dial settings lack); what was made before
  /// the failure stays.
  void AddSite(const SiteEntry& site);
  /// A site removed while the service runs (a reload), while the table still
  /// holds it: its link stops dialling, and its connection, after what it
  /// holds has been read and written (SiteDrain), ends its record and is
  /// closed ("<ip>:<port> connection closed by the reload.") and its site
  /// socket removed; a serial site's port is read, its record ended and the
  /// port closed. The site's file is the caller's to finish. Nothing for a
  /// number without a site socket or a link. Never throws.
  void RemoveSite(std::int16_t site) noexcept;
  /// Takes the datagrams waiting on `udpSocket`, as between TCP chunks: a
  /// reload takes them under the table they were sent under. Never throws.
  void TakeWaitingDatagrams() noexcept;
  /// The dial settings (login timeout) and keep-alive time of the links from
  /// their next attempt on, after a reload. Never throws.
  void RetuneDialing() noexcept;

  /// Closes the listener and every site socket, leaving `udpSocket` alone; no
  /// `Close` event is raised. Requests still queued for the listener are taken
  /// first, as `ConnectionRequest`s. What a connection still holds is read and
  /// written first, up to a bound (SiteDrain); a peer whose orderly close that reaches
  /// gets the peer-close path instead (its file closed, "connection closed.").
  /// The dial-out links that were up dial again at once, unless StopDialing
  /// came first. Failures are reported under "DisconnectAll". Never throws.
  void DisconnectAll() noexcept;

  /// One tick of `disconnectTimer_`: at tick `disconnectInterval`, then every
  /// `disconnectInterval` + 1 ticks, DisconnectAll and Listen again. Failures
  /// are reported under "Disconnect (Timer)". Never throws.
  void DisconnectTimerTick(std::int32_t disconnectInterval) noexcept;

  /// Writes the summaries of every count of unknown datagrams and refused
  /// requests still held, for the end of the service.
  void ReportHeldSummaries() noexcept;

  /// Closes every socket, `udpSocket` too, and every serial port, without any
  /// report of its own, so the loop can end; what a site connection still holds is read and written
  /// first, as in DisconnectAll. Never throws.
  void Shutdown() noexcept;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pbx
