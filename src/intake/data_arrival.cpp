/*
 * Received data goes from a socket or serial port to the record writer here, with its size told to
 * the site health on the way. Stream and serial chunks arrive with their site known and are
 * written at once. Datagrams are first matched by sender address against the site table, then
 * written as one batch. Unknown senders are counted in the health, and their reports pass a
 * per-sender limit whose held counts come out later as summaries.
 */
#include "intake/data_arrival.hpp"

#include <cstdint>
#include <optional>

#include "capture/record_writer.hpp"
#include "config/site_table.hpp"
#include "core/numbers.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "health/site_health.hpp"
#include "intake/site_socket.hpp"
#include "intake/socket_failures.hpp"
#include "intake/udp_socket.hpp"

namespace pbx {
namespace {

std::string UnknownSenderSummary(const HeldReports& held) {
  // An empty address stands for the senders counted together: with a count of 3 over 60 seconds
  // the text is "Unknown IP: other addresses: 3 more datagrams in the last 60 seconds".
  const std::string sender = held.address.empty() ? "other addresses" : held.address;
  return "Unknown IP: " + sender + ": " + std::to_string(held.count) + " more " +
         (held.count == 1 ? "datagram" : "datagrams") + " in the last " +
         std::to_string(held.seconds) + " seconds";
}

}  // namespace

DataArrival::DataArrival(Reporting& reporting, InfoLabel& infoLabel, const SiteTable& sites,
                         RecordWriter& writer, const platform::Clock& clock, SiteHealth& health)
    : reporting_(reporting),
      infoLabel_(infoLabel),
      sites_(sites),
      writer_(writer),
      health_(health),
      unknownSenders_(clock) {}

void DataArrival::FromSiteSocket(std::string& chunk, SiteSocket& element) noexcept {
  try {
    std::int32_t site = element.TagSite();
    // Counted before the write, because the writer cleans the chunk in place and its size may
    // change.
    health_.ChunkReceived(site, chunk.size());
    writer_.WriteSiteData(chunk, site);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

// The site comes as a number, so there is no Tag to parse. Nothing is caught here: an exception
// leaving either call would end the process.
void DataArrival::FromSerialPort(std::string& chunk, std::int32_t site) noexcept {
  health_.ChunkReceived(site, chunk.size());
  writer_.WriteSiteData(chunk, site);
}

void DataArrival::FromUdpBatch(UdpSocket& udpSocket, std::size_t count) noexcept {
  batch_.clear();
  for (std::size_t index = 0; index < count; ++index) {
    // The try is inside the loop, so an unknown sender or a bad site number costs only its own
    // datagram and the rest of the batch goes on.
    try {
      // Taken before RemoteHostIP is read, which then names the sender of this datagram.
      const std::string_view datagram = udpSocket.Datagram(index);
      if (const std::optional<std::int32_t> site = SiteOfSender(udpSocket.RemoteHostIP())) {
        health_.DatagramReceived(*site, udpSocket.RemoteHostIP(), datagram.size());
        batch_.push_back({*site, datagram});
      }
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
    }
  }
  writer_.WriteSiteChunks(batch_);
}

// The site whose address sent a datagram; none for an unknown sender, who is
// reported (throws the report) or only counted. Throws RunTimeError for a
// site number that is no number.
std::optional<std::int32_t> DataArrival::SiteOfSender(const std::string& sender) {
  const auto found = sites_.byAddress.find(sender);
  if (found != sites_.byAddress.end())
    return StrictToInt32(found->second);
  // Counted whether or not it is reported: the status file shows them all.
  health_.UnknownSender(sender);
  // Anyone can send datagrams: the event log must not be theirs to fill.
  const bool report = unknownSenders_.Admit(sender);
  // Ended minutes are summed up before the throw below, so their summaries precede this sender's
  // new report.
  if (unknownSenders_.EndedOne())
    ReportDueSummaries();
  if (report)
    throw SystemError("Unknown IP: " + sender);
  return std::nullopt;
}

void DataArrival::ReportDueSummaries() noexcept {
  try {
    for (const HeldReports& held : unknownSenders_.TakeDue()) {
      reporting_.ErrorHandler(UnknownSenderSummary(held), "DataArrival",
                              EventKind::kUnknownSendersSummary);
    }
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void DataArrival::ReportAllSummaries() noexcept {
  try {
    for (const HeldReports& held : unknownSenders_.TakeAll()) {
      reporting_.ErrorHandler(UnknownSenderSummary(held), "DataArrival",
                              EventKind::kUnknownSendersSummary);
    }
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void DataArrival::UdpError(const UdpSocket& udpSocket, std::string_view description) noexcept {
  ReportSocketError(reporting_, infoLabel_, description, udpSocket.RemoteHost(),
                    udpSocket.RemotePort());
}

}  // namespace pbx
