#include "platform/posix/systemd_unit.hpp"

#include "core/utf8.hpp"
#include "platform/posix/program_path.hpp"

namespace pbx::platform::posix {
namespace {

bool RefusedBySystemd(char c) {
  // Where char is signed, a byte of 0x80 or more is negative and would count as a control
  // character, refusing every non-ASCII path.
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\';
}

constexpr std::string_view kInstallSwitchOrigin =
    "# Written by the program's --install switch and removed by its --remove switch.\n";

constexpr std::string_view kUnitSection =
    "[Unit]\n"
    "Description=Morvanti TCP Server Service\n";

// Closes [Unit] and opens [Service], so Documentation= has to come before this block and
// ExecStart= after it.
constexpr std::string_view kUnitHead =
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n";

constexpr std::string_view kUnitRestart =
    "ExecReload=/bin/kill -HUP $MAINPID\n"
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "# 78: the settings are wrong; starting again would only fail again.\n"
    "RestartPreventExitStatus=78\n"
    "# Each TCP site holds a connection and a file: room for all 999 sites, and more.\n"
    "LimitNOFILE=8192\n"
    "# The service writes nothing but its data folder and its status file, beside the program.\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n";

// Still inside [Service] until the [Install] header, so service settings must be added above that
// header. AF_UNIX has to stay allowed, because the READY=1 answer travels over such a socket.
constexpr std::string_view kUnitTail =
    "PrivateTmp=yes\n"
    "PrivateDevices=yes\n"
    "NoNewPrivileges=yes\n"
    "ProtectKernelTunables=yes\n"
    "ProtectKernelModules=yes\n"
    "ProtectControlGroups=yes\n"
    "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6\n"
    "RestrictNamespaces=yes\n"
    "LockPersonality=yes\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

}  // namespace

// The path "/opt/my app/50%" becomes "/opt/my app/50%%" with the double quotes as part of the
// word; "/opt/pbx" comes back unchanged.
std::optional<std::string> UnitWord(std::string_view path) {
  if (path.empty() || path.front() != '/' || !IsUtf8(path))
    return std::nullopt;
  std::string word;
  bool quote = false;
  for (const char c : path) {
    if (RefusedBySystemd(c))
      return std::nullopt;
    if (c == ' ')
      quote = true;
    word += c;
    if (c == '%')
      word += '%';
  }
  if (quote)
    return '"' + word + '"';
  return word;
}

std::optional<std::string> UnitFileText(std::string_view program) {
  const std::string folder = FolderOf(std::string(program));
  const auto programWord = UnitWord(program);
  const auto folderWord = UnitWord(folder.empty() ? "/" : folder);
  if (!programWord || !folderWord)
    return std::nullopt;
  std::string text(kInstallSwitchOrigin);
  text.append(kUnitSection);
  text.append(kUnitHead);
  text.append("ExecStart=").append(*programWord).append("\n");
  text.append(kUnitRestart);
  text.append("ReadWritePaths=").append(*folderWord).append("\n");
  text.append(kUnitTail);
  return text;
}

}  // namespace pbx::platform::posix
