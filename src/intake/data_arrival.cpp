#include "intake/data_arrival.hpp"

#include <cstdint>

#include "capture/record_writer.hpp"
#include "config/site_health.hpp"
#include "config/site_table.hpp"
#include "core/numbers.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "intake/site_socket.hpp"
#include "intake/socket_failures.hpp"
#include "intake/udp_socket.hpp"

namespace pbx {

DataArrival::DataArrival(Reporting& reporting, platform::UserInterface& lblInfo,
                         const SiteTable& sites, RecordWriter& writer, SiteHealth& health)
    : reporting_(reporting), lblInfo_(lblInfo), sites_(sites), writer_(writer), health_(health) {}

void DataArrival::FromSiteSocket(std::string& chunk, SiteSocket& element) noexcept {
  try {
    std::int32_t site = element.TagSite();
    health_.ChunkReceived(site, chunk.size());
    writer_.WriteSiteData(chunk, site);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void DataArrival::FromUdp(std::string& chunk, const std::string& sender) noexcept {
  try {
    const auto found = sites_.dicSites.find(sender);
    if (found == sites_.dicSites.end()) {
      health_.UnknownSender(sender);
      throw SystemError("Unknown IP: " + sender);
    }
    std::int32_t site = StrictToInt32(found->second);
    health_.ChunkReceived(site, chunk.size());
    writer_.WriteSiteData(chunk, site);
  } catch (const std::exception& failure) {
    reporting_.ErrorHandler(DescriptionOf(failure), "DataArrival");
  }
}

void DataArrival::UdpError(const UdpSocket& wsckUDP, std::string_view description) noexcept {
  ReportSocketError(reporting_, lblInfo_, description, wsckUDP.RemoteHost(), wsckUDP.RemotePort());
}

}  // namespace pbx
