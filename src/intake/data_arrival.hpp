#pragma once

#include <string>
#include <string_view>

namespace pbx {

namespace platform {
class UserInterface;
}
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
  DataArrival(Reporting& reporting, platform::UserInterface& lblInfo, const SiteTable& sites,
              RecordWriter& writer, SiteHealth& health);
  DataArrival(const DataArrival&) = delete;
  DataArrival& operator=(const DataArrival&) = delete;

  /// `DataArrival` of a site socket: `chunk` is written as data of the site the
  /// `Tag` of `element` names. A `Tag` that is no number is reported under
  /// "DataArrival" and the chunk is lost. `chunk` is cleaned in place.
  void FromSiteSocket(std::string& chunk, SiteSocket& element) noexcept;

  /// `DataArrival` of `wsckUDP`: `chunk` is written as data of the site whose
  /// address sent it. An unknown sender is reported as "Unknown IP: " + address
  /// under "DataArrival" and the chunk is dropped. `chunk` is cleaned in place.
  void FromUdp(std::string& chunk, const std::string& sender) noexcept;

  /// `Error` of `wsckUDP`: the three-line warning and `lblInfo`; the socket
  /// stays bound.
  void UdpError(const UdpSocket& wsckUDP, std::string_view description) noexcept;

 private:
  Reporting& reporting_;
  platform::UserInterface& lblInfo_;
  const SiteTable& sites_;
  RecordWriter& writer_;
  SiteHealth& health_;
};

}  // namespace pbx
