#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "intake/dial_link.hpp"

namespace pbx {

namespace platform {
class Clock;
}
struct DialSettings;
struct SiteEntry;
struct SiteTable;

/// The dial-out links of every site with a `dial` port, one DialLink each.
/// Made before the site table is built; Start takes the sites it holds then.
/// The links measure their back-offs and outages on `clock`'s steady time.
class DialOut {
 public:
  DialOut(asio::io_context& io, Reporting& reporting, SiteHealth& health, DialHandover& handover,
          const platform::Clock& clock);
  DialOut(const DialOut&) = delete;
  DialOut& operator=(const DialOut&) = delete;

  /// Makes a link for each dial-out site of `sites` and starts them all, at
  /// once. `settings` (the login steps) outlives the links. `keepAliveSeconds`
  /// is `keepalive_interval`: 0 or less gives dial-out links a minute, since
  /// keep-alive is always on for them. Throws RunTimeError when started twice
  /// or when a site names a login that `settings` does not hold.
  void Start(const SiteTable& sites, const DialSettings& settings, std::int32_t keepAliveSeconds);

  /// Makes and starts the link of the dial-out site `site`, once started (a
  /// site that is added while the service runs). Nothing for a site without
  /// `dial`. Throws RunTimeError when the site names a login that `settings`
  /// does not hold, or when it has a link already.
  void Add(const SiteEntry& site, const DialSettings& settings, std::int32_t keepAliveSeconds);
  /// Stops the link of site socket `index` and removes it; the connection it
  /// handed over, if any, is the site socket's to close. Nothing when the site
  /// is not dialled. Never throws.
  void Remove(std::int16_t index) noexcept;
  /// `settings`' login timeout and `keepAliveSeconds` for every link, from its
  /// next attempt on. Never throws.
  void Retune(const DialSettings& settings, std::int32_t keepAliveSeconds) noexcept;

  /// The port that `address` is dialled at, when it is a dial-out site's.
  std::optional<std::uint16_t> DialledPort(std::string_view address) const;
  /// Whether site socket `index` belongs to a dial-out site.
  bool IsDialled(std::int16_t index) const;

  /// The handed-over link of site socket `index` ended for `reason`.
  void Lost(std::int16_t index, std::string_view reason) noexcept;
  /// The service closed every site connection: links that were up dial again
  /// at once.
  void ClosedByService() noexcept;
  /// Cancels every attempt and wait; no link comes up after. Never throws.
  void Stop() noexcept;

 private:
  DialLink* Find(std::int16_t index) const noexcept;
  std::unique_ptr<DialLink> MakeLink(const SiteEntry& site, const DialSettings& settings,
                                     std::int32_t keepAliveSeconds);

  asio::io_context& io_;
  Reporting& reporting_;
  SiteHealth& health_;
  DialHandover& handover_;
  const platform::Clock& clock_;
  std::vector<std::unique_ptr<DialLink>> links_;
  bool started_ = false;
};

}  // namespace pbx
