#include "intake/connection_handlers.hpp"

#include <string>

#include "capture/output_files.hpp"
#include "config/site_health.hpp"
#include "config/site_table.hpp"
#include "core/numbers.hpp"
#include "core/reporting.hpp"
#include "intake/listener.hpp"
#include "intake/site_socket.hpp"
#include "intake/socket_array.hpp"
#include "intake/socket_failures.hpp"

namespace pbx {
namespace {

std::string HostAndPort(const std::string& ip, std::int32_t port) {
  return ip + ":" + std::to_string(port);
}

}  // namespace

ConnectionHandlers::ConnectionHandlers(Reporting& reporting, platform::UserInterface& lblInfo,
                                       const SiteTable& sites, OutputFileTable& files,
                                       SocketArray& wsckServer, SiteHealth& health)
    : reporting_(reporting),
      lblInfo_(lblInfo),
      sites_(sites),
      files_(files),
      wsckServer_(wsckServer),
      health_(health) {}

void ConnectionHandlers::ConnectionRequest(Listener& listener,
                                           asio::ip::tcp::socket& request) noexcept {
  try {
    const std::string& ip = listener.RemoteHostIP();
    const std::string peer = HostAndPort(ip, listener.RemotePort());
    reporting_.LogEvent(kTypeInformation, kEventInfoId, {"Connection Request from :" + peer});
    const auto site = sites_.dicSites.find(ip);
    if (site == sites_.dicSites.end()) {
      health_.RefusedConnection(ip);
      reporting_.LogEvent(kTypeWarning, kEventInfoId, {"Connection request refused: " + peer});
      return;
    }
    SiteSocket& element = wsckServer_.SiteElement(StrictToInt16(site->second));
    element.Close();
    element.Accept(std::move(request), ip, listener.RemotePort());
    health_.Connected(element.Index(), peer);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Connection Request");
    reporting_.LogEvent(
        kTypeWarning, kEventWarningId,
        {"This may happen cause of misconfiguration.",
         "Service waits for a UDP connection, but a TCP connection request comes from your PBX.",
         "Check TCP/UDP settings in pbxcollector.ini file."});
  }
}

void ConnectionHandlers::Close(SiteSocket& element) noexcept {
  health_.ConnectionLost(element.Index(), ConnectionEnd::kClosed);
  try {
    files_.CloseSiteFile(StrictToInt16(element.Tag()));
    reporting_.LogEvent(
        kTypeInformation, kEventInfoId,
        {HostAndPort(element.RemoteHostIP(), element.RemotePort()) + " connection closed."});
    element.Close();
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "Socket Close");
  }
}

void ConnectionHandlers::Error(SiteSocket& element, std::string_view description) noexcept {
  health_.ConnectionLost(element.Index(), ConnectionEnd::kReset);
  ReportSocketError(reporting_, lblInfo_, description, element.RemoteHost(), element.RemotePort());
  element.Close();
}

void ConnectionHandlers::ListenerError(Listener& listener,
                                       const std::error_code& failure) noexcept {
  ReportSocketError(reporting_, lblInfo_, failure.message(), listener.RemoteHost(),
                    listener.RemotePort());
  const auto pause = AcceptRetryPause(failure);
  if (pause) {
    listener.ResumeAccepting(*pause);
  } else {
    listener.Close();
  }
}

}  // namespace pbx
