#include "intake/dial_link.hpp"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/write.hpp>

#include "core/error_text.hpp"
#include "core/reporting.hpp"
#include "core/text.hpp"
#include "health/site_health.hpp"
#include "platform/clock.hpp"
#include "platform/socket_options.hpp"

namespace pbx {
namespace {

// Whole seconds only, the rest cut off: 2500 ms gives "2 s".
std::string Seconds(RedialPolicy::Duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count()) + " s";
}

// A wait whose completion is stale drops itself (Generation), so a cancel that
// fails changes nothing.
void Cancel(asio::steady_timer& timer) noexcept {
  try {
    timer.cancel();
  } catch (const std::exception&) {
  }
}

// Keeps the fraction, unlike Seconds: 1500 ms gives 1.5.
double SecondsOf(RedialPolicy::Duration span) {
  return std::chrono::duration<double>(span).count();
}

}  // namespace

DialLink::DialLink(asio::io_context& io, DialTarget target, Reporting& reporting,
                   SiteHealth& health, DialHandover& handover, const platform::Clock& clock)
    : target_(std::move(target)),
      reporting_(reporting),
      health_(health),
      handover_(handover),
      clock_(clock),
      socket_(io),
      timer_(io) {}

void DialLink::Start() noexcept {
  Attempt();
}

void DialLink::Lost(std::string_view reason) noexcept {
  if (state_ != State::kUp)
    return;
  if (policy_.Lost(clock_.SteadyNow())) {
    Log(kTypeWarning, EventKind::kDialLinkLost,
        "Link to site " + std::to_string(target_.index) + " at " + Peer() +
            " lost: " + std::string(reason));
  }
  health_.DialFailed(target_.index, reason, SecondsOf(policy_.NextDelay()));
  WaitThenAttempt();
}

void DialLink::ClosedByService() noexcept {
  // kIdle is accepted because WaitThenAttempt falls back to it when no timer could be armed; this
  // call is then what gets the link going again. An attempt or wait under way is left alone.
  if (state_ != State::kUp && state_ != State::kIdle)
    return;
  policy_.ClosedByService();
  // Even an immediate redial goes through the timer, so Attempt runs from the loop and not inside
  // the caller.
  WaitThenAttempt();
}

void DialLink::Stop() noexcept {
  // After a handover socket_ no longer holds the connection, so this does not close a link that is
  // up; its new owner has to.
  Abandon();
  state_ = State::kStopped;
}

void DialLink::Abandon() noexcept {
  // Cancelling and closing still let the pending completions run, with an error code. The new
  // generation makes them return before they touch the state of a later attempt.
  generation_.Next();
  Cancel(timer_);
  std::error_code ignored;
  if (socket_.is_open())
    socket_.close(ignored);
  session_.reset();
}

void DialLink::Attempt() noexcept {
  if (state_ == State::kStopped)
    return;
  Abandon();
  state_ = State::kConnecting;
  policy_.Attempting(clock_.SteadyNow());
  health_.DialAttempt(target_.index);
  std::error_code ec;
  const auto address = asio::ip::make_address_v4(target_.ip, ec);
  if (ec)
    return Failed("Can't connect to", ErrorText(ec));
  try {
    socket_.async_connect({address, target_.port},
                          [this, stamp = generation_.Take()](const std::error_code& result) {
                            if (!stamp.Current())
                              return;
                            if (result)
                              return Failed("Can't connect to", ErrorText(result));
                            Connected();
                          });
    timer_.expires_after(kConnectTimeout);
    timer_.async_wait([this, stamp = generation_.Take()](const std::error_code& result) {
      if (stamp.Current() && !result)
        Failed("Can't connect to", "no answer within " + Seconds(kConnectTimeout));
    });
  } catch (const std::exception& failure) {
    Failed("Can't connect to", DescriptionOf(failure));
  }
}

void DialLink::Connected() noexcept {
  Cancel(timer_);
  // A link the exchange lost without a word (a reboot, a cut cable) would
  // otherwise look up until the periodic disconnect.
  platform::EnableKeepAlive(socket_, target_.keepAliveSeconds);
  // Without login steps the link goes from kConnecting straight to kUp, with an empty first chunk.
  if (!target_.login)
    return HandOver({});
  state_ = State::kLoggingIn;
  session_.emplace(*target_.login);
  LoginSession::Outcome outcome = session_->Begin();
  if (!outcome.send.empty())
    SendLogin(std::move(outcome.send));
  if (outcome.done)
    return HandOver(std::move(outcome.data));
  awaitedStep_ = session_->NextStep();
  ArmLoginTimer();
  ReadLogin();
}

