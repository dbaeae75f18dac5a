#include "intake/login_session.hpp"

namespace pbx {

LoginSession::Outcome LoginSession::Begin() {
  Outcome outcome;
  Advance(outcome);
  return outcome;
}

LoginSession::Outcome LoginSession::Received(std::string_view bytes) {
  Outcome outcome;
  held_.append(bytes);
  Advance(outcome);
  return outcome;
}

std::string_view LoginSession::Awaiting() const noexcept {
  return Done() ? std::string_view() : std::string_view(script_.steps[next_].shown);
}

void LoginSession::Advance(Outcome& outcome) {
  while (!Done()) {
    const LoginStep& step = script_.steps[next_];
    if (step.kind == LoginStep::Kind::kSend) {
      outcome.send += step.text;
      ++next_;
      continue;
    }
    const auto at = held_.find(step.text);
    if (at == std::string::npos) {
      if (held_.size() > kHeldBytes)
        held_.erase(0, held_.size() - step.text.size());
      return;
    }
    held_.erase(0, at + step.text.size());
    ++next_;
  }
  outcome.done = true;
  outcome.data = std::move(held_);
  held_.clear();
}

}  // namespace pbx
