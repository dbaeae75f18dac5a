#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/record_writer.hpp"

#include "intake/sender_report_limit.hpp"

namespace pbx {

namespace platform {
class Clock;
}  // namespace platform
class InfoLabel;
class Reporting;
class RecordWriter;
class SiteHealth;
class SiteSocket;
class UdpSocket;
struct SiteTable;

/// The handlers of received data: each takes one chunk, already read off its
/// socket, to the record writer. None throws.
class DataArrival {
 public:
  /// `clock` times the minutes of the unknown-sender reports.
  DataArrival(Reporting& reporting, InfoLabel& infoLabel, const SiteTable& sites,
              RecordWriter& writer, const platform::Clock& clock, SiteHealth& health);
  DataArrival(const DataArrival&) = delete;
  DataArrival& operator=(const DataArrival&) = delete;

  /// `DataArrival` of a site socket: `chunk` is written as data of the site the
  /// `Tag` of `element` names. A `Tag` that is no number is reported under
  /// "DataArrival" and the chunk is lost. `chunk` is cleaned in place.
  void FromSiteSocket(std::string& chunk, SiteSocket& element) noexcept;

  /// A chunk read off the serial port of `site`: written as a site socket's
  /// chunk of that site is. `chunk` is cleaned in place.
  void FromSerialPort(std::string& chunk, std::int32_t site) noexcept;

  /// `DataArrival` of `udpSocket` for the first `count` datagrams of its latest
  /// batch, each its own chunk, written as data of the site whose address sent
  /// it. An unknown sender is reported as "Unknown IP: " + address under
  /// "DataArrival" and its datagram dropped; past the first reports of a
  /// sender's minute (SenderReportLimit) the datagram is only counted. The
  /// senders are looked up first, in arrival order, then the known ones' chunks
  /// are written together (RecordWriter::WriteSiteChunks). The remote host of
  /// `udpSocket` is then the last datagram's sender.
  void FromUdpBatch(UdpSocket& udpSocket, std::size_t count) noexcept;

  /// The summaries of the unknown senders' minutes that have ended, one error
  /// entry (kUnknownSendersSummary) each under "DataArrival": "Unknown IP:
  /// <address>: <n> more datagrams in the last 60 seconds" ("other addresses"
  /// for the senders past the tracked ones).
  void ReportDueSummaries() noexcept;
  /// The same for every count still held, at the end of the service; a minute
  /// that has not ended gives the seconds that have passed of it.
  void ReportAllSummaries() noexcept;
  /// True while ReportDueSummaries has to be called again.
  bool HoldsReports() const noexcept { return unknownSenders_.Holding(); }

  /// `Error` of `udpSocket`: the three-line warning and `infoLabel`; the socket
  /// stays bound.
  void UdpError(const UdpSocket& udpSocket, std::string_view description) noexcept;

 private:
  std::optional<std::int32_t> SiteOfSender(const std::string& sender);

  Reporting& reporting_;
  InfoLabel& infoLabel_;
  const SiteTable& sites_;
  RecordWriter& writer_;
  SiteHealth& health_;
  SenderReportLimit unknownSenders_;
  // The chunks of a batch of datagrams; kept so that its room is reused.
  std::vector<SiteChunk> batch_;
};

}  // namespace pbx
