#include "platform/posix/systemd_unit.hpp"

#include "platform/posix/program_path.hpp"

namespace pbx::platform::posix {
namespace {

// The length of the UTF-8 sequence that starts with `lead`, 0 when it cannot.
std::size_t SequenceLength(unsigned char lead) {
  if (lead < 0x80)
    return 1;
  if (lead >= 0xC2 && lead <= 0xDF)
    return 2;
  if (lead >= 0xE0 && lead <= 0xEF)
    return 3;
  if (lead >= 0xF0 && lead <= 0xF4)
    return 4;
  return 0;
}

bool IsUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const std::size_t length = SequenceLength(lead);
    if (length == 0 || i + length > text.size())
      return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
        return false;
    }
    const auto second = static_cast<unsigned char>(length > 1 ? text[i + 1] : 0);
    // Overlong three- and four-byte forms, surrogates and code points past U+10FFFF.
    if ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F) ||
        (lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F)) {
      return false;
    }
    i += length;
  }
  return true;
}

bool RefusedBySystemd(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\';
}

constexpr std::string_view kInstallSwitchOrigin =
    "# Written by the program's --install switch and removed by its --remove switch.\n";

constexpr std::string_view kPackageOrigin =
    "# Shipped by the pbxcollector package; removed with it.\n";

constexpr std::string_view kUnitSection =
    "[Unit]\n"
    "Description=Morvanti TCP Server Service\n";

// The package ships the manual page the unit points to.
constexpr std::string_view kPackageDocumentation = "Documentation=man:pbxcollector(8)\n";

constexpr std::string_view kUnitHead =
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "Type=notify\n";

constexpr std::string_view kUnitRestart =
    "Restart=on-failure\n"
    "RestartSec=5s\n"
    "# 78: the settings are wrong; starting again would only fail again.\n"
    "RestartPreventExitStatus=78\n"
    "# Each TCP site holds a connection and a file: room for all 999 sites, and more.\n"
    "LimitNOFILE=8192\n"
    "# The service writes nothing but its data folder and its status file, beside the program.\n"
    "ProtectSystem=strict\n"
    "ProtectHome=read-only\n";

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

namespace {

std::string PackageAccountLines() {
  const std::string account(kPackageAccount);
  return "# The package's own account; its group may read the settings and the\n"
         "# finished files, and a port below 1024 still works.\n"
         "User=" +
         account + "\nGroup=" + account +
         "\n"
         "UMask=0027\n"
         "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
}

}  // namespace

std::optional<std::string> UnitFileText(std::string_view program, UnitOrigin origin) {
  const std::string folder = FolderOf(std::string(program));
  const auto programWord = UnitWord(program);
  const auto folderWord = UnitWord(folder.empty() ? "/" : folder);
  if (!programWord || !folderWord)
    return std::nullopt;
  std::string text(origin == UnitOrigin::kPackage ? kPackageOrigin : kInstallSwitchOrigin);
  text.append(kUnitSection);
  if (origin == UnitOrigin::kPackage)
    text.append(kPackageDocumentation);
  text.append(kUnitHead);
  text.append("ExecStart=").append(*programWord).append("\n");
  if (origin == UnitOrigin::kPackage)
    text.append(PackageAccountLines());
  text.append(kUnitRestart);
  text.append("ReadWritePaths=").append(*folderWord).append("\n");
  text.append(kUnitTail);
  return text;
}

}  // namespace pbx::platform::posix
