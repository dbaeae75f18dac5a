#include "intake/connection_handlers.hpp"

#include <optional>
#include <string>

#include "capture/record_writer.hpp"
#include "config/site_table.hpp"
#include "core/error_text.hpp"
#include "core/numbers.hpp"
#include "core/reporting.hpp"
#include "health/site_health.hpp"
#include "intake/dial_out.hpp"
#include "intake/listener.hpp"
#include "intake/site_drain.hpp"
#include "intake/site_socket.hpp"
#include "intake/socket_array.hpp"
#include "intake/socket_failures.hpp"

namespace pbx {
namespace {

std::string HostAndPort(const std::string& ip, std::int32_t port) {
  return ip + ":" + std::to_string(port);
}

// The site number an entry names for the site key `key`; none for a key that
// reads as no number, whose own failure is reported where it is used.
std::optional<std::int32_t> SiteNumberOf(const std::string& key) noexcept {
  try {
    return StrictToInt16(key);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// An empty address stands for the senders counted together. A count of 12 over 60 seconds ends the
// text with "12 more in the last 60 seconds".
std::string RefusedRequestSummary(const HeldReports& held) {
  const std::string sender = held.address.empty() ? "other addresses" : held.address;
  return "Connection requests refused from " + sender + ": " + std::to_string(held.count) +
         " more in the last " + std::to_string(held.seconds) + " seconds";
}

}  // namespace

ConnectionHandlers::ConnectionHandlers(Reporting& reporting, InfoLabel& infoLabel,
                                       const SiteTable& sites, RecordWriter& writer,
                                       SocketArray& sockets, const platform::Clock& clock,
                                       SiteDrain& drain, SiteHealth& health, const DialOut& dialled)
    : reporting_(reporting),
      infoLabel_(infoLabel),
      sites_(sites),
      writer_(writer),
      sockets_(sockets),
      refusedRequests_(clock),
      drain_(drain),
      health_(health),
      dialled_(dialled) {}

void ConnectionHandlers::ConnectionRequest(Listener& listener,
                                           asio::ip::tcp::socket& request) noexcept {
  try {
    const std::string& ip = listener.RemoteHostIP();
    const std::string peer = HostAndPort(ip, listener.RemotePort());
    const auto site = sites_.byAddress.find(ip);
    const auto dialledPort = dialled_.DialledPort(ip);
    const bool accepted = site != sites_.byAddress.end() && !dialledPort;
    // Anyone can connect: the event log must not be theirs to fill.
    const bool logged = accepted || refusedRequests_.Admit(ip);
    if (refusedRequests_.EndedOne())
      ReportDueSummaries();
    if (logged) {
      reporting_.LogEvent(kTypeInformation, EventKind::kClassicInformation,
                          {"Connection Request from :" + peer},
                          accepted ? SiteNumberOf(site->second) : std::nullopt);
    }
    if (!accepted) {
      // Counted whether or not it is logged: the status file shows them all.
      health_.RefusedConnection(ip);
      if (logged && dialledPort) {
        reporting_.LogEvent(kTypeWarning, EventKind::kDialledSiteRefused,
                            {"Connection request refused: " + peer + ": site " + site->second +
                             " is configured to be dialled (dial=" + std::to_string(*dialledPort) +
                             "): the service connects to it"},
                            SiteNumberOf(site->second));
      } else if (logged) {
        reporting_.LogEvent(kTypeWarning, EventKind::kClassicInformation,
                            {"Connection request refused: " + peer});
      }
      return;
    }
    SiteSocket& element = sockets_.SiteElement(StrictToInt16(site->second));
    ReplaceConnection(element, request, ip, listener.RemotePort());
    health_.Connected(element.Index(), peer);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Connection Request");
    reporting_.LogEvent(
        kTypeWarning, EventKind::kClassicWarning,
        {"This may happen cause of misconfiguration.",
         "Service waits for a UDP connection, but a TCP connection request comes from your PBX.",
         "Check TCP/UDP settings in pbxcollector.ini file."});
  }
}

void ConnectionHandlers::Close(SiteSocket& element, bool logged) noexcept {
  health_.ConnectionLost(element.Index(), ConnectionEnd::kClosed);
  try {
    // The record ends in the file before it closes: a new connection begins
    // a new stream and a new file, whatever the last one left open.
    writer_.EndSiteFile(StrictToInt16(element.Tag()));
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Socket Close");
  }
  try {
    if (logged) {
      reporting_.LogEvent(
          kTypeInformation, EventKind::kClassicInformation,
          {HostAndPort(element.RemoteHostIP(), element.RemotePort()) + " connection closed."},
          element.Index());
    }
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Socket Close");
  }
  element.Close();
}

// The earlier connection may hold data the exchange sent just before it
// connected anew (the loop takes queued requests back to back): it is read
// first. Its peer's close, when the drain reaches it, only ends the drain: the
// data of both connections goes on into the site's open file, each
// connection's its own records.
void ConnectionHandlers::ReplaceConnection(SiteSocket& element, asio::ip::tcp::socket& request,
                                           const std::string& ip, std::int32_t port) {
  const bool replaced = element.IsConnected();
  drain_.Drain(element);
  if (replaced)
    EndRecord(element);
  element.Close();
  try {
    element.Accept(std::move(request), ip, port);
  } catch (const std::exception&) {
    // A connection taken but not watched holds data like any other.
    drain_.Drain(element);
    EndRecord(element);
    element.Close();
    // The earlier connection, if any, has ended all the same.
    health_.ConnectionLost(element.Index(), ConnectionEnd::kReplaced);
    throw;
  }
}

void ConnectionHandlers::Error(SiteSocket& element, std::string_view description,
                               bool logged) noexcept {
  health_.ConnectionLost(element.Index(), ConnectionEnd::kReset);
  if (logged) {
    ReportSocketError(reporting_, infoLabel_, description, element.RemoteHost(),
                      element.RemotePort(), element.Index());
  }
  EndRecord(element);
  element.Close();
}

void ConnectionHandlers::EndRecord(SiteSocket& element) noexcept {
  std::int16_t site = 0;
  try {
    site = StrictToInt16(element.Tag());
  } catch (const std::exception&) {
    // Every chunk of such a connection was reported and lost: no record of
    // it is in any file.
    return;
  }
  writer_.EndSiteRecord(site);
}

void ConnectionHandlers::ListenerError(Listener& listener,
                                       const std::error_code& failure) noexcept {
  ReportSocketError(reporting_, infoLabel_, ErrorText(failure), listener.RemoteHost(),
                    listener.RemotePort());
  const auto pause = AcceptRetryPause(failure);
  if (pause) {
    listener.ResumeAccepting(*pause);
  } else {
    listener.Close();
  }
}

void ConnectionHandlers::ReportDueSummaries() noexcept {
  try {
    for (const HeldReports& held : refusedRequests_.TakeDue())
      reporting_.LogEvent(kTypeWarning, EventKind::kRefusedRequestsSummary,
                          {RefusedRequestSummary(held)});
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Connection Request");
  }
}

void ConnectionHandlers::ReportAllSummaries() noexcept {
  try {
    for (const HeldReports& held : refusedRequests_.TakeAll())
      reporting_.LogEvent(kTypeWarning, EventKind::kRefusedRequestsSummary,
                          {RefusedRequestSummary(held)});
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Connection Request");
  }
}

}  // namespace pbx
