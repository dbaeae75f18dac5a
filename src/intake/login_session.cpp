#include "intake/login_session.hpp"

#include <algorithm>

namespace pbx {

LoginSession::Outcome LoginSession::Begin() {
  Outcome outcome;
  Advance(outcome);
  outcome.done = Done();
  return outcome;
}

LoginSession::Outcome LoginSession::Received(std::string_view bytes) {
  Outcome outcome;
  // Sends not yet made go out first, whether or not Begin came before.
  Advance(outcome);
  while (!Done()) {
    const std::string_view text = script_.steps[next_].text;
    // A match that began in the held bytes ends within the first
    // text.size() - 1 bytes of this read; any other lies wholly in the read.
    std::string joined = held_;
    joined.append(bytes.substr(0, std::min(bytes.size(), text.size() - 1)));
    std::size_t end = std::string_view::npos;
    if (const std::size_t at = joined.find(text); at != std::string::npos) {
      end = at + text.size() - held_.size();
    } else if (const std::size_t in = bytes.find(text); in != std::string_view::npos) {
      end = in + text.size();
    }
    if (end == std::string_view::npos) {
      Hold(bytes, text.size() - 1);
      return outcome;
    }
    held_.clear();
    bytes.remove_prefix(end);
    ++next_;
    Advance(outcome);
  }
  // Also a call once done (which the contract rules out) passes all as data.
  outcome.done = true;
  outcome.data.assign(bytes);
  return outcome;
}

std::string_view LoginSession::Awaiting() const noexcept {
  if (Done())
    return {};
  return script_.steps[next_].shown;
}

void LoginSession::Advance(Outcome& outcome) {
  while (!Done()) {
    const LoginStep& step = script_.steps[next_];
    // An expect of no text is met by nothing at all; the settings refuse one,
    // but it must not stall a link.
    if (step.kind == LoginStep::Kind::kExpect && !step.text.empty())
      return;
    if (step.kind == LoginStep::Kind::kSend)
      outcome.send += step.text;
    ++next_;
  }
}

void LoginSession::Hold(std::string_view bytes, std::size_t open) {
  // Only the last `open` bytes could still begin the text: what is older can
  // never be part of it, so a chatty exchange never grows the memory.
  const std::size_t keep = std::min(open, kHeldBytes);
  if (bytes.size() >= keep) {
    held_.assign(bytes.substr(bytes.size() - keep));
    return;
  }
  const std::size_t fromHeld = std::min(held_.size(), keep - bytes.size());
  held_.erase(0, held_.size() - fromHeld);
  held_.append(bytes);
}

}  // namespace pbx
