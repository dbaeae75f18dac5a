#include "platform/account_view.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace pbx::platform {
namespace {

// The permission bits of `status` that apply to the account.
mode_t Granted(const struct stat& status, uid_t user, const std::vector<gid_t>& groups) {
  if (status.st_uid == user)
    return (status.st_mode >> 6) & 7;
  if (std::find(groups.begin(), groups.end(), status.st_gid) != groups.end())
    return (status.st_mode >> 3) & 7;
  return status.st_mode & 7;
}

std::string ModeText(const struct stat& status) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(status.st_mode & 07777));
  return text;
}

std::string OwnerText(const struct stat& status) {
  const passwd* owner = ::getpwuid(status.st_uid);
  const group* owners = ::getgrgid(status.st_gid);
  return (owner ? std::string(owner->pw_name) : std::to_string(status.st_uid)) + ":" +
         (owners ? std::string(owners->gr_name) : std::to_string(status.st_gid));
}

class PosixAccountView final : public AccountView {
 public:
  PosixAccountView(std::string name, uid_t user, std::vector<gid_t> groups)
      : name_(std::move(name)), user_(user), groups_(std::move(groups)) {}

  const std::string& Name() const override { return name_; }

  std::string CannotRead(const std::string& path) const override {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0)
      return {};
    if (auto folder = CannotSearchTo(path); !folder.empty())
      return folder;
    if ((Granted(status, user_, groups_) & 4) == 0)
      return Denied(path, status, "read");
    return {};
  }

  std::string CannotWriteIn(const std::string& folder) const override {
    // A folder that does not exist yet is made in the nearest one that does.
    std::string existing = folder;
    struct stat status {};
    while (::stat(existing.c_str(), &status) != 0) {
      const std::size_t slash = existing.find_last_of('/', existing.size() - 2);
      if (slash == std::string::npos)
        return {};
      existing = slash == 0 ? "/" : existing.substr(0, slash);
    }
    if (!S_ISDIR(status.st_mode))
      return {};  // the start's own failure, which the check reports
    if (auto above = CannotSearchTo(existing); !above.empty())
      return above;
    if ((Granted(status, user_, groups_) & 3) != 3)
      return Denied(existing, status, "write in");
    return {};
  }

 private:
  // Why the account may not pass a folder above `path`; empty when it may.
  std::string CannotSearchTo(const std::string& path) const {
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      const std::string folder = path.substr(0, slash);
      struct stat status {};
      if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode))
        return {};
      if ((Granted(status, user_, groups_) & 1) == 0)
        return Denied(folder, status, "pass through");
    }
    return {};
  }

  std::string Denied(const std::string& path, const struct stat& status,
                     std::string_view what) const {
    return "the service's account " + name_ + " cannot " + std::string(what) + " " + path + " (" +
           OwnerText(status) + ", mode " + ModeText(status) + ")";
  }

  std::string name_;
  uid_t user_;
  std::vector<gid_t> groups_;
};

}  // namespace

std::unique_ptr<AccountView> ServiceAccountView(std::string_view name) {
  if (::geteuid() != 0)
    return nullptr;
  const std::string account(name);
  const passwd* entry = ::getpwnam(account.c_str());
  if (entry == nullptr || entry->pw_uid == 0)
    return nullptr;
  const uid_t user = entry->pw_uid;
  const gid_t primary = entry->pw_gid;
  int count = 32;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  if (::getgrouplist(account.c_str(), primary, groups.data(), &count) < 0) {
    groups.resize(static_cast<std::size_t>(count));
    if (::getgrouplist(account.c_str(), primary, groups.data(), &count) < 0)
      count = 0;
  }
  groups.resize(static_cast<std::size_t>(count));
  if (groups.empty())
    groups.push_back(primary);
  return std::make_unique<PosixAccountView>(account, user, std::move(groups));
}

}  // namespace pbx::platform
