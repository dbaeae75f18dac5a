#!/usr/bin/env bash
# Installs the Debian package on this machine, runs the program as the
# package's account the way its unit does (--config /etc/pbxcollector/...),
# sends it a record and sees it land in /var/lib/pbxcollector/data, and purges
# it; then installs the older layout (the package as it lived in
# /opt/pbxcollector, from tests/package/opt_layout), leaves an unfinished file
# and the operator's settings, secrets and cursors there, upgrades to the
# package and checks that all of it moved and the program goes on with it,
# and purges again. After each purge nothing of the package is left. For CI
# (root, no systemd as PID 1): it refuses to run where the package, its
# folders or its account already exist, and it purges the package even when a
# step fails.
# Usage: tests/package/install_cycle.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
fixtures=$(realpath "$(dirname "$0")/opt_layout")
account=pbxcollector
etc=/etc/pbxcollector
settings=$etc/pbxcollector.ini
state=/var/lib/pbxcollector
data=$state/data
status_file=$state/pbxcollector.prom
old=/opt/pbxcollector
program=/usr/sbin/pbxcollector
unit=pbxcollector.service
old_unit=MorvantiTCPServerService.service
unit_file=/lib/systemd/system/$unit
wants=/etc/systemd/system/multi-user.target.wants
alias_link=/etc/systemd/system/$old_unit
helper_state=/var/lib/systemd/deb-systemd-helper-enabled
step_limit=20 # seconds for any one step that waits

fail() {
  echo "install_cycle: $*" >&2
  exit 1
}
mode() { stat -c '%U:%G %a' "$1" 2>&1; }

[[ $(id -u) == 0 ]] || fail "needs root"
if dpkg-query -W -f='${Status}' pbxcollector 2>/dev/null | grep -q installed ||
  [[ -e $etc || -e $state || -e $old ]] || getent passwd "$account" >/dev/null ||
  getent group "$account" >/dev/null; then
  fail "pbxcollector is already on this machine; this test would destroy it"
fi

work=$(mktemp -d)
pid=
cleanup() {
  local status=$?
  if [[ -n $pid ]] && kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  if dpkg-query -W -f='${Status}' pbxcollector 2>/dev/null | grep -q installed; then
    PBXCOLLECTOR_PURGE_RECORDS=yes timeout 60 dpkg --purge pbxcollector >/dev/null 2>&1 || true
  fi
  # What a failed step may have left beyond the package's purge.
  rm -rf "$state" "$old" "$etc"
  if ((status != 0)) && [[ -f $work/collector.log ]]; then
    echo "install_cycle: the program's output:" >&2
    cat "$work/collector.log" >&2
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT

# A port below the ephemeral range, held by no TCP or UDP socket.
port=
for _ in $(seq 1 50); do
  candidate=$((20000 + RANDOM % 10000))
  if ! ss -Htanu "( sport = :$candidate )" | grep -q .; then
    port=$candidate
    break
  fi
done
[[ -n $port ]] || fail "no free port found"

dpkg_step() { # WHAT ARGUMENTS...: dpkg with its output in $work/dpkg.log
  local what=$1
  shift
  timeout 120 "$@" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "$what failed"; }
}

# The program as the unit runs it: its User, Group and UMask, in the
# foreground (--debug stands for the service manager this machine does not
# run), with the arguments given.
start_collector() {
  (umask 0027 && exec setpriv --reuid="$account" --regid="$account" --init-groups -- \
    "$@" --debug) >"$work/collector.log" 2>&1 &
  pid=$!
  local listening=
  for _ in $(seq 1 $((step_limit * 10))); do
    ss -Htln "( sport = :$port )" | grep -q . && { listening=yes; break; }
    kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
    sleep 0.1
  done
  [[ -n $listening ]] || fail "nothing listens on port $port"
}
stop_collector() { # SIGNAL
  kill "-$1" "$pid"
  local status=0
  timeout "$step_limit" tail --pid="$pid" -f /dev/null || fail "still running after SIG$1"
  wait "$pid" || status=$?
  pid=
  [[ $1 != TERM ]] || ((status == 0)) || fail "the program ended with status $status after SIGTERM"
}
send_and_see() { # RECORD FOLDER: sends RECORD as site 1 and waits for it in an open file of FOLDER
  printf '%s\r\n' "$1" | timeout "$step_limit" nc -N -s 127.0.0.2 127.0.0.1 "$port"
  for _ in $(seq 1 $((step_limit * 10))); do
    grep -qs "${1,,}" "$2"/1_*.ip && return 0
    sleep 0.1
  done
  fail "the record did not land in $2"
}
as_account() { timeout "$step_limit" runuser -u "$account" -- "$@"; }
nothing_left() { # WHAT
  local left
  left=$(ls -d "$etc" "$state" "$old" "$unit_file" "$wants/$unit" "$wants/$old_unit" "$alias_link" \
    "$helper_state/$unit.dsh-also" "$helper_state/$old_unit.dsh-also" 2>/dev/null || true)
  [[ -z $left ]] || fail "after $1 these are still there: $left"
  ! getent passwd "$account" >/dev/null || fail "user $account is still there after $1"
  ! getent group "$account" >/dev/null || fail "group $account is still there after $1"
}

