#!/usr/bin/env bash
# Adds to the MSI that wixl built what wixl cannot write, with msitools'
# msibuild (SQL on the package's tables):
# - the service's delayed automatic start, its failure-actions flag (the
#   recovery also for a process that ends with a failure status) and its SID
#   type (unrestricted: the account NT SERVICE\MorvantiTCPServerService has a
#   SID of its own), and its recovery: restart after 5 s for the first three
#   failures in a day, then nothing (a start that fails on its settings is
#   not tried every 5 s);
# - the rights on the ProgramData folder and its data folder: SYSTEM,
#   Administrators and the service's own account, nothing inherited (so not
#   Users, who may read ProgramData);
# - local_port in the settings file when LOCAL_PORT is given;
# - the settings and data folder components made permanent (and the settings
#   file never overwritten), so that an upgrade and a removal leave them.
#   packaging/windows/msi-tables.sh PACKAGE.msi
set -euo pipefail
msi=${1:?usage: msi-tables.sh PACKAGE.msi}
service=MorvantiTCPServerService

# A service's SID: S-1-5-80 and the SHA-1 of its upper-cased name in UTF-16LE,
# as five little-endian 32-bit numbers.
service_sid=$(python3 -c '
import hashlib, struct, sys
digest = hashlib.sha1(sys.argv[1].upper().encode("utf-16-le")).digest()
print("S-1-5-80-" + "-".join(str(n) for n in struct.unpack("<5I", digest)))' "$service")
# Full control for SYSTEM, Administrators and the service, inherited by every
# file and folder below; protected (P) from what ProgramData passes down.
sddl="D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$service_sid)"

q() { msibuild "$msi" -q "$1"; }

# Component attributes: 0x100 64-bit, 0x10 permanent, 0x80 never overwrite.
q "UPDATE \`Component\` SET \`Attributes\` = 400 WHERE \`Component\` = 'Settings'"
q "UPDATE \`Component\` SET \`Attributes\` = 272 WHERE \`Component\` = 'DataFolder'"
q "UPDATE \`Component\` SET \`Attributes\` = 272, \`Condition\` = 'LOCAL_PORT' WHERE \`Component\` = 'SettingsPort'"
# The properties a silent install is given reach the install's server side.
q "UPDATE \`Property\` SET \`Value\` = 'LOCAL_PORT;DATAFOLDER;REMOVE_DATA;WIX_DOWNGRADE_DETECTED;WIX_UPGRADE_DETECTED' WHERE \`Property\` = 'SecureCustomProperties'"

# The settings file's port: action 0 adds the line or replaces its value.
q "CREATE TABLE \`IniFile\` (\`IniFile\` CHAR(72) NOT NULL, \`FileName\` CHAR(255) NOT NULL LOCALIZABLE, \`DirProperty\` CHAR(72), \`Section\` CHAR(96) NOT NULL LOCALIZABLE, \`Key\` CHAR(128) NOT NULL LOCALIZABLE, \`Value\` CHAR(255) NOT NULL LOCALIZABLE, \`Action\` SHORT NOT NULL, \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`IniFile\`)"
q "INSERT INTO \`IniFile\` (\`IniFile\`, \`FileName\`, \`DirProperty\`, \`Section\`, \`Key\`, \`Value\`, \`Action\`, \`Component_\`) VALUES ('LocalPort', 'pbxcollector.ini', 'DATAFOLDER', 'TCP Server Service', 'local_port', '[LOCAL_PORT]', 0, 'SettingsPort')"
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('RemoveIniValues', 3100)"
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Sequence\`) VALUES ('WriteIniValues', 5100)"

# The service's configuration beyond ServiceInstall (Windows Installer 5).
# Event 1: on install. Types: 3 delayed start, 4 failure-actions flag, 5 SID type.
q "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ConfigType\` LONG NOT NULL, \`Argument\` CHAR(0), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)"
for row in "DelayedStart 3" "FailureActionsFlag 4" "ServiceSidType 5"; do
  read -r id type <<<"$row"
  q "INSERT INTO \`MsiServiceConfig\` (\`MsiServiceConfig\`, \`Name\`, \`Event\`, \`ConfigType\`, \`Argument\`, \`Component_\`) VALUES ('$id', '$service', 1, $type, '1', 'Program')"
done
q "CREATE TABLE \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ResetPeriod\` LONG, \`RebootMessage\` CHAR(255) LOCALIZABLE, \`Command\` CHAR(255) LOCALIZABLE, \`Actions\` CHAR(255), \`DelayActions\` CHAR(255), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfigFailureActions\`)"
q "INSERT INTO \`MsiServiceConfigFailureActions\` (\`MsiServiceConfigFailureActions\`, \`Name\`, \`Event\`, \`ResetPeriod\`, \`Actions\`, \`DelayActions\`, \`Component_\`) VALUES ('Recovery', '$service', 1, 86400, '1[~]1[~]1[~]0', '5000[~]5000[~]5000[~]0', 'Program')"
q "INSERT INTO \`InstallExecuteSequence\` (\`Action\`, \`Condition\`, \`Sequence\`) VALUES ('MsiConfigureServices', 'VersionNT >= 600', 5850)"

# The folders' rights, set as the folders are made.
q "CREATE TABLE \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\` CHAR(72) NOT NULL, \`LockObject\` CHAR(72) NOT NULL, \`Table\` CHAR(32) NOT NULL, \`SDDL\` CHAR(0) NOT NULL, \`Condition\` CHAR(255) PRIMARY KEY \`MsiLockPermissionsEx\`)"
for folder in DATAFOLDER DATASUBFOLDER; do
  q "INSERT INTO \`MsiLockPermissionsEx\` (\`MsiLockPermissionsEx\`, \`LockObject\`, \`Table\`, \`SDDL\`) VALUES ('Lock$folder', '$folder', 'CreateFolder', '$sddl')"
done
echo "msi-tables: $msi: service $service ($service_sid)"
