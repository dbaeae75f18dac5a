#pragma once

#include <string_view>

namespace pbx {

/// The label `infoLabel` of the interactive window: all that a component which
/// only reports needs of what a person sees. The platform's user interface
/// provides it (platform/user_interface.hpp).
class InfoLabel {
 public:
  virtual ~InfoLabel() = default;

  /// Sets the text of `infoLabel`. Shown only while the interactive window is
  /// visible; the label keeps the text until the next call. Never throws.
  virtual void SetInfo(std::string_view text) noexcept = 0;
};

}  // namespace pbx