# ---- A first install ----
echo "install_cycle: installing $deb"
dpkg_step "dpkg -i" dpkg -i "$deb"
getent passwd "$account" >/dev/null || fail "no user $account"
getent group "$account" >/dev/null || fail "no group $account"
dpkg-query -W -f='${Conffiles}\n' pbxcollector | grep -q "^ $settings " ||
  fail "$settings is no conffile of the package"
cmp -s "$settings" /usr/share/pbxcollector/pbxcollector.ini.example ||
  fail "the settings file is not the packaged example"
# Every key is commented out at its default, but for the three that name the
# instance's files; the site lines are the example's exchanges.
set_keys=$(grep -vE '^(;|$|\[)' "$settings" | grep -vE '^[0-9]+=' | sort | tr '\n' ' ')
[[ $set_keys == "data_folder=$data state_file=$state/pbxcollector.cursors status_file=$status_file " ]] ||
  fail "the packaged settings set more or other keys than the three paths: $set_keys"
for folder in "$state" "$data"; do
  [[ $(mode "$folder") == "$account:$account 750" ]] || fail "$folder is $(mode "$folder"), not $account:$account 750"
done
[[ -L $wants/$unit ]] || fail "the unit was not enabled ($wants/$unit missing)"
[[ $(readlink -f "$alias_link") == "$(readlink -f "$unit_file")" ]] ||
  fail "$alias_link is no alias of $unit_file"
grep -qx "User=$account" "$unit_file" || fail "the unit does not run as $account"
grep -qx "StateDirectory=pbxcollector" "$unit_file" || fail "the unit has no StateDirectory=pbxcollector"
exec_start=$(sed -n 's/^ExecStart=//p' "$unit_file")
[[ $exec_start == "$program --config $settings" ]] || fail "unexpected ExecStart: $exec_start"

version=$(as_account "$program" --version)
echo "install_cycle: --version as $account: $version"
[[ $version == "pbxcollector 1.2.1 (commit "* ]] || fail "unexpected --version: $version"

# The administrator's settings: one site on this machine, the package's paths
# kept; and a secrets file, which the purge must remove too.
{
  echo "[TCP Server Service]"
  echo "local_port=$port"
  echo "file_interval=0"
  echo "disconnect_interval=0"
  echo "status_interval=1"
  grep -E '^(data_folder|status_file|state_file)=' /usr/share/pbxcollector/pbxcollector.ini.example
  echo "[Sites]"
  echo "1=127.0.0.2"
} >"$settings"
[[ $(mode "$etc/pbxcollector.secrets") == "root:root 600" ]] ||
  fail "the package's secrets file is $(mode "$etc/pbxcollector.secrets"), not root:root 600"
echo "nats_password=not-a-real-one" >"$etc/pbxcollector.secrets"
grep -qxF "LoadCredential=pbxcollector.secrets:$etc/pbxcollector.secrets" "$unit_file" ||
  fail "the unit hands over no secrets file"

check=$(as_account "$program" --config "$settings" --check-config) ||
  fail "--check-config as $account failed: $check"
for expected in "^Settings file: ${settings//./\\.}\$" "^  data_folder +${data//./\\.}/ " \
  "^  status_file +${status_file//./\\.} " '^\[Sites\]  1 site$' '^The start would succeed with this file\.$'; do
  grep -qE -- "$expected" <<<"$check" || fail "--check-config does not report /$expected/: $check"
done
echo "install_cycle: --check-config as $account reports the package's paths"

