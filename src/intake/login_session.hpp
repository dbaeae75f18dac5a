#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "config/login_script.hpp"

namespace pbx {

/// One run of a login script over a new link: which bytes to send, and when
/// the exchange's bytes are data. Pure: the caller does the sending, the
/// reading and the time-out. An expect is met by its text anywhere in what
/// has come since the last step, however the exchange splits it into reads;
/// the bytes up to and including the text are login, not data, and what
/// follows it in the same read counts towards the next expect. While an
/// expect waits, only the last bytes of what came that could still be the
/// start of its text are kept (one fewer than the text has, never more than
/// kHeldBytes), so that a chatty exchange cannot grow the memory; an expect
/// of a text longer than kHeldBytes is met only when no more than kHeldBytes
/// of it came before the read that ends it. Texts are bytes: NULs
/// and any other byte match as themselves. An expect of no text is met at
/// once. Sends that follow one another go out together, in order.
class LoginSession {
 public:
  static constexpr std::size_t kHeldBytes = 64 * 1024;

  /// `script` outlives the session.
  explicit LoginSession(const LoginScript& script) noexcept : script_(script) {}

  /// What the exchange's bytes lead to.
  struct Outcome {
    /// Bytes to send now, in order; empty for none.
    std::string send;
    /// The last step is done: the link carries data from here on.
    bool done = false;
    /// Once done: the bytes that came after the last expect's text, in the
    /// same read, which are data.
    std::string data;
  };

  /// The start of the login: the sends before the first expect. `done` at
  /// once for a script of sends only (or none).
  Outcome Begin();
  /// The bytes just read from the exchange: any number of steps may be met
  /// in one read, and `send` then holds the sends of all of them, in order.
  /// Not to be called once done (if it is, all of `bytes` is data).
  Outcome Received(std::string_view bytes);

  bool Done() const noexcept { return next_ >= script_.steps.size(); }
  /// The index of the step the session waits at; the step count once done.
  std::size_t NextStep() const noexcept { return next_; }
  /// How many bytes of what came the waiting expect still holds, because a
  /// later read could complete them into its text: at most kHeldBytes.
  std::size_t Held() const noexcept { return held_.size(); }
  /// The step the session waits at, as a person may see it ("expect:Login:"),
  /// for the report of a time-out; empty once done.
  std::string_view Awaiting() const noexcept;

 private:
  // Runs the steps from next_ on while they can run without more bytes.
  void Advance(Outcome& outcome);
  // Keeps the last `open` bytes of what came, the held ones before `bytes`.
  void Hold(std::string_view bytes, std::size_t open);

  const LoginScript& script_;
  std::size_t next_ = 0;
  std::string held_;
};

}  // namespace pbx
