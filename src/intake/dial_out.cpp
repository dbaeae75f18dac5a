#include "intake/dial_out.hpp"

#include <algorithm>

#include "config/login_script.hpp"
#include "config/site_table.hpp"
#include "core/run_time_error.hpp"

namespace pbx {
namespace {

// Keep-alive on a dial-out link when no keepalive_interval is set.
constexpr std::int32_t kDefaultKeepAliveSeconds = 60;

}  // namespace

DialOut::DialOut(asio::io_context& io, Reporting& reporting, SiteHealth& health,
                 DialHandover& handover, const platform::Clock& clock)
    : io_(io), reporting_(reporting), health_(health), handover_(handover), clock_(clock) {}

std::unique_ptr<DialLink> DialOut::MakeLink(const SiteEntry& site, const DialSettings& settings,
                                            std::int32_t keepAliveSeconds) {
  DialTarget target{site.number, site.address, *site.options.dial};
  if (site.options.login) {
    const auto login = settings.logins.find(*site.options.login);
    if (login == settings.logins.end()) {
      throw SystemError("Site " + site.key + " names the login section [" +
                        std::string(kLoginSectionPrefix) + *site.options.login +
                        "], which is not read");
    }
    target.login = &login->second;
  }
  target.loginTimeout = std::chrono::seconds(settings.loginTimeout);
  target.keepAliveSeconds = keepAliveSeconds > 0 ? keepAliveSeconds : kDefaultKeepAliveSeconds;
  return std::make_unique<DialLink>(io_, std::move(target), reporting_, health_, handover_, clock_);
}

void DialOut::Start(const SiteTable& sites, const DialSettings& settings,
                    std::int32_t keepAliveSeconds) {
  if (started_)
    throw SystemError("The dial-out links are started already");
  for (const SiteEntry& site : sites.entries) {
    if (site.options.dial)
      links_.push_back(MakeLink(site, settings, keepAliveSeconds));
  }
  started_ = true;
  for (const auto& link : links_)
    link->Start();
}

void DialOut::Add(const SiteEntry& site, const DialSettings& settings,
                  std::int32_t keepAliveSeconds) {
  if (!site.options.dial)
    return;
  if (Find(site.number))
    throw SystemError("Site " + site.key + " is dialled already");
  links_.push_back(MakeLink(site, settings, keepAliveSeconds));
  if (started_)
    links_.back()->Start();
}

void DialOut::Remove(std::int16_t index) noexcept {
  const auto found = std::find_if(links_.begin(), links_.end(),
                                  [&](const auto& link) { return link->Target().index == index; });
  if (found == links_.end())
    return;
  // Stopped first: its completions, still queued, find their generation gone.
  (*found)->Stop();
  links_.erase(found);
}

void DialOut::Retune(const DialSettings& settings, std::int32_t keepAliveSeconds) noexcept {
  for (const auto& link : links_) {
    link->Retune(std::chrono::seconds(settings.loginTimeout),
                 keepAliveSeconds > 0 ? keepAliveSeconds : kDefaultKeepAliveSeconds);
  }
}

std::optional<std::uint16_t> DialOut::DialledPort(std::string_view address) const {
  for (const auto& link : links_) {
    // Compares the address as text, and the first link that matches gives the port.
    if (link->Target().ip == address)
      return link->Target().port;
  }
  return std::nullopt;
}

bool DialOut::IsDialled(std::int16_t index) const {
  return Find(index) != nullptr;
}

void DialOut::Lost(std::int16_t index, std::string_view reason) noexcept {
  // A site number without a dial-out link is ignored, so the caller need not ask IsDialled first.
  if (DialLink* link = Find(index))
    link->Lost(reason);
}

void DialOut::ClosedByService() noexcept {
  for (const auto& link : links_)
    link->ClosedByService();
}

void DialOut::Stop() noexcept {
  for (const auto& link : links_)
    link->Stop();
}

// The link stays owned by links_; null means that the site is not a dial-out one.
DialLink* DialOut::Find(std::int16_t index) const noexcept {
  for (const auto& link : links_) {
    if (link->Target().index == index)
      return link.get();
  }
  return nullptr;
}

}  // namespace pbx
