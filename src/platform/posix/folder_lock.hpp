#pragma once

#include <string>

#include "platform/posix/owned_fd.hpp"

namespace pbx::platform::posix {

/// An exclusive advisory lock (flock) on a folder itself, held until this object
/// goes. The lock lives on the open folder, so nothing is created in it and
/// nothing is left behind when the process dies: the kernel drops the lock with
/// the descriptor.
class FolderLock {
 public:
  FolderLock() = default;

  /// Takes the lock on `folder` (or on a file: a settings file stands for
  /// its instance) unless somebody else holds it. True when this
  /// object holds it afterwards (also when it already did); false when another
  /// holder has it. Throws RunTimeError when the folder cannot be opened or
  /// locked for another reason; the object stays usable.
  bool TryLock(const std::string& folder);

  /// Whether this object holds a lock.
  bool Held() const { return fd_.Valid(); }

 private:
  OwnedFd fd_;
};

}  // namespace pbx::platform::posix
