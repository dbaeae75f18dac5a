#pragma once

#include <cstddef>
#include <filesystem>

namespace pbx::testing {

/// A tmpfs of a fixed size mounted on a folder for the life of the object: a
/// disk that fills up. Mounting needs root (CAP_SYS_ADMIN); when it is refused
/// the object only says why.
class TmpfsMount {
 public:
  TmpfsMount(const std::filesystem::path& folder, std::size_t bytes);
  /// Unmounts lazily, so that a process still inside cannot keep it.
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool Mounted() const { return error_ == 0; }
  /// The errno of the refused mount; 0 when mounted.
  int Error() const { return error_; }

 private:
  std::filesystem::path folder_;
  int error_ = 0;
};

}  // namespace pbx::testing
