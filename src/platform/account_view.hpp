#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace pbx::platform {

/// How the service's own account finds the files it uses, for a check that
/// the administrator runs on the service's behalf: a file root reads may be
/// closed to the account the service runs as.
class AccountView {
 public:
  virtual ~AccountView() = default;

  /// The account's name.
  virtual const std::string& Name() const = 0;
  /// Why the account could not read the file `path` (a folder on its way it
  /// may not search, a mode that shuts it out), in words; empty when it can or
  /// when the file does not exist. Never throws but std::bad_alloc.
  virtual std::string CannotRead(const std::string& path) const = 0;
  /// Why the account could not make and write files in `folder`, or make
  /// `folder` itself when it does not exist yet; empty when it can. Never
  /// throws but std::bad_alloc.
  virtual std::string CannotWriteIn(const std::string& folder) const = 0;
};

/// The view of the account `name` when this process is the administrator's
/// (root) and the account exists; nothing otherwise, where a run judges files
/// as itself (and always on Windows, whose service account is set per
/// service). Never throws but std::bad_alloc.
std::unique_ptr<AccountView> ServiceAccountView(std::string_view name);

}  // namespace pbx::platform
