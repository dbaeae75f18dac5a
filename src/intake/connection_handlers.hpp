#pragma once

#include <cstdint>
#include <string>
#include <system_error>

#include <asio/ip/tcp.hpp>

#include "intake/sender_report_limit.hpp"

namespace pbx {

namespace platform {
class Clock;
}  // namespace platform
class InfoLabel;
class DialOut;
class RecordWriter;
class Reporting;
class SiteHealth;
class Listener;
class SiteDrain;
class SiteSocket;
class SocketArray;
struct SiteTable;

/// The handlers of the connection events of `sockets`: a request on the
/// listener, and a site socket's close and error. None throws.
class ConnectionHandlers {
 public:
  /// `clock` times the minutes of the refused-request reports; `writer` ends
  /// a site's record when its connection changes, and its file when the
  /// exchange closes the connection.
  ConnectionHandlers(Reporting& reporting, InfoLabel& infoLabel, const SiteTable& sites,
                     RecordWriter& writer, SocketArray& sockets, const platform::Clock& clock,
                     SiteDrain& drain, SiteHealth& health, const DialOut& dialled);
  ConnectionHandlers(const ConnectionHandlers&) = delete;
  ConnectionHandlers& operator=(const ConnectionHandlers&) = delete;

  /// `ConnectionRequest`: logs the request and accepts it on the site socket of
  /// the peer's address, dropping the connection that site still held once
  /// what it holds has been read and written (its file stays open, even when
  /// that reaches the earlier peer's close) and its record ended (EndRecord),
  /// so that the new connection begins a record. A peer that is no site is
  /// refused with a warning; past the first requests of its address's minute (SenderReportLimit)
  /// the request and the refusal are only counted, not logged. A request from the address of a
  /// dial-out site is refused the same way, with a warning that the site is
  /// dialled: the service makes that site's connections itself. A failure
  /// (an address of a UDP site, which has no site socket) is reported under
  /// "Connection Request" with the misconfiguration warning. A request left in
  /// `request` was not accepted: the caller closes it.
  void ConnectionRequest(Listener& listener, asio::ip::tcp::socket& request) noexcept;

  /// `Close`, the peer's orderly close: ends the site's record and closes its
  /// output file (RecordWriter::EndSiteFile: it keeps its `.ip` name until
  /// the next rotation, or with finish_on_close is finished once on disk),
  /// logs "<ip>:<port> connection closed."
  /// and closes the element. A failure (a `Tag` that is no site, a file that cannot be closed) is
  /// reported under "Socket Close", and the entry and the close of the element still follow: a
  /// closed peer never leaves the socket half open. Without `logged` there is no entry: the link of
  /// a dial-out site reports its own end.
  void Close(SiteSocket& element, bool logged = true) noexcept;

  /// `Error` of a site socket: the three-line warning, the site's record
  /// ended (EndRecord), the element closed (the site's file stays open),
  /// `infoLabel` set. Without `logged`, neither the warning nor the label.
  void Error(SiteSocket& element, std::string_view description, bool logged = true) noexcept;

  /// The connection of `element` ends or changes: the site's stream ends, so
  /// that the next connection begins a record, and a line-framed site's text
  /// left inside a record is finished as a record of its own
  /// (RecordWriter::EndSiteRecord). A `Tag` that is no number ends nothing:
  /// every chunk under it was reported and lost. Never throws.
  void EndRecord(SiteSocket& element) noexcept;

  /// `Error` of the listener, when waiting for a request failed: the three-line
  /// warning and `infoLabel`. A failure that concerns one request leaves the
  /// listener listening (after a pause when out of descriptors); any other
  /// closes it until it listens again.
  void ListenerError(Listener& listener, const std::error_code& failure) noexcept;

  /// The summaries of the refused addresses' minutes that have ended, one
  /// warning (type 2, kRefusedRequestsSummary) each: "Connection requests refused from
  /// <address>: <n> more in the last 60 seconds" ("other addresses" for the
  /// addresses past the tracked ones).
  void ReportDueSummaries() noexcept;
  /// The same for every count still held, at the end of the service; a minute
  /// that has not ended gives the seconds that have passed of it.
  void ReportAllSummaries() noexcept;
  /// True while ReportDueSummaries has to be called again.
  bool HoldsReports() const noexcept { return refusedRequests_.Holding(); }

 private:
  Reporting& reporting_;
  InfoLabel& infoLabel_;
  const SiteTable& sites_;
  RecordWriter& writer_;
  SocketArray& sockets_;
  SenderReportLimit refusedRequests_;
  SiteDrain& drain_;
  SiteHealth& health_;
  const DialOut& dialled_;

  void ReplaceConnection(SiteSocket& element, asio::ip::tcp::socket& request, const std::string& ip,
                         std::int32_t port);
};

}  // namespace pbx
