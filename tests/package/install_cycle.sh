#!/usr/bin/env bash
# Installs the Debian package on this machine, runs the program as the
# package's user the way its unit does, sends it a record, stops it, upgrades
# over it and purges it, then checks that the machine is as it was. On the way
# it checks that the status file appears where the package's settings put it
# and that --status, as that user, finds it there. For CI
# (root, no systemd as PID 1): it refuses to run where the package, its folder
# or its account already exist, and it purges the package even when a step
# fails.
# Usage: tests/package/install_cycle.sh PACKAGE.deb
set -euo pipefail

deb=$(realpath "$1")
shared_example=$(realpath "$(dirname "$0")/../../packaging/example/pbxcollector.ini")
folder=/opt/pbxcollector
account=pbxcollector
unit=MorvantiTCPServerService.service
unit_file=/lib/systemd/system/$unit
wants=/etc/systemd/system/multi-user.target.wants/$unit
step_limit=20 # seconds for any one step that waits

fail() {
  echo "install_cycle: $*" >&2
  exit 1
}

[[ $(id -u) == 0 ]] || fail "needs root"
if dpkg-query -W -f='${Status}' pbxcollector 2>/dev/null | grep -q installed ||
  [[ -e $folder ]] || getent passwd "$account" >/dev/null || getent group "$account" >/dev/null; then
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
    timeout 60 dpkg --purge pbxcollector >/dev/null 2>&1 || true
  fi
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

echo "install_cycle: installing $deb"
timeout 120 dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "dpkg -i failed"; }

getent passwd "$account" >/dev/null || fail "no user $account"
getent group "$account" >/dev/null || fail "no group $account"
[[ $(stat -c '%U:%G %a' "$folder/data") == "$account:$account 750" ]] ||
  fail "data/ is $(stat -c '%U:%G %a' "$folder/data"), not $account:$account 750"
[[ $(stat -c '%U:%G %a' "$folder/pbxcollector.ini") == "root:$account 640" ]] ||
  fail "the settings file is $(stat -c '%U:%G %a' "$folder/pbxcollector.ini")"
cmp -s "$folder/pbxcollector.ini" /usr/share/pbxcollector/pbxcollector.ini.example ||
  fail "the settings file is not the example"
[[ -L $wants ]] || fail "the unit was not enabled ($wants missing)"
grep -qx "User=$account" "$unit_file" || fail "the unit does not run as $account"

# The package's example is the shared one (the Windows zip's) with the status
# file named, and nothing else changed.
changes=$(diff "$shared_example" /usr/share/pbxcollector/pbxcollector.ini.example || true)
if [[ -n $changes ]] && grep -v '^[0-9,]*a[0-9,]*$' <<<"$changes" | grep -v '^> ;' | grep -qv '^> status_file='; then
  fail "the package's example differs from $shared_example in more than its status file:
