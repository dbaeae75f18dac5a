#include "capture/site_framing.hpp"

#include "config/site_table.hpp"

namespace pbx {

void SiteFramingTable::Configure(const SiteTable& sites, const SiteFraming& global) {
  sites_ = {};
  held_ = 0;
  std::array<bool, kLastIndex + 1> taken{};
  for (const SiteEntry& entry : sites.entries) {
    if (!InRange(entry.number) || taken[Index(entry.number)])
      continue;
    taken[Index(entry.number)] = true;
    sites_[Index(entry.number)].framing = entry.options.FramingWithin(global);
  }
  // A datagram from a TCP site's address, or a number the table holds twice,
  // finds the first entry's framing; a site in no entry keeps the global one.
  for (std::size_t n = 0; n < sites_.size(); ++n) {
    if (!taken[n])
      sites_[n].framing = global;
  }
}

void SiteFramingTable::Retune(std::int32_t site, const SiteFraming& framing) noexcept {
  if (!InRange(site))
    return;
  Site& entry = sites_[Index(site)];
  if (entry.framing.framing != framing.framing) {
    entry.scanner = LineScanner{};
    entry.crSince = {};
  }
  entry.framing = framing;
}

SiteFraming SiteFramingTable::Of(std::int32_t site) const noexcept {
  return InRange(site) ? sites_[Index(site)].framing : SiteFraming{};
}

bool SiteFramingTable::MidRecord(std::int32_t site) const noexcept {
  if (!InRange(site) || sites_[Index(site)].framing.framing != Framing::kLine)
    return false;
  const Site& entry = sites_[Index(site)];
  if (entry.fileEnd)
    return *entry.fileEnd;
  return !entry.scanner.AtRecordEnd() && !CrWaited(entry);
}

LineScanEnds SiteFramingTable::Scan(std::int32_t site, std::string_view chunk, bool lowercase,
                                    std::string& out) {
  Site& entry = sites_[Index(site)];
  const std::size_t before = out.size();
  const LineScanEnds ends = entry.scanner.Scan(chunk, lowercase, out);
  // A chunk of NULs alone adds nothing after the CR: its wait goes on.
  if (out.size() > before && entry.scanner.AfterCr())
    entry.crSince = std::chrono::steady_clock::now();
  return ends;
}

bool SiteFramingTable::CrWaited(const Site& entry) const noexcept {
  return entry.scanner.AfterCr() && std::chrono::steady_clock::now() - entry.crSince >= crWait_;
}

void SiteFramingTable::Hold(std::int32_t site) noexcept {
  // A site already held returns here, so its wait is not restarted and `held_` counts it once.
  if (!InRange(site) || sites_[Index(site)].held)
    return;
  Site& entry = sites_[Index(site)];
  entry.held = true;
  entry.heldSince = std::chrono::steady_clock::now();
  entry.heldBytes = 0;
  ++held_;
}

bool SiteFramingTable::Held(std::int32_t site) const noexcept {
  return InRange(site) && sites_[Index(site)].held;
}

void SiteFramingTable::Waited(std::int32_t site, std::size_t bytes) noexcept {
  if (Held(site))
    sites_[Index(site)].heldBytes += bytes;
}

bool SiteFramingTable::Overdue(std::int32_t site) const noexcept {
  if (!Held(site))
    return false;
  const Site& entry = sites_[Index(site)];
  if (entry.fileEnd)
    return false;
  return entry.heldBytes >= waitBytes_ ||
         std::chrono::steady_clock::now() - entry.heldSince >= wait_ || CrWaited(entry);
}

void SiteFramingTable::Released(std::int32_t site) noexcept {
  // Without this check a second release would wrap the unsigned `held_` below zero, and AnyHeld
  // would stay true.
  if (!Held(site))
    return;
  sites_[Index(site)].held = false;
  --held_;
}

void SiteFramingTable::FileEnded(std::int32_t site) noexcept {
  // An LF after the closed file's last CR must not begin the next file.
  if (InRange(site))
    sites_[Index(site)].scanner.EndAtCr();
}

bool SiteFramingTable::EndStream(std::int32_t site) noexcept {
  return InRange(site) && sites_[Index(site)].framing.framing == Framing::kLine &&
         sites_[Index(site)].scanner.EndStream();
}

}  // namespace pbx
