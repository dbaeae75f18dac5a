#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

#include "intake/listener.hpp"
#include "intake/site_socket.hpp"

namespace pbx {

class SocketEvents;

/// The socket array `sockets`: the listener as element 0, which exists from
/// the start, and the site sockets 1 to 999, each made by CreateElement.
class SocketArray {
 public:
  static constexpr std::int16_t kLastElement = 999;

  SocketArray(asio::io_context& io, SocketEvents& events);
  SocketArray(const SocketArray&) = delete;
  SocketArray& operator=(const SocketArray&) = delete;

  Listener& ListenerElement() { return listener_; }

  /// Creates element `index`, a closed site socket. Throws RunTimeError for 0
  /// (the listener), a negative index, one above 999, or an element that exists
  /// already; nothing changes then.
  void CreateElement(std::int16_t index);

  /// Closes element `index` (no event is raised, nothing pending for it reaches
  /// a handler) and removes it, so that CreateElement can make it anew. Does
  /// nothing when it does not exist. Throws RunTimeError for 0 (the listener),
  /// a negative index or one above 999. The caller reads what the connection
  /// holds first.
  void RemoveElement(std::int16_t index);

  /// Whether site socket `index` exists (false for 0 and outside 1 to 999).
  bool HasElement(std::int16_t index) const noexcept {
    return index > 0 && index <= kLastElement && elements_[static_cast<std::size_t>(index)];
  }

  /// Sets the `Tag` of element `index` (0 is the listener). Throws RunTimeError
  /// when no such element exists.
  void SetTag(std::int16_t index, std::string_view tag);

  /// The site socket `index`. Throws RunTimeError for 0, which is the listener
  /// and never takes a site's connection, and for an element that does not
  /// exist.
  SiteSocket& SiteElement(std::int16_t index);

  /// Calls `visit` with each site socket, in index order.
  template <class Visit>
  void ForEachSiteSocket(Visit&& visit) {
    for (auto& element : elements_) {
      if (element)
        visit(*element);
    }
  }

 private:
  asio::io_context& io_;
  SocketEvents& events_;
  Listener listener_;
  // Slot 0 stays empty: element 0 is the listener.
  std::array<std::unique_ptr<SiteSocket>, kLastElement + 1> elements_{};
};

}  // namespace pbx
