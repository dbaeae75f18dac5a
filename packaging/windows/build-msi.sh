#!/usr/bin/env bash
# Builds the Windows Installer package from a folder of staged files
# (pbxcollector.exe, pbxcollector.com, README-windows.txt,
# pbxcollector.ini.example): wixl from packaging/windows/pbxcollector.wxs, then
# the tables wixl cannot write (packaging/windows/msi-tables.sh).
#   packaging/windows/build-msi.sh STAGED_FOLDER VERSION OUT.msi
# VERSION is the program's; the smoke test builds one with a higher version to
# try the upgrade.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
staged=${1:?usage: build-msi.sh STAGED_FOLDER VERSION OUT.msi}
version=${2:?usage: build-msi.sh STAGED_FOLDER VERSION OUT.msi}
out=${3:?usage: build-msi.sh STAGED_FOLDER VERSION OUT.msi}
out=$(realpath -m "$out")
rm -f "$out"
# wixl takes the files' sources relative to where it runs.
(cd "$staged" && wixl --arch x64 -D Version="$version" -D SourceDir=. -o "$out" "$here/pbxcollector.wxs")
"$here/msi-tables.sh" "$out" >/dev/null
