#pragma once

#include <cstdint>
#include <memory>

namespace pbx {

/// The generation of a socket element: it moves on whenever the element is
/// closed or takes a new connection. A completion carries the stamp of the
/// generation it was started in and is dropped when the element has moved on
/// since, or is gone.
class Generation {
 public:
  /// What a completion carries.
  class Stamp {
   public:
    /// True while the element is alive and still in the stamped generation.
    bool Current() const {
      const auto counter = counter_.lock();
      return counter && *counter == value_;
    }

   private:
    friend class Generation;
    Stamp(std::weak_ptr<const std::uint64_t> counter, std::uint64_t value)
        : counter_(std::move(counter)), value_(value) {}
    std::weak_ptr<const std::uint64_t> counter_;
    std::uint64_t value_;
  };

  /// The stamp of the present generation.
  Stamp Take() const { return Stamp(counter_, *counter_); }
  /// Moves on: every stamp taken so far is stale.
  void Next() { ++*counter_; }

 private:
  std::shared_ptr<std::uint64_t> counter_ = std::make_shared<std::uint64_t>(0);
};

}  // namespace pbx