# The secrets as the unit hands them over: systemd reads the root-owned file
# and gives the account a copy of its own in $CREDENTIALS_DIRECTORY, as here
# by hand; the service reads that copy first.
handed=$work/handed
chmod 0711 "$work"
install -d -m 0755 "$handed"
install -d -m 0500 -o "$account" -g "$account" "$handed/credentials"
install -m 0400 -o "$account" -g "$account" "$etc/pbxcollector.secrets" \
  "$handed/credentials/pbxcollector.secrets"
{
  cat "$settings"
  echo "[Forward]"
  echo "nats_servers=nats://127.0.0.1:4222"
  echo "user=collector"
  echo "password={secret:nats_password}"
} >"$handed/forward.ini"
chmod 0644 "$handed/forward.ini"
check=$(timeout "$step_limit" runuser -u "$account" -- env \
  CREDENTIALS_DIRECTORY="$handed/credentials" "$program" --config "$handed/forward.ini" \
  --check-config) || fail "--check-config with the handed secrets failed: $check"
grep -qF "secrets file: $handed/credentials/pbxcollector.secrets: private to this user, 1 secret" \
  <<<"$check" || fail "--check-config does not read the handed secrets: $check"
! grep -qF "not-a-real-one" <<<"$check" || fail "--check-config shows a secret"
# Run by root on the account's behalf, the check says what the account meets.
install -d -m 0700 "$handed/shut"
sed "s#^data_folder=.*#data_folder=$handed/shut/data#" "$settings" >"$handed/shut.ini"
chmod 0644 "$handed/shut.ini"
status=0
check=$("$program" --config "$handed/shut.ini" --check-config) || status=$?
((status == 78)) || fail "root's check of a data folder the account cannot make ended with $status: $check"
grep -qF "the service's account $account cannot write in $handed/shut" <<<"$check" ||
  fail "root's check does not judge as $account: $check"
echo "install_cycle: the service reads the handed secrets; root's check judges as $account"

record='CALL,0001,2026-12-22,10:15,0044123456'
# The unit's ExecStart, with the credentials systemd would hand over.
start_collector env CREDENTIALS_DIRECTORY="$handed/credentials" $exec_start
send_and_see "$record" "$data"
file=$(ls "$data"/1_*.ip)
[[ $(mode "$file") == "$account:$account 640" ]] || fail "$file is $(mode "$file"), not $account:$account 640"
counted="pbxcollector_site_received_bytes_total{site=\"1\",address=\"127.0.0.2\",transport=\"tcp\"} $((${#record} + 2))"
for _ in $(seq 1 $((step_limit * 10))); do
  grep -qsxF "$counted" "$status_file" && break
  sleep 0.1
done
grep -qsxF "$counted" "$status_file" || fail "$status_file does not count the record: no line $counted"
status=0
report=$(as_account "$program" --config "$settings" --status) || status=$?
((status == 0)) || fail "--status as $account ended with $status: $report"
grep -qE '^1 +127\.0\.0\.2 +tcp ' <<<"$report" || fail "--status does not list site 1: $report"
echo "install_cycle: the record landed in $file; --status as $account exits 0"
stop_collector TERM
grep -qs "${record,,}" "$data"/1_*.dat || fail "no finished .dat file holds the record"
! grep -E 'Cannot (write|rename) the status file' "$work/collector.log" >&2 ||
  fail "the program could not write the status file"

# A purge deletes the settings and the secrets file, and keeps the call
# records, root's now, saying where.
dpkg_step "purge" dpkg --purge pbxcollector
grep -qF "kept 1 call-record file(s) in $data" "$work/dpkg.log" ||
  fail "the purge does not say where it kept the records: $(cat "$work/dpkg.log")"
[[ ! -e $etc ]] || fail "$etc is still there after the purge"
left=$(cd "$state" && find . -mindepth 1 | sort | tr '\n' ' ')
[[ $left == "./data ./data/$(basename "$(ls "$data"/1_*.dat)") " ]] || fail "the purge left more than the record: $left"
[[ $(mode "$data"/1_*.dat) == "root:root 640" ]] || fail "the kept record is $(mode "$data"/1_*.dat)"
rm -rf "$state"
nothing_left "the purge and the records' pickup"
echo "install_cycle: installed, ran and purged; the record kept, nothing else left"

# ---- An upgrade over the older layout in /opt/pbxcollector ----
older=$work/older
mkdir -p "$older/DEBIAN" "$older$old" "$older/usr/sbin" "$older/lib/systemd/system" \
  "$older/usr/share/pbxcollector"
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/sbin/pbxcollector >"$older$old/pbxcollector"
chmod 0755 "$older$old/pbxcollector"
ln -s "$old/pbxcollector" "$older/usr/sbin/pbxcollector"
cp "$fixtures/MorvantiTCPServerService.service" "$older/lib/systemd/system/"
printf '[TCP Server Service]\nstatus_file=%s/status/pbxcollector.prom\n\n[Sites]\n1=192.0.2.10\n' "$old" \
  >"$older/usr/share/pbxcollector/pbxcollector.ini.example"
