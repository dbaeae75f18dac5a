/*
 * Mounts a size-limited tmpfs on construction and detaches it on destruction, if the mount
 * succeeded.
 */
#include "tmpfs_mount.hpp"

#include <sys/mount.h>

#include <cerrno>
#include <string>

namespace pbx::testing {

TmpfsMount::TmpfsMount(const std::filesystem::path& folder, std::size_t bytes) : folder_(folder) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  // errno is saved at once, before another call can overwrite it.
  if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0)
    error_ = errno;
}

TmpfsMount::~TmpfsMount() {
  if (Mounted())
    ::umount2(folder_.c_str(), MNT_DETACH);
}

}  // namespace pbx::testing
