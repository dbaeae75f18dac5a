#include "health/site_health.hpp"

namespace pbx {

SiteHealth& NoSiteHealth() noexcept {
  // Stateless, so one instance serves every part.
  static SiteHealth none;
  return none;
}

}  // namespace pbx
