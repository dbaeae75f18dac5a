#include "intake/serial_link.hpp"

#include <chrono>

#include <asio/error.hpp>

#include "core/error_text.hpp"
#include "core/reporting.hpp"
#include "core/run_time_error.hpp"
#include "health/site_health.hpp"
#include "platform/clock.hpp"
#include "platform/serial_port.hpp"

namespace pbx {
namespace {

using Base = asio::serial_port_base;

std::string Seconds(RedialPolicy::Duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

Base::parity::type ParityOf(Parity parity) {
  switch (parity) {
    case Parity::kEven:
      return Base::parity::even;
    case Parity::kOdd:
      return Base::parity::odd;
    case Parity::kNone:
      break;
  }
  return Base::parity::none;
}

Base::flow_control::type FlowOf(FlowControl flow) {
  switch (flow) {
    case FlowControl::kXonXoff:
      return Base::flow_control::software;
    case FlowControl::kRtsCts:
      return Base::flow_control::hardware;
    case FlowControl::kNone:
      break;
  }
  return Base::flow_control::none;
}

// Sets `wanted` on `port` and reads it back: a driver may take a setting
// without a word and keep another. Throws SystemError naming the setting as
// the site's options write it.
template <typename Option>
void Apply(asio::serial_port& port, const Option& wanted, const std::string& setting,
           const std::string& name) {
  std::error_code ec;
  port.set_option(wanted, ec);
  if (ec)
    throw SystemError(name + " cannot take " + setting + ": " + ErrorText(ec));
  Option actual;
  port.get_option(actual, ec);
  if (ec)
    throw SystemError(name + " cannot read back " + setting + ": " + ErrorText(ec));
  if (actual.value() != wanted.value())
    throw SystemError(name + " cannot take " + setting + ": it keeps another setting");
}

}  // namespace

SerialLink::SerialLink(asio::io_context& io, SerialTarget target, Reporting& reporting,
                       SiteHealth& health, SerialEvents& events, const platform::Clock& clock)
    : target_(std::move(target)),
      reporting_(reporting),
      health_(health),
      events_(events),
      clock_(clock),
      port_(io),
      timer_(io) {}

std::string SerialLink::Name() const {
  return "Serial port " + target_.port + " of site " + std::to_string(target_.site);
}

// Not at once: the health watch takes the site's row after the start or the
// reload has made the link.
void SerialLink::Start() noexcept {
  WaitThenAttempt();
}

void SerialLink::Stop() noexcept {
  stopped_ = true;
  if (port_.is_open()) {
    // What the system took off the line is the exchange's data like the rest.
    for (std::size_t taken = 0; taken < 4 * readBuffer_.size();) {
      std::error_code ec;
      const std::size_t size = platform::ReadWaiting(port_, readBuffer_, ec);
      if (ec || size == 0)
        break;
      chunk_.assign(readBuffer_.data(), size);
      events_.SerialChunk(target_.site, chunk_);
      taken += size;
    }
  }
  Close();
}

void SerialLink::Close() noexcept {
  generation_.Next();
  try {
    timer_.cancel();
  } catch (const std::exception&) {
    // A stale wait drops itself (Generation).
  }
  std::error_code ignored;
  if (port_.is_open())
    port_.close(ignored);
}

void SerialLink::Open() {
  std::error_code ec;
  port_.open(target_.port, ec);
  if (ec)
    throw SystemError(Name() + " cannot be opened: " + ErrorText(ec));
  ec = platform::TakeExclusively(port_);
  if (ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again)
    throw SystemError(Name() + " is held by another program");
  if (ec)
    throw SystemError(Name() + " cannot be held alone: " + ErrorText(ec));
  const SerialLine& line = target_.line;
  Apply(port_, Base::baud_rate(line.baud), "baud=" + std::to_string(line.baud), Name());
  Apply(port_, Base::character_size(line.dataBits), "data_bits=" + std::to_string(line.dataBits),
        Name());
  Apply(port_, Base::parity(ParityOf(line.parity)),
        "parity=" + std::string(ParityName(line.parity)), Name());
  Apply(port_, Base::stop_bits(line.stopBits == 2 ? Base::stop_bits::two : Base::stop_bits::one),
        "stop_bits=" + std::to_string(line.stopBits), Name());
  Apply(port_, Base::flow_control(FlowOf(line.flow)), "flow=" + std::string(FlowName(line.flow)),
        Name());
}

void SerialLink::Attempt() noexcept {
  if (stopped_)
    return;
  Close();
  const auto now = clock_.SteadyNow();
  policy_.Attempting(now);
  try {
    Open();
  } catch (const std::exception& failure) {
    Close();
    if (policy_.AttemptFailed(clock_.SteadyNow())) {
      Log(kTypeWarning, EventKind::kSerialPortDown,
          DescriptionOf(failure) + "; it is tried again, after " + Seconds(policy_.NextDelay()) +
              " and then at most every " + Seconds(RedialPolicy::kLongestDelay));
    }
    return WaitThenAttempt();
  }
  const auto outage = policy_.Up(clock_.SteadyNow());
  if (outage) {
    Log(kTypeInformation, EventKind::kSerialPortBack,
        Name() + " is back after " + Seconds(outage->down) + " (" +
            std::to_string(outage->attempts) + " attempts): " + LineText(target_.line));
  } else if (!everOpen_) {
    Log(kTypeInformation, EventKind::kSerialPortOpen, Name() + " open: " + LineText(target_.line));
  }
  everOpen_ = true;
  health_.Connected(target_.site, target_.port);
  Read();
}

void SerialLink::Read() noexcept {
  try {
    port_.async_read_some(
        asio::buffer(readBuffer_),
        [this, stamp = generation_.Take()](const std::error_code& result, std::size_t size) {
          if (!stamp.Current())
            return;
          // The bytes of a read that also failed are data all the same.
          if (size > 0) {
            chunk_.assign(readBuffer_.data(), size);
            events_.SerialChunk(target_.site, chunk_);
          }
          if (result == asio::error::eof)
            return Lost("the device hung up");
          if (result)
            return Lost(ErrorText(result));
          Read();
        });
  } catch (const std::exception& failure) {
    Lost(DescriptionOf(failure));
  }
}

void SerialLink::Lost(std::string_view reason) noexcept {
  Close();
  health_.ConnectionLost(target_.site, ConnectionEnd::kReset);
  events_.SerialLost(target_.site);
  if (policy_.Lost(clock_.SteadyNow())) {
    Log(kTypeWarning, EventKind::kSerialPortDown,
        Name() + " went away: " + std::string(reason) + "; it is opened again once it is back");
  }
  WaitThenAttempt();
}

void SerialLink::WaitThenAttempt() noexcept {
  try {
    timer_.expires_after(policy_.NextDelay());
    timer_.async_wait([this, stamp = generation_.Take()](const std::error_code& result) {
      if (stamp.Current() && !result)
        Attempt();
    });
  } catch (const std::exception&) {
    // No wait could be armed (no memory): the port stays closed until the
    // site is added again or the service restarts.
  }
}

void SerialLink::Log(std::int32_t type, EventKind kind, const std::string& text) noexcept {
  try {
    reporting_.LogEvent(type, kind, {text}, target_.site);
  } catch (const std::exception&) {
    // The link goes on whatever happens to one entry.
  }
}

}  // namespace pbx
