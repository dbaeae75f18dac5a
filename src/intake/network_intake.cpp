#include "intake/network_intake.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/steady_timer.hpp>

#include "config/serial_line.hpp"
#include "config/site_table.hpp"
#include "core/error_text.hpp"
#include "core/reporting.hpp"
#include "intake/connection_handlers.hpp"
#include "intake/data_arrival.hpp"
#include "intake/dial_out.hpp"
#include "intake/serial_sites.hpp"
#include "intake/site_drain.hpp"
#include "intake/socket_array.hpp"
#include "intake/socket_events.hpp"
#include "intake/udp_socket.hpp"
#include "platform/socket_options.hpp"

namespace pbx {
namespace {

// The most that one chunk takes off a socket; the rest comes as the next chunk.
// One buffer serves every socket, since one event is handled at a time. A
// busy stream's chunks then cost a fourth of the system calls and handler
// turns that 256 KiB reads did, which measured well ahead of the cleaning's
// loss of cache over the larger chunk.
constexpr std::size_t kChunkCap = 1024 * 1024;

// Batches of datagrams taken at one turn before the TCP sites get theirs.
constexpr int kBatchesPerTurn = 4;

// TCP data handled before datagrams are looked for again between TCP chunks: a
// busy loop still takes them long before the UDP buffer could fill, and a
// stream of small TCP chunks pays for no empty receive after each.
constexpr std::size_t kTcpBytesBetweenDatagramTurns = 1024 * 1024;

// While output files cannot be written, a read takes at most this much, so
// that what is read and cannot be written stays small beside the backlog's
// bounds: the rest waits in the system's buffers, and the sender's.
constexpr std::size_t kFailingChunkCap = 64 * 1024;

// How soon, then how often at most, held chunks are tried again.
constexpr auto kFirstRetry = std::chrono::milliseconds(250);
constexpr auto kLongestRetry = std::chrono::milliseconds(4000);

// How often held sender reports are looked at: a summary goes out at most this
// late after its minute ends.
constexpr auto kSummaryPeriod = std::chrono::milliseconds(1000);

// The requests taken from the listener's queue before it closes: one for each
// site socket there can be, so that every site's latest request is among them
// while a flood of strangers cannot hold the loop.
constexpr std::size_t kQueuedRequestsAtClose = 1000;

bool NothingPending(const std::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
}

}  // namespace

class NetworkIntake::Impl final : public SocketControl,
                                  public SocketEvents,
                                  public SiteDrain,
                                  public DialHandover,
                                  public SerialEvents {
 public:
  Impl(asio::io_context& io, Reporting& reporting, InfoLabel& infoLabel, const SiteTable& sites,
       RecordWriter& writer, const platform::Clock& clock, SiteHealth& health)
      : reporting_(reporting),
        health_(health),
        sockets_(io, *this),
        udpSocket_(io, *this),
        dialer_(io, reporting, health, *this, clock),
        connections_(reporting, infoLabel, sites, writer, sockets_, clock, *this, health, dialer_),
        arrival_(reporting, infoLabel, sites, writer, clock, health),
        serial_(io, reporting, health, *this, clock),
        sites_(sites),
        writer_(writer),
        readBuffer_(kChunkCap),
        summaryTimer_(io),
        retryTimer_(io) {}

  void SetListenerPort(std::int32_t port) override {
    sockets_.ListenerElement().SetLocalPort(port);
  }
  void SetUdpPort(std::int32_t port) override { udpSocket_.SetLocalPort(port); }
  void CreateElement(std::int16_t index) override { sockets_.CreateElement(index); }
  void SetTag(std::int16_t index, std::string_view tag) override { sockets_.SetTag(index, tag); }

  void SetKeepAliveInterval(std::int32_t seconds) { keepAliveSeconds_ = seconds; }
  void Listen() { sockets_.ListenerElement().Listen(); }
  void Bind() { udpSocket_.Bind(); }
  void StartDialing(const DialSettings& settings) {
    dialSettings_ = &settings;
    dialer_.Start(sites_, settings, keepAliveSeconds_);
  }

  void OpenSerialPorts() { serial_.Start(sites_); }

  void AddSite(const SiteEntry& site) {
    if (SerialPortOf(site.address))
      return serial_.Add(site);
    if (!site.udp) {
      sockets_.CreateElement(site.number);
      sockets_.SetTag(site.number, site.key);
    }
    if (site.options.dial && dialSettings_)
      dialer_.Add(site, *dialSettings_, keepAliveSeconds_);
  }

  // The connection ends as the service's own close of it; one whose peer the
  // drain finds closed first gets the peer-close path.
  void RemoveSite(std::int16_t site) noexcept {
    if (serial_.Has(site)) {
      serial_.Remove(site);
      writer_.EndSiteRecord(site);
      health_.ConnectionLost(site, ConnectionEnd::kDisconnected);
      return;
    }
    const bool dialled = dialer_.IsDialled(site);
    dialer_.Remove(site);
    if (!sockets_.HasElement(site))
      return;
    try {
      SiteSocket& element = sockets_.SiteElement(site);
      if (Drain(element) == DrainEnd::kPeerClosed) {
        connections_.Close(element, !dialled);
      } else if (element.IsConnected()) {
        connections_.EndRecord(element);
        health_.ConnectionLost(site, ConnectionEnd::kDisconnected);
        reporting_.LogEvent(kTypeInformation, EventKind::kClassicInformation,
                            {element.RemoteHostIP() + ":" + std::to_string(element.RemotePort()) +
                             " connection closed by the reload."},
                            site);
      }
      ReportCloseFailure(site, element.Close());
      sockets_.RemoveElement(site);
    } catch (const std::exception& failure) {
      try {
        reporting_.ErrorHandler(DescriptionOf(failure), "Reload");
      } catch (...) {
      }
    }
  }

  void TakeWaitingDatagrams() noexcept { TakeDatagrams(); }
  void RetuneDialing() noexcept {
    if (dialSettings_)
      dialer_.Retune(*dialSettings_, keepAliveSeconds_);
  }
  void StopDialing() noexcept { dialer_.Stop(); }

  // Requests still queued are taken first, so that their connections are read
  // like the others. A peer whose close the drain reached has closed first: it
  // gets the ordinary peer-close path, as it would have had the loop been on
  // time.
  void DisconnectAll() noexcept {
    sockets_.ListenerElement().TakeQueued(kQueuedRequestsAtClose);
    ReportCloseFailure(0, sockets_.ListenerElement().Close());
    sockets_.ForEachSiteSocket([this](SiteSocket& element) {
      // An exchange that closes as soon as it sees the service's end is no
      // lost link of a dial-out site: the service closed it.
      if (Drain(element) == DrainEnd::kPeerClosed) {
        connections_.Close(element, !dialer_.IsDialled(element.Index()));
        return;
      }
      // The next connection, or the stop, begins anew; the file stays open.
      if (element.IsConnected())
        connections_.EndRecord(element);
      ReportCloseFailure(element.Index(), element.Close());
    });
    // After the walk: a site whose peer closed first has its own end counted.
    health_.AllDisconnected();
    dialer_.ClosedByService();
  }

  void DisconnectTimerTick(std::int32_t disconnectInterval) noexcept {
    try {
      ++disconnectTicks_;
      if (disconnectTicks_ < disconnectInterval)
        return;
      disconnectTicks_ = -1;
      DisconnectAll();
      sockets_.ListenerElement().Listen();
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), "Disconnect (Timer)");
    }
  }

  void ReportHeldSummaries() noexcept {
    arrival_.ReportAllSummaries();
    connections_.ReportAllSummaries();
  }

  void Shutdown() noexcept {
    StopSummaryTimer();
    StopRetryTimer();
    dialer_.Stop();
    sockets_.ListenerElement().Close();
    sockets_.ForEachSiteSocket([this](SiteSocket& element) {
      if (element.IsConnected()) {
        Drain(element);
        connections_.EndRecord(element);
      }
      element.Close();
    });
    udpSocket_.Close();
    // What the ports still hold is read before their records end.
    serial_.Stop();
    for (const std::int16_t site : serial_.Sites())
      writer_.EndSiteRecord(site);
  }

  void SerialChunk(std::int16_t site, std::string& chunk) noexcept override {
    arrival_.FromSerialPort(chunk, site);
  }

  void SerialLost(std::int16_t site) noexcept override { writer_.EndSiteFile(site); }

  void ConnectionRequest(Listener& listener, asio::ip::tcp::socket& request) noexcept override {
    // A failure only leaves the connection as it would be without probes.
    if (keepAliveSeconds_ > 0)
      platform::EnableKeepAlive(request, keepAliveSeconds_);
    connections_.ConnectionRequest(listener, request);
    // A request no site socket took is dropped at once: a stranger must not
    // hold a descriptor of the service.
    std::error_code ignored;
    if (request.is_open())
      request.close(ignored);
    WatchSummaries();
  }

  void ListenerError(Listener& listener, const std::error_code& failure) noexcept override {
    connections_.ListenerError(listener, failure);
  }

  void SiteReadable(SiteSocket& element) noexcept override {
    // Left unwatched until its held chunks are written (RetryHeld).
    if (writer_.Holds(element.Index()))
      return WatchRetry();
    std::error_code ec;
    const std::size_t size = ReadChunk(element, ec);
    if (NothingPending(ec)) {
      element.WatchReadable();
    } else if (ec == asio::error::eof) {
      const bool dialled = dialer_.IsDialled(element.Index());
      connections_.Close(element, !dialled);
      if (dialled)
        dialer_.Lost(element.Index(), "the exchange closed the connection");
    } else if (ec) {
      const bool dialled = dialer_.IsDialled(element.Index());
      connections_.Error(element, ErrorText(ec), !dialled);
      if (dialled)
        dialer_.Lost(element.Index(), ErrorText(ec));
    } else {
      HandOn(element, size);
      if (writer_.Holds(element.Index()))
        return WatchRetry();
      element.WatchReadable();
    }
  }

  DrainEnd Drain(SiteSocket& element) noexcept override {
    if (!element.IsConnected())
      return DrainEnd::kNothingPending;
    // The orderly end first: an exchange that watches its connection stops
    // sending, so that what it sent before is all here for the reads below.
    element.ShutdownSend();
    const std::size_t bound = std::max(element.ReceiveBufferSize(), kDrainFloorBytes);
    for (std::size_t drained = 0; drained < bound;) {
      std::error_code ec;
      const std::size_t size = ReadChunk(element, ec);
      if (NothingPending(ec))
        return DrainEnd::kNothingPending;
      if (ec == asio::error::eof)
        return DrainEnd::kPeerClosed;
      if (ec)
        return DrainEnd::kFailed;
      HandOn(element, size);
      drained += size;
    }
    return DrainEnd::kBound;
  }

  // The data of the site's link goes through its site socket from here on,
  // as an accepted connection's does; what came with the end of the login is
  // its first chunk.
  void LinkUp(std::int16_t index, asio::ip::tcp::socket&& socket, const std::string& ip,
              std::int32_t port, std::string& data) noexcept override {
    SiteSocket* element = nullptr;
    try {
      element = &sockets_.SiteElement(index);
      element->Accept(std::move(socket), ip, port);
    } catch (const std::exception& failure) {
      reporting_.ErrorHandler(DescriptionOf(failure), "Dial");
      if (element) {
        Drain(*element);
        connections_.EndRecord(*element);
        element->Close();
      }
      health_.ConnectionLost(index, ConnectionEnd::kReset);
      dialer_.Lost(index, DescriptionOf(failure));
      return;
    }
    if (data.empty())
      return;
    chunk_ = std::move(data);
    HandOn(*element, chunk_.size());
  }

  void UdpReadable(UdpSocket&) noexcept override {
    TakeDatagrams();
    udpSocket_.WatchReadable();
    if (writer_.Holding())
      WatchRetry();
  }

 private:
  // Reads into `chunk_`. A full read goes there directly; a short one through
  // the buffer, since making room in the chunk's string costs more than the
  // copy of a few bytes. Which way this read goes follows the previous one.
  std::size_t ReadChunk(SiteSocket& element, std::error_code& ec) noexcept {
    if (writer_.Failing()) {
      const std::size_t size =
          element.ReadAvailable(std::span<char>(readBuffer_).first(kFailingChunkCap), ec);
      chunk_.assign(readBuffer_.data(), ec ? 0 : size);
      readsFill_ = false;
      return size;
    }
    if (!readsFill_) {
      const std::size_t size = element.ReadAvailable(readBuffer_, ec);
      chunk_.assign(readBuffer_.data(), ec ? 0 : size);
      readsFill_ = !ec && size == kChunkCap;
      return size;
    }
    chunk_.resize(kChunkCap);
    const std::size_t size = element.ReadAvailable(chunk_, ec);
    chunk_.resize(ec ? 0 : size);
    readsFill_ = !ec && size >= kChunkCap / 2;
    return size;
  }

  // The chunk just read from `element` goes to data arrival.
  void HandOn(SiteSocket& element, std::size_t size) noexcept {
    arrival_.FromSiteSocket(chunk_, element);
    tcpBytesSinceDatagrams_ += size;
    if (tcpBytesSinceDatagrams_ >= kTcpBytesBetweenDatagramTurns)
      TakeDatagrams();
  }

  // Datagrams have no flow control: whatever waits while the loop writes TCP
  // chunks must fit the UDP socket's buffer. So they are taken between TCP
  // chunks as well as when the socket wakes the loop.
  void TakeDatagrams() noexcept {
    TakeDatagramBatches();
    WatchSummaries();
  }

  void TakeDatagramBatches() noexcept {
    tcpBytesSinceDatagrams_ = 0;
    if (!udpSocket_.IsBound())
      return;
    for (int turn = 0; turn < kBatchesPerTurn; ++turn) {
      std::error_code ec;
      const std::size_t count = udpSocket_.ReceiveBatch(ec);
      health_.UdpSystemDrops(udpSocket_.SystemDrops());
      arrival_.FromUdpBatch(udpSocket_, count);
      if (ec) {
        arrival_.UdpError(udpSocket_, ErrorText(ec));
        return;
      }
      if (count < UdpSocket::kBatchSize)
        return;
    }
  }

  // Keeps the summary timer running while some sender's minute is, so that a
  // summary goes out even when its sender has stopped; idle otherwise.
  void WatchSummaries() noexcept {
    if (summaryArmed_ || !(arrival_.HoldsReports() || connections_.HoldsReports()))
      return;
    try {
      summaryTimer_.expires_after(kSummaryPeriod);
      summaryTimer_.async_wait(
          [this, alive = std::weak_ptr<Impl*>(alive_)](const std::error_code& ec) {
            if (alive.expired() || ec)
              return;
            summaryArmed_ = false;
            arrival_.ReportDueSummaries();
            connections_.ReportDueSummaries();
            WatchSummaries();
          });
      summaryArmed_ = true;
    } catch (const std::exception&) {
      // Arming failed (no memory, or the cancel within expires_after): the
      // next datagram or request arms it again.
    }
  }

  // Keeps the retry timer running while the writer holds chunks or an outage
  // is still to be ended, waiting longer after each round that writes
  // nothing, up to kLongestRetry; idle otherwise.
  void WatchRetry() noexcept {
    if (retryArmed_)
      return;
    try {
      retryTimer_.expires_after(retryDelay_);
      retryTimer_.async_wait(
          [this, alive = std::weak_ptr<Impl*>(alive_)](const std::error_code& ec) {
            if (alive.expired() || ec)
              return;
            retryArmed_ = false;
            RetryHeld();
          });
      retryArmed_ = true;
    } catch (const std::exception&) {
      // The next chunk of a held site arms it again.
    }
  }

  void RetryHeld() noexcept {
    const std::size_t before = writer_.Backlog().Bytes();
    writer_.RetryHeld();
    // The connections of the sites that hold nothing any more are read again.
    sockets_.ForEachSiteSocket([this](SiteSocket& element) {
      if (element.IsConnected() && !element.IsWatched() && !writer_.Holds(element.Index()))
        element.WatchReadable();
    });
    if (!writer_.Holding()) {
      retryDelay_ = kFirstRetry;
      return;
    }
    if (writer_.Backlog().Bytes() >= before)
      retryDelay_ = std::min<std::chrono::milliseconds>(retryDelay_ * 2, kLongestRetry);
    WatchRetry();
  }

  void StopRetryTimer() noexcept {
    try {
      retryTimer_.cancel();
    } catch (const std::exception&) {
      // The wait's handler checks that the intake is still there.
    }
    retryArmed_ = false;
  }

  void StopSummaryTimer() noexcept {
    try {
      summaryTimer_.cancel();
    } catch (const std::exception&) {
      // The wait's handler checks that the intake is still there.
    }
    summaryArmed_ = false;
  }

  void ReportCloseFailure(std::int16_t index, const std::error_code& ec) noexcept {
    if (!ec)
      return;
    try {
      reporting_.ErrorHandler(
          "Close socket element " + std::to_string(index) + ": " + ErrorText(ec), "DisconnectAll");
    } catch (const std::exception&) {
      // The walk goes on whatever happens to one report.
    }
  }

  Reporting& reporting_;
  SiteHealth& health_;
  SocketArray sockets_;
  UdpSocket udpSocket_;
  DialOut dialer_;
  ConnectionHandlers connections_;
  DataArrival arrival_;
  SerialSites serial_;
  const SiteTable& sites_;
  RecordWriter& writer_;
  std::vector<char> readBuffer_;
  std::string chunk_;
  bool readsFill_ = false;
  std::size_t tcpBytesSinceDatagrams_ = 0;
  std::int32_t disconnectTicks_ = 0;
  std::int32_t keepAliveSeconds_ = 0;
  // Set by StartDialing; outlives the intake.
  const DialSettings* dialSettings_ = nullptr;
  asio::steady_timer summaryTimer_;
  bool summaryArmed_ = false;
  asio::steady_timer retryTimer_;
  bool retryArmed_ = false;
  std::chrono::milliseconds retryDelay_ = kFirstRetry;
  // Expires with the intake, so that a wait completed after it is dropped.
  std::shared_ptr<Impl*> alive_ = std::make_shared<Impl*>(this);
};