$changes"
fi
# Where the settings put the status file; without the key it goes beside the
# program, which the account cannot write.
status_line=$(grep '^status_file=' "$folder/pbxcollector.ini" || true)
status_file=${status_line#status_file=}
status_file=${status_file:-$folder/pbxcollector.prom}
[[ $status_file == /* ]] || status_file=$folder/$status_file
status_folder=$(dirname "$status_file")
[[ -d $status_folder && $(stat -c '%U:%G %a' "$status_folder") == "$account:$account 750" ]] ||
  fail "the status file's folder $status_folder is $(stat -c '%U:%G %a' "$status_folder"), not $account:$account 750"
# Under ProtectSystem=strict the service writes only below ReadWritePaths.
writable=$(sed -n 's/^ReadWritePaths=//p' "$unit_file")
# The forwarder's cursors, where README and the man page tell to put them.
state_folder=$folder/state
[[ -d $state_folder && $(stat -c '%U:%G %a' "$state_folder") == "$account:$account 750" ]] ||
  fail "the state folder $state_folder is $(stat -c '%U:%G %a' "$state_folder" 2>&1), not $account:$account 750"
for needed in "$folder/data" "$status_folder" "$state_folder"; do
  covered=
  for path in $writable; do
    path=${path#-}
    [[ $needed == "$path" || $needed == "${path%/}"/* ]] && covered=yes
  done
  [[ -n $covered ]] || fail "the unit's ReadWritePaths ($writable) leaves $needed read-only"
done

version=$(timeout "$step_limit" runuser -u "$account" -- "$folder/pbxcollector" --version)
echo "install_cycle: --version as $account: $version"
[[ $version == "pbxcollector 1.2.1 (commit "* ]] || fail "unexpected --version: $version"

# The administrator's settings: one site on this machine.
cat >"$folder/pbxcollector.ini" <<INI
[TCP Server Service]
local_port=$port
file_interval=0
disconnect_interval=0
append_return=0
status_interval=1
$status_line
[Sites]
1=127.0.0.2
INI
chown "root:$account" "$folder/pbxcollector.ini"
chmod 0640 "$folder/pbxcollector.ini"

# What the administrator checks before a restart, as the account that reads
# the file at the start.
check=$(timeout "$step_limit" runuser -u "$account" -- "$folder/pbxcollector" --check-config) ||
  fail "--check-config as $account failed: $check"
echo "install_cycle: --check-config as $account: $(tail -n 1 <<<"$check")"
[[ $check == *"[Sites]  1 site"* && $check == *"The start would succeed with this file."* ]] ||
  fail "unexpected --check-config report: $check"

# The unit's ExecStart under its User, Group and UMask; --debug stands for
# the service manager this machine does not run.
exec_start=$(sed -n 's/^ExecStart=//p' "$unit_file")
[[ $exec_start == "$folder/pbxcollector" ]] || fail "unexpected ExecStart: $exec_start"
(umask 0027 && exec setpriv --reuid="$account" --regid="$account" --init-groups -- \
  "$exec_start" --debug) >"$work/collector.log" 2>&1 &
pid=$!

listening() { ss -Htln "( sport = :$port )" | grep -q .; }
for _ in $(seq 1 $((step_limit * 10))); do
  listening && break
  kill -0 "$pid" 2>/dev/null || fail "the program ended at start"
  sleep 0.1
done
listening || fail "nothing listens on port $port"

record='CALL,0001,2026-12-22,10:15,0044123456'
printf '%s\r\n' "$record" | timeout "$step_limit" nc -N -s 127.0.0.2 127.0.0.1 "$port"
landed() { grep -qs "${record,,}" "$folder"/data/1_*.ip; }
for _ in $(seq 1 $((step_limit * 10))); do
  landed && break
  sleep 0.1
done
landed || fail "the record did not land in $folder/data"
file=$(ls "$folder"/data/1_*.ip)
[[ $(stat -c '%U:%G %a' "$file") == "$account:$account 640" ]] ||
  fail "$file is $(stat -c '%U:%G %a' "$file"), not $account:$account 640"

# The status file counts the record (37 characters and CR LF) within a few of
# its one-second writes.
counted="pbxcollector_site_received_bytes_total{site=\"1\",address=\"127.0.0.2\",transport=\"tcp\"} $((${#record} + 2))"
for _ in $(seq 1 $((step_limit * 10))); do
  grep -qsxF "$counted" "$status_file" && break
  sleep 0.1
done
[[ -f $status_file ]] || fail "no status file at $status_file"
grep -qsxF "$counted" "$status_file" || fail "$status_file does not count the record: no line $counted"
[[ $(stat -c '%U:%G %a' "$status_file") == "$account:$account 640" ]] ||
  fail "$status_file is $(stat -c '%U:%G %a' "$status_file"), not $account:$account 640"
echo "install_cycle: the status file $status_file counts the record"
status=0
report=$(timeout "$step_limit" runuser -u "$account" -- "$folder/pbxcollector" --status) || status=$?
((status == 0)) || fail "--status as $account ended with $status:
$report"
site_line=$(grep -E '^1 +127\.0\.0\.2 +tcp ' <<<"$report") || fail "--status does not list site 1:
$report"
echo "install_cycle: --status as $account exits 0: $site_line"

kill -TERM "$pid"
status=0
timeout "$step_limit" tail --pid="$pid" -f /dev/null || fail "still running after SIGTERM"
wait "$pid" || status=$?
pid=
((status == 0)) || fail "the program ended with status $status after SIGTERM"
grep -qs "${record,,}" "$folder"/data/1_*.dat || fail "no finished .dat file holds the record"
echo "install_cycle: the record landed in $(ls "$folder"/data/1_*.dat)"
! grep -E 'Cannot (write|rename) the status file' "$work/collector.log" >&2 ||
  fail "the program could not write the status file"
# The stop's last status says so; there is no fresh status now.
status=0
report=$(timeout "$step_limit" runuser -u "$account" -- "$folder/pbxcollector" --status) || status=$?
((status == 3)) || fail "--status after the stop ended with $status, not 3:
$report"

# An upgrade (here the same package again) keeps the settings and the data.
settings_before=$(sha256sum "$folder/pbxcollector.ini")
data_before=$(ls -l --time-style=+%s "$folder/data")
status_before=$(stat -c '%U:%G %a' "$status_folder")
state_before=$(stat -c '%U:%G %a' "$state_folder")
timeout 120 dpkg -i "$deb" >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "upgrade failed"; }
[[ $(sha256sum "$folder/pbxcollector.ini") == "$settings_before" ]] || fail "the upgrade changed the settings"
[[ $(ls -l --time-style=+%s "$folder/data") == "$data_before" ]] || fail "the upgrade changed data/"
[[ $(stat -c '%U:%G %a' "$status_folder") == "$status_before" ]] || fail "the upgrade changed $status_folder"
[[ $(stat -c '%U:%G %a' "$state_folder") == "$state_before" ]] || fail "the upgrade changed $state_folder"

timeout 60 dpkg --purge pbxcollector >"$work/dpkg.log" 2>&1 || { cat "$work/dpkg.log" >&2; fail "purge failed"; }
[[ ! -e $folder ]] || fail "$folder is still there after the purge"
[[ ! -e $status_folder ]] || fail "$status_folder is still there after the purge"
[[ ! -e $state_folder ]] || fail "$state_folder is still there after the purge"
! getent passwd "$account" >/dev/null || fail "user $account is still there after the purge"
! getent group "$account" >/dev/null || fail "group $account is still there after the purge"
[[ ! -e $unit_file && ! -L $wants ]] || fail "the unit or its link is still there after the purge"
[[ ! -e /var/lib/systemd/deb-systemd-helper-enabled/$unit.dsh-also ]] ||
  fail "deb-systemd-helper still holds the unit's state"
echo "install_cycle: installed, ran, upgraded and purged; nothing left"