void DialLink::SendLogin(std::string bytes) noexcept {
  // The sends are a few bytes: the system takes them at once, and a failure
  // shows itself in the reads that follow as well.
  auto buffer = std::make_shared<std::string>(std::move(bytes));
  try {
    asio::async_write(
        socket_, asio::buffer(*buffer),
        [this, buffer, stamp = generation_.Take()](const std::error_code& result, std::size_t) {
          if (stamp.Current() && result && state_ == State::kLoggingIn)
            Failed("Login failed to", ErrorText(result));
        });
  } catch (const std::exception& failure) {
    Failed("Login failed to", DescriptionOf(failure));
  }
}

// Starts a single read into readBuffer_. LoginRead asks for the next one only after the session
// has taken these bytes, since the next read overwrites them.
void DialLink::ReadLogin() noexcept {
  try {
    socket_.async_read_some(
        asio::buffer(readBuffer_),
        [this, stamp = generation_.Take()](const std::error_code& result, std::size_t size) {
          if (!stamp.Current())
            return;
          if (result == asio::error::eof)
            return Failed("Login failed to", "the exchange closed the connection");
          if (result)
            return Failed("Login failed to", ErrorText(result));
          LoginRead(size);
        });
  } catch (const std::exception& failure) {
    Failed("Login failed to", DescriptionOf(failure));
  }
}

void DialLink::LoginRead(std::size_t size) noexcept {
  LoginSession::Outcome outcome;
  try {
    outcome = session_->Received(std::string_view(readBuffer_.data(), size));
  } catch (const std::exception& failure) {
    return Failed("Login failed to", DescriptionOf(failure));
  }
  if (!outcome.send.empty())
    SendLogin(std::move(outcome.send));
  if (outcome.done)
    return HandOver(std::move(outcome.data));
  // The time limit belongs to the step, not to the read. With a limit of 10 s, bytes that arrive
  // after 8 s without completing the step leave 2 s; only a new step gets the full 10 s.
  if (session_->NextStep() != awaitedStep_) {
    awaitedStep_ = session_->NextStep();
    ArmLoginTimer();
  }
  ReadLogin();
}

void DialLink::ArmLoginTimer() noexcept {
  try {
    timer_.expires_after(target_.loginTimeout);
    timer_.async_wait([this, stamp = generation_.Take()](const std::error_code& result) {
      if (stamp.Current() && !result) {
        // The awaited text is copied into the message before Failed runs, because Failed resets
        // the session.
        Failed("Login failed to", "no \"" + std::string(session_->Awaiting()) + "\" within " +
                                      Seconds(target_.loginTimeout));
      }
    });
  } catch (const std::exception& failure) {
    Failed("Login failed to", DescriptionOf(failure));
  }
}

void DialLink::HandOver(std::string data) noexcept {
  Cancel(timer_);
  session_.reset();
  state_ = State::kUp;
  std::string text = "Connected to site " + std::to_string(target_.index) + " at " + Peer();
  if (const auto outage = policy_.Up(clock_.SteadyNow())) {
    text += " again, after " + SpanText(SecondsOf(outage->down)) + " down and " +
            std::to_string(outage->attempts) + (outage->attempts == 1 ? " attempt" : " attempts");
  }
  Log(kTypeInformation, EventKind::kDialLinkUp, text);
  health_.Connected(target_.index, Peer());
  // Completions of the socket's own were bound to this generation.
  generation_.Next();
  handover_.LinkUp(target_.index, std::move(socket_), target_.ip, target_.port, data);
}

void DialLink::Failed(std::string_view what, std::string_view reason) noexcept {
  if (state_ == State::kStopped)
    return;
  Abandon();
  if (policy_.AttemptFailed(clock_.SteadyNow())) {
    Log(kTypeWarning, EventKind::kDialAttemptFailed,
        std::string(what) + " site " + std::to_string(target_.index) + " at " + Peer() + ": " +
            std::string(reason));
  }
  health_.DialFailed(target_.index, reason, SecondsOf(policy_.NextDelay()));
  WaitThenAttempt();
}

void DialLink::WaitThenAttempt() noexcept {
  state_ = State::kWaiting;
  try {
    // Abandon makes this wait stale as well, so a Stop during the back-off leaves no attempt
    // behind.
    timer_.expires_after(policy_.NextDelay());
    timer_.async_wait([this, stamp = generation_.Take()](const std::error_code& result) {
      if (stamp.Current() && !result)
        Attempt();
    });
  } catch (const std::exception&) {
    // No wait could be armed (no memory): the link stays down until the
    // periodic disconnect tries it again.
    state_ = State::kIdle;
  }
}

void DialLink::Log(std::int32_t type, EventKind kind, const std::string& text) noexcept {
  try {
    reporting_.LogEvent(type, kind, {text}, target_.index);
  } catch (const std::exception&) {
    // The link goes on whatever happens to one entry.
  }
}

std::string DialLink::Peer() const {
  return target_.ip + ":" + std::to_string(target_.port);
}

}  // namespace pbx
