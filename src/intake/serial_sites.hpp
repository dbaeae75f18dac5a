#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "intake/serial_link.hpp"

namespace pbx {

struct SiteEntry;
struct SiteTable;

/// The serial links of every serial site (`serial:PORT`), one SerialLink
/// each. Made before the site table is built; Start takes the sites it holds
/// then.
class SerialSites {
 public:
  SerialSites(asio::io_context& io, Reporting& reporting, SiteHealth& health, SerialEvents& events,
              const platform::Clock& clock);
  SerialSites(const SerialSites&) = delete;
  SerialSites& operator=(const SerialSites&) = delete;

  /// Makes a link for each serial site of `sites` and opens them all, at
  /// once; a port that is missing is tried again (SerialLink), so the start
  /// never fails for one. Never throws but for want of memory.
  void Start(const SiteTable& sites);
  /// Makes the link of `site` when it is a serial site, opened at once once
  /// started (a site added while the service runs). Nothing for any other
  /// site. Throws RunTimeError when the site has a link already.
  void Add(const SiteEntry& site);
  /// Stops the link of `site` (what its port holds is read first) and removes
  /// it; its record and file are the caller's to end. Nothing for a site
  /// without a link. Never throws.
  void Remove(std::int16_t site) noexcept;
  /// Whether `site` has a serial link.
  bool Has(std::int16_t site) const noexcept;
  /// The sites of the links, in the order they were made.
  std::vector<std::int16_t> Sites() const;
  /// Stops every link, for the end of the service. Never throws.
  void Stop() noexcept;

 private:
  asio::io_context& io_;
  Reporting& reporting_;
  SiteHealth& health_;
  SerialEvents& events_;
  const platform::Clock& clock_;
  std::vector<std::unique_ptr<SerialLink>> links_;
  bool started_ = false;
};

}  // namespace pbx