NetworkIntake::NetworkIntake(asio::io_context& io, Reporting& reporting, InfoLabel& infoLabel,
                             const SiteTable& sites, RecordWriter& writer,
                             const platform::Clock& clock, SiteHealth& health)
    : impl_(std::make_unique<Impl>(io, reporting, infoLabel, sites, writer, clock, health)) {}

NetworkIntake::~NetworkIntake() = default;

SocketControl& NetworkIntake::Sockets() {
  return *impl_;
}
void NetworkIntake::SetKeepAliveInterval(std::int32_t seconds) {
  impl_->SetKeepAliveInterval(seconds);
}
void NetworkIntake::Listen() {
  impl_->Listen();
}
void NetworkIntake::Bind() {
  impl_->Bind();
}
void NetworkIntake::StartDialing(const DialSettings& settings) {
  impl_->StartDialing(settings);
}
void NetworkIntake::OpenSerialPorts() {
  impl_->OpenSerialPorts();
}
void NetworkIntake::AddSite(const SiteEntry& site) {
  impl_->AddSite(site);
}
void NetworkIntake::RemoveSite(std::int16_t site) noexcept {
  impl_->RemoveSite(site);
}
void NetworkIntake::TakeWaitingDatagrams() noexcept {
  impl_->TakeWaitingDatagrams();
}
void NetworkIntake::RetuneDialing() noexcept {
  impl_->RetuneDialing();
}
void NetworkIntake::StopDialing() noexcept {
  impl_->StopDialing();
}
void NetworkIntake::DisconnectAll() noexcept {
  impl_->DisconnectAll();
}
void NetworkIntake::DisconnectTimerTick(std::int32_t disconnectInterval) noexcept {
  impl_->DisconnectTimerTick(disconnectInterval);
}
void NetworkIntake::ReportHeldSummaries() noexcept {
  impl_->ReportHeldSummaries();
}
void NetworkIntake::Shutdown() noexcept {
  impl_->Shutdown();
}

}  // namespace pbx