install -m 0755 "$fixtures/postinst" "$fixtures/prerm" "$fixtures/postrm" "$older/DEBIAN/"
cat >"$older/DEBIAN/control" <<CONTROL
Package: pbxcollector
Version: 1.2.0
Architecture: $(dpkg --print-architecture)
Maintainer: pbxcollector developers <maintainers@pbxcollector.example>
Depends: adduser
Description: the package as it lived in /opt/pbxcollector (a test's)
CONTROL
dpkg-deb --root-owner-group --build "$older" "$work/older.deb" >/dev/null
dpkg_step "the older layout's install" dpkg -i "$work/older.deb"
[[ -f $old/pbxcollector.ini && -L $wants/$old_unit ]] || fail "the older layout did not install"

# The operator's settings, secrets and cursors there, and an unfinished file:
# the program killed while it wrote.
cat >"$old/pbxcollector.ini" <<INI
[TCP Server Service]
local_port=$port
file_interval=0
disconnect_interval=0
status_interval=1
status_file=$old/status/pbxcollector.prom
[Sites]
1=127.0.0.2
INI
install -m 0600 -o "$account" -g "$account" /dev/null "$old/pbxcollector.secrets"
echo "nats_password=not-a-real-one" >"$old/pbxcollector.secrets"
install -m 0640 -o "$account" -g "$account" /dev/null "$old/state/pbxcollector.cursors"
echo "1_20261222101500ABCDE.dat 40" >"$old/state/pbxcollector.cursors"
secrets_before=$(sha256sum <"$old/pbxcollector.secrets")
cursors_before=$(sha256sum <"$old/state/pbxcollector.cursors")
older_record='CALL,0002,2026-12-22,10:16,0044654321'
start_collector "$old/pbxcollector"
send_and_see "$older_record" "$old/data"
stop_collector KILL
unfinished=$(basename "$(ls "$old"/data/1_*.ip)")

dpkg_step "the upgrade" dpkg -i "$deb"
cat "$work/dpkg.log"
for said in "moved the settings $old/pbxcollector.ini to $settings" \
  "moved 1 file(s) of $old/data (1 unfinished" "moved the secrets file to $etc/pbxcollector.secrets" \
  "moved the forwarder's cursors $old/state/pbxcollector.cursors to $state/pbxcollector.cursors"; do
  grep -qF "$said" "$work/dpkg.log" || fail "the upgrade does not say \"$said\""
done
grep -qx "local_port=$port" "$settings" && grep -qx "1=127.0.0.2" "$settings" ||
  fail "the upgrade lost the operator's settings: $(cat "$settings")"
grep -qx "data_folder=$data" "$settings" && grep -qx "status_file=$status_file" "$settings" ||
  fail "the moved settings do not name the package's paths: $(cat "$settings")"
grep -qs "${older_record,,}" "$data/$unfinished" || fail "the unfinished file did not move to $data"
[[ $(sha256sum <"$etc/pbxcollector.secrets") == "$secrets_before" &&
  $(mode "$etc/pbxcollector.secrets") == "$account:$account 600" ]] || fail "the secrets file did not move as it was"
[[ $(sha256sum <"$state/pbxcollector.cursors") == "$cursors_before" ]] || fail "the cursors did not move"
[[ ! -e $old ]] || fail "$old is still there after the upgrade: $(find "$old")"
[[ ! -e $wants/$old_unit && -L $wants/$unit ]] || fail "the upgrade did not move the unit's enablement"
[[ $(readlink -f "$alias_link") == "$(readlink -f "$unit_file")" ]] || fail "no alias $alias_link after the upgrade"
echo "install_cycle: the upgrade moved the settings, the secrets, the cursors and the unfinished file"

# The program goes on where the older one stopped: the leftover is finished
# at the start, and new records land in the package's data folder.
start_collector $exec_start
grep -qs "${older_record,,}" "$data/${unfinished%.ip}.dat" || fail "the leftover was not finished at the start"
send_and_see "$record" "$data"
stop_collector TERM

dpkg_step "purge" env PBXCOLLECTOR_PURGE_RECORDS=yes dpkg --purge pbxcollector
nothing_left "the purge with PBXCOLLECTOR_PURGE_RECORDS=yes"
echo "install_cycle: upgraded from $old, ran and purged; nothing left"
