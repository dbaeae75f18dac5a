#!/usr/bin/env bash
# Runs the Windows program under Wine the way an installer and an exchange
# would: its console twin pbxcollector.com typed at cmd's prompt, in debug
# mode with a TCP and a UDP site, as a second instance, in
# interactive mode with its window and through the message boxes of the install
# and remove switches (on a virtual display), reading a COM port mapped to a
# pseudo-terminal, started by hand
# without the service manager, and as a service installed, started, stopped,
# failing to start and removed through Wine's service manager.
#   tests/wine/smoke.sh path/to/pbxcollector.exe [path/to/pbxcollector.msi]
# (pbxcollector.com beside the exe). With the MSI it is also installed silently,
# collects, is upgraded by one of a higher version built from the same files,
# and removed (see the MSI part at the end).
# The runs happen in a fresh folder under the program's build folder, removed
# afterwards unless PBX_KEEP_WINE_RUNS=1 or a check failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-env.sh"

exe=$(realpath "${1:?usage: smoke.sh path/to/pbxcollector.exe [path/to/pbxcollector.msi]}")
msi=${2:+$(realpath "$2")}
build=$(dirname "$exe")
work=$(mktemp -d "$build/wine-smoke.XXXXXX")
unset DISPLAY  # no window in these modes; none may appear anywhere
pids=()
passed=0
failed=0

cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  pbx_wine_stop
  pbx_stop_xvfb
  if ((failed == 0)) && [[ ${PBX_KEEP_WINE_RUNS:-0} != 1 ]]; then
    rm -rf "$work"
  else
    echo "wine smoke: the runs are kept in $work"
  fi
}
trap cleanup EXIT

pass() {
  echo "ok: $*"
  passed=$((passed + 1))
}
fail() {
  echo "FAIL: $*"
  failed=$((failed + 1))
}
# check DESCRIPTION COMMAND...: one check; a failing one does not stop the run.
check() {
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# logged FILE TEXT: Wine printed TEXT (as its debug output escapes it) in FILE.
logged() { grep -qF -- "$2" "$1"; }
# in_time SECONDS DESCRIPTION COMMAND...: a check that may take a while.
in_time() {
  local seconds=$1 what=$2
  shift 2
  if pbx_wait_for "$seconds" "$@"; then pass "$what"; else fail "$what (within ${seconds}s)"; fi
}
# The data folder the checks look in: beside the program, or the MSI's.
data=$work/data
# site_file SITE EXT: the one file of SITE with extension EXT in the data folder.
site_file() {
  find "$data" -maxdepth 1 -type f -regextype posix-extended \
    -regex ".*/$1_[0-9]{14}[0-9A-F]{5}\.$2" 2>/dev/null | head -n 1
}
# holds SITE EXT TEXT: SITE's file with EXT holds exactly TEXT.
holds() {
  local file
  file=$(site_file "$1" "$2")
  [[ -n $file ]] && [[ "$(cat "$file")" == "$3" ]]
}
# any_holds SITE EXT TEXT: one of SITE's files with EXT holds exactly TEXT.
any_holds() {
  local file
  while IFS= read -r file; do
    [[ "$(cat "$file")" == "$3" ]] && return 0
  done < <(find "$data" -maxdepth 1 -type f -regextype posix-extended \
    -regex ".*/$1_[0-9]{14}[0-9A-F]{5}\.$2" 2>/dev/null)
  return 1
}
none_open() { [[ -z $(find "$data" -maxdepth 1 -name '*.ip') ]]; }
ended() { ! kill -0 "$1" 2>/dev/null; }
# run_wine LOG ARGS...: runs the program (or a Wine tool) in the work folder,
# bounded, output to LOG; gives its exit status.
run_wine() {
  local log=$1
  shift
  (cd "$work" && timeout 120 "$WINE" "$@") >"$log" 2>&1
}
# send tcp|udp SOURCE TEXT: one chunk from the exchange at SOURCE.
send() {
  python3 "$here/peer.py" "$1" "$2" "$port" "$3" || fail "sending over $1 from $2"
}
show_log() {
  echo "---- $1"
  tr -d '\r' <"$1" | grep -v '^$' | tail -n 40 || true
}

# new_port: a fresh port for the next run, written to the settings file.
new_port() {
  port=$(pbx_free_port)
  pbx_write_settings "$work" "$port"
}

# The version these programs carry, and the folder of the files an MSI is made of.
version=$(sed -n 's/^project(pbxcollector VERSION \([0-9.]*\).*/\1/p' "$here/../../CMakeLists.txt")
build_files=$(dirname "$exe")
cp "$exe" "$work/pbxcollector.exe"
cp "${exe%.exe}.com" "$work/pbxcollector.com"
new_port
pbx_wine_setup "$build"
echo "wine smoke: $("$WINE" --version 2>/dev/null), port $port, in $work"

# --- The switches that print: they borrow the console or the output they are given.
pbx_wine_start
run_wine "$work/version.out" pbxcollector.exe --version || true
check "--version: prints the version and the commit" \
  grep -q "^pbxcollector 1.2.1 (commit [^)]*)" "$work/version.out"
help_status=0
(cd "$work" && timeout 120 "$WINE" pbxcollector.exe --help) >"$work/help.out" 2>/dev/null ||
  help_status=$?
check "--help: prints the usage with the settings file and exits 0" \
  eval '[[ $help_status == 0 ]] && grep -q "^Usage: pbxcollector" "$work/help.out" &&
    grep -q "^Settings file: Z:.*pbxcollector.ini" "$work/help.out"'
pbx_wine_stop

# --- The console twin, typed at a prompt as "pbxcollector": cmd takes the .com
# before the .exe, waits for it, shows its text before the next command and
# sets %ERRORLEVEL% from its status.
pbx_wine_start
# typed NAME STATUS TEXT SWITCH...: "pbxcollector SWITCH" in cmd, then "echo
# status=%ERRORLEVEL%": TEXT comes before the status line, which gives STATUS.
typed() {
  local name=$1 status=$2 text=$3 log=$work/typed-$1.log
  shift 3
  (cd "$work" && timeout 120 "$WINE" cmd /c "pbxcollector${*:+ $*}& echo status=%ERRORLEVEL%") \
    >"$log" 2>&1 || true
  local before
  before=$(tr -d '\r' <"$log" | sed -n '/^status=/q;p')
  grep -qF -- "$text" <<<"$before" && tr -d '\r' <"$log" | grep -qx "status=$status"
}
check "typed --version: the version, then %ERRORLEVEL% 0" \
  typed version 0 "pbxcollector 1.2.1 (commit" --version
check "typed --help: the usage, then %ERRORLEVEL% 0" typed help 0 "Usage: pbxcollector" --help
check "typed /?: the usage, then %ERRORLEVEL% 0" typed slash-question 0 "Usage: pbxcollector" "/?"
check "typed -h: the usage, then %ERRORLEVEL% 0" typed minus-h 0 "Usage: pbxcollector" -h
check "typed --check-config: the verdict, then %ERRORLEVEL% 0" \
  typed check-config 0 "local_port" --check-config
check "typed --status with no service: no fresh status, %ERRORLEVEL% 3" \
  typed status 3 "the service is not running" --status
check "typed --instal: the reason and the advice on the console, %ERRORLEVEL% 1" \
  eval 'typed invalid 1 "Invalid command-line argument" --instal &&
    logged "$work/typed-invalid.log" "Type pbxcollector --help at a prompt"'
check "typed without a switch: told it is a service and what to do, %ERRORLEVEL% 1" \
  eval 'typed no-switch 1 "runs as a Windows service" &&
    logged "$work/typed-no-switch.log" "pbxcollector --debug"'
# --debug shows every entry on the console as the Linux build does on
# standard error; the person ends it with Ctrl+C.
twin_log=$work/twin-debug.log
(cd "$work" && exec timeout 120 "$WINE" cmd /c "pbxcollector --debug") >"$twin_log" 2>&1 &
twin_pid=$!
pids+=("$twin_pid")
in_time 60 "typed --debug: the start-up entry on the console" \
  logged "$twin_log" "success 110: Service attempted to start with the following settings:"
send tcp 127.0.0.2 "from the twin"
in_time 30 "typed --debug: the TCP site's connection entry on the console" \
  logged "$twin_log" "information 110: Connection Request from :127.0.0.2:"
kill -INT "$twin_pid"
in_time 30 "typed --debug: Ctrl+C ends it" ended "$twin_pid"
pbx_wine_stop
rm -rf "$work/data"
new_port

# --- Debug mode: collects from both sites, refuses a second copy, stops on Ctrl+C.
# The program is of the GUI subsystem and has no console of its own: run by
# hand it joins the console of the prompt it was typed at, and Ctrl+C there
# reaches it. So it runs from a prompt here (cmd's "start /wait /b": the same
# console, and cmd waits), and the signal Wine turns into that console's Ctrl+C.
pbx_wine_start
debug_log=$work/debug.log
(cd "$work" && exec timeout 180 "$WINE" cmd /c start /wait /b pbxcollector.exe --debug) \
  >"$debug_log" 2>&1 &
debug_pid=$!
pids+=("$debug_pid")
in_time 60 "debug: the start-up entry with the version" \
  logged "$debug_log" "Service attempted to start with the following settings:Version:1.2.1"
# The start-up entry comes before the sockets open: the TCP peer retries until
# the listener takes it, and the datagrams follow once its chunk was written,
# when the start (which binds the UDP socket) has surely ended.
send tcp 127.0.0.2 "  Hello TCP Site ONE  "
in_time 30 "debug: site 1 (TCP) file 1_<date><hex>.ip holds the cleaned line" \
  holds 1 ip $'hello tcp site one\r'
send udp 127.0.0.3 "UDP Datagram TWO"
send udp 127.0.0.9 "from nowhere"
in_time 30 "debug: site 2 (UDP) file 2_<date><hex>.ip holds the cleaned datagram" \
  holds 2 ip $'udp datagram two\r'
in_time 30 "debug: an error entry for the unknown sender" \
  logged "$debug_log" "Unknown IP: 127.0.0.9"
check "debug: the TCP connection was logged" logged "$debug_log" "Connection Request from :127.0.0.2:"
# The status file beside the program is written every 15 s by default.
in_time 40 "debug: the status file counts site 1's chunk and site 2's datagram" \
  eval 'logged "$work/pbxcollector.prom" "pbxcollector_site_chunks_total{site=\"1\",address=\"127.0.0.2\",transport=\"tcp\"} 1" &&
    logged "$work/pbxcollector.prom" "pbxcollector_unknown_sender_datagrams_total 1"'
status_status=0
run_wine "$work/status.log" pbxcollector.exe --status || status_status=$?
check "--status: beside the running copy, exit 0 and a table of both sites" \
  eval '[[ $status_status == 0 ]] && logged "$work/status.log" "no site is silent" &&
    logged "$work/status.log" "127.0.0.3"'

second_status=0
run_wine "$work/second.log" pbxcollector.exe --debug || second_status=$?
check "second copy: refused with \"Service already running\" and status 1" \
  eval '[[ $second_status == 1 ]] && logged "$work/second.log" "Service already running"'

# A copy in another folder finds the port held by the first: a failure of the
# system, not of the settings (status 1), whose entry says which error it was.
other=$work/other
mkdir -p "$other"
cp "$work/pbxcollector.exe" "$other/"
pbx_write_settings "$other" "$port"
held_status=0
(cd "$other" && timeout 120 "$WINE" pbxcollector.exe --debug) >"$work/held.log" 2>&1 ||
  held_status=$?
check "held port: status 1 and the error gives the system's text or number" \
  eval '[[ $held_status == 1 ]] && logged "$work/held.log" "Listen on port $port: " &&
    ! logged "$work/held.log" "asio.system error"'

# A UTF-16 settings file with CR line ends is read as Windows writes it; its
# local_port of 0 fails the start as a settings failure (status 78).
python3 -c 'import sys; sys.stdout.buffer.write(b"\xff\xfe" + "[TCP Server Service]\rlocal_port=0\r[Sites]\r1=127.0.0.2\r".encode("utf-16-le"))' \
  >"$other/pbxcollector.ini"
zero_status=0
(cd "$other" && timeout 120 "$WINE" pbxcollector.exe --debug) >"$work/zero.log" 2>&1 ||
  zero_status=$?
check "local_port=0 in a UTF-16 file: refused naming the value, status 78" \
  eval '[[ $zero_status == 78 ]] && logged "$work/zero.log" "Invalid local_port: '"'"'0'"'"'"'

# This build has no forwarding: a [Forward] section is a settings failure.
printf '[TCP Server Service]\r\nlocal_port=%s\r\n[Sites]\r\n1=127.0.0.2\r\n[Forward]\r\nnats_servers=nats://127.0.0.1:4222\r\ninstance=w\r\n' \
  "$(pbx_free_port)" >"$other/pbxcollector.ini"
forward_status=0
(cd "$other" && timeout 120 "$WINE" pbxcollector.exe --debug) >"$work/forward.log" 2>&1 ||
  forward_status=$?
check "[Forward] in the Windows build: refused as not available, status 78" \
  eval '[[ $forward_status == 78 ]] && logged "$work/forward.log" "Forwarding is not available in this build"'

kill -INT "$debug_pid"  # timeout hands it on; Wine makes it the console's Ctrl+C
in_time 30 "debug: Ctrl+C ends the process" ended "$debug_pid"
check "debug: Ctrl+C is logged as a close from outside" \
  logged "$debug_log" "Windows Task Manager is closing the application."
# cmd, which Ctrl+C reaches too, may end before the program has finished
# its files: they are waited for, within a bound.
in_time 30 "debug: the shutdown finalised site 1's file to .dat" holds 1 dat $'hello tcp site one\r'
in_time 30 "debug: the shutdown finalised site 2's file to .dat" holds 2 dat $'udp datagram two\r'
in_time 30 "debug: no .ip file is left" none_open
pbx_wine_stop

new_port
# --- Interactive mode: the window shows while the service collects, refuses the
# session's end, and closing it ends the program.
if pbx_start_xvfb "$work/xvfb.log"; then
  pbx_wine_start
  # Wine's default: the window manager (none here) would draw the frame, so the
  # X window is the client area alone.
  timeout 60 "$WINE" reg delete 'HKCU\Software\Wine\X11 Driver' /v Managed /f >/dev/null 2>&1 || true
  interactive_log=$work/interactive.log
  (cd "$work" && exec timeout 180 "$WINE" pbxcollector.exe --interactive) >"$interactive_log" 2>&1 &
  interactive_pid=$!
  pids+=("$interactive_pid")
  caption="pbxcollector"
  in_time 60 "interactive: the window \"$caption\" appears" \
    eval 'xwininfo -name "$caption" >"$work/window.txt" 2>/dev/null'
  client_area() { grep -q "Width: 257" "$work/window.txt" && grep -q "Height: 68" "$work/window.txt"; }
  check "interactive: its client area is 257 x 68" client_area
  in_time 60 "interactive: the start ran" \
    logged "$interactive_log" "Service attempted to start with the following settings:"
  # Wine asks every window whether the session may end; the window says no.
  session_status=0
  run_wine "$work/end-session.log" wineboot --end-session || session_status=$?
  in_time 30 "interactive: the session's end is logged" \
    logged "$interactive_log" "Current Windows session ending."
  check "interactive: the session's end is refused and the program runs on" \
    eval '[[ $session_status != 0 ]] && ! ended "$interactive_pid"'
  run_wine "$work/taskkill.log" taskkill /im pbxcollector.exe || true
  in_time 30 "interactive: closing the window ends the process" ended "$interactive_pid"
  check "interactive: the close is logged as the user's" \
    logged "$interactive_log" "User has chosen Close command from Control menu box on form."

  # The switches that answer with a message box: its caption is the program's
  # title, and WM_CLOSE (taskkill) closes it as OK does.
  box_switch() {
    local switch=$1 log=$work/box$1.log box_pid
    (cd "$work" && exec timeout 120 "$WINE" pbxcollector.exe "$switch") >"$log" 2>&1 &
    box_pid=$!
    pids+=("$box_pid")
    in_time 60 "$switch: a message box \"pbxcollector\" appears" \
      eval 'xwininfo -name pbxcollector >/dev/null 2>&1'
    run_wine "$work/taskkill$switch.log" taskkill /im pbxcollector.exe || true
    in_time 30 "$switch: closing the box ends the process" ended "$box_pid"
  }
  box_switch --install
  check "--install: the service is registered" \
    run_wine "$work/sc-box-install.log" sc query MorvantiTCPServerService
  box_switch --remove
  check "--remove: the service is gone" \
    eval '! run_wine "$work/sc-box-remove.log" sc query MorvantiTCPServerService'

  # Started as Explorer or a shortcut starts it (here by cmd's start: no
  # console, no standard handles), a refusal shows a box instead of nothing.
  box_gone() { ! xwininfo -name pbxcollector >/dev/null 2>&1; }
  refusal_box() {
    local what=$1
    shift
    (cd "$work" && timeout 120 "$WINE" cmd /c start "" pbxcollector.exe "$@") >"$work/refusal.log" 2>&1 || true
    in_time 60 "$what: a message box \"pbxcollector\" says why" \
      eval 'xwininfo -name pbxcollector >/dev/null 2>&1'
    run_wine "$work/taskkill-refusal.log" taskkill /im pbxcollector.exe || true
    in_time 30 "$what: closing the box ends the program" box_gone
  }
  refusal_box "double-click (no switch, no service manager)"
  refusal_box "mistyped --instal from a shortcut" --instal
  pbx_wine_stop
  pbx_stop_xvfb
else
  fail "interactive: Xvfb did not start"
fi

# --- Service mode started by hand: the service manager never takes the process.
pbx_wine_start
hand_status=0
run_wine "$work/by-hand.log" pbxcollector.exe || hand_status=$?
check "by hand: no service manager, so the process unloads with status 1" \
  eval '[[ $hand_status == 1 ]] && logged "$work/by-hand.log" "Unload method invoked from code."'
check "by hand: the start never ran" \
  eval '! logged "$work/by-hand.log" "Service attempted to start"'
pbx_wine_stop

new_port
# --- The service: install, start, collect, refuse removal while running, stop, remove.
rm -rf "$work/data"
pbx_wine_start
# The first Wine process of a session starts Wine's service manager, which
# inherits its standard error: the service's entries land in this log.
service_log=$work/service.log
install_status=0
# Installed from the console twin: the service runs pbxcollector.exe all the same.
WINEDEBUG=$WINEDEBUG,fixme+netsh run_wine "$service_log" cmd /c pbxcollector --silentinstall ||
  install_status=$?
check "--silentinstall: ends with status 0" eval '[[ $install_status == 0 ]]'
run_wine "$work/reg-service.log" reg query \
  'HKLM\SYSTEM\CurrentControlSet\Services\MorvantiTCPServerService' || true
registered_as_auto_start() {
  logged "$work/reg-service.log" "\"Z:${work//\//\\}\\pbxcollector.exe\"" &&
    grep -q 'Start.*0x2' "$work/reg-service.log"
}
check "--silentinstall: the service runs this program, quoted, started automatically" \
  registered_as_auto_start
check "--silentinstall: the service has its description" \
  logged "$work/reg-service.log" "Collects the call records that telephone exchanges send"
# Wine's service manager accepts the recovery actions (the install would fail
# otherwise) but keeps none: they are checked only where it stores them, as
# SERVICE_FAILURE_ACTIONS: the reset period (86400 s = 0x15180), then three
# actions "restart (1) after 5000 ms (0x1388)".
if grep -q FailureActions "$work/reg-service.log"; then
  check "--silentinstall: the service restarts 5 s after a crash" \
    eval 'grep -qi "FailureActions.*REG_BINARY.*80510100" "$work/reg-service.log" &&
      grep -qi "FailureActions.*0100000088130000" "$work/reg-service.log"'
else
  echo "note: Wine's service manager keeps no recovery actions; not checked here"
fi
# Wine's netsh is a stub that only logs its arguments (and ends with 0): they
# show that the rule is asked for this program by its path, one argument each.
program_word=$(sed 's/\\/\\\\/g' <<<"Z:${work//\//\\}\\pbxcollector.exe")
rule_words='L"name=Morvanti TCP Server Service" L"dir=in"'
check "--silentinstall: an inbound firewall rule for this program's path" \
  logged "$service_log" "L\"add\" L\"rule\" $rule_words L\"action=allow\" L\"program=$program_word\""
check "--silentinstall: netsh's refusal would be a warning entry; there was none" \
  eval '! logged "$service_log" "Service installed without its firewall rule."'

run_wine "$work/net-start.log" net start MorvantiTCPServerService || true
in_time 60 "service: the start-up entry" \
  logged "$service_log" "Service attempted to start with the following settings:Version:1.2.1"
run_wine "$work/sc-qdescription.log" sc qdescription MorvantiTCPServerService || true
run_wine "$work/sc-query.log" sc query MorvantiTCPServerService || true
check "service: the service manager reports it running" grep -q "RUNNING" "$work/sc-query.log"
send tcp 127.0.0.2 "Service Mode LINE"
in_time 30 "service: site 1's file holds the line" holds 1 ip $'service mode line\r'

# Windows runs a service in session 0, apart from the user's session, and the
# instance check is per session: there the switch finds the service running and
# writes its warning. Wine has one session for all, so there the switch meets
# the running service as a second instance and is refused before it looks.
# Either way nothing is removed.
remove_status=0
run_wine "$work/remove-running.log" pbxcollector.exe --silentremove || remove_status=$?
check "--silentremove while running: refused as a second instance (one session under Wine)" \
  eval '[[ $remove_status == 1 ]] && logged "$work/remove-running.log" "Service already running"'
run_wine "$work/sc-query2.log" sc query MorvantiTCPServerService || true
check "--silentremove while running: the service stays, running" \
  grep -q "RUNNING" "$work/sc-query2.log"

run_wine "$work/net-stop.log" net stop MorvantiTCPServerService || true
in_time 30 "service: the stop is logged as an unload from code" \
  logged "$service_log" "Unload method invoked from code."
in_time 30 "service: the stop finalised the file to .dat" holds 1 dat $'service mode line\r'
run_wine "$work/sc-query3.log" sc query MorvantiTCPServerService || true
check "service: the service manager reports it stopped" grep -q "STOPPED" "$work/sc-query3.log"

# A failed install says why in an error entry (the box, when shown, says only
# that it failed): here the service exists already.
reinstall_status=0
run_wine "$work/reinstall.log" pbxcollector.exe --silentinstall || reinstall_status=$?
check "--silentinstall again: status 1, the system's reason in an error entry" \
  eval '[[ $reinstall_status == 1 ]] &&
    logged "$work/reinstall.log" "err:eventlog:ReportEventW L\"Service failed to install.\\r\\nCreateServiceW: "'

# A start that fails (no settings file) stops the service with the exit code of
# a settings failure, 78.
mv "$work/pbxcollector.ini" "$work/pbxcollector.ini.away"
run_wine "$work/net-start2.log" net start MorvantiTCPServerService || true
in_time 30 "service: a start without settings file is reported" \
  logged "$service_log" "INI file not found: "
stopped_with_exit_code() {
  run_wine "$work/sc-query5.log" sc query MorvantiTCPServerService &&
    grep -q "STOPPED" "$work/sc-query5.log" &&
    grep -q "WIN32_EXIT_CODE *: 1066" "$work/sc-query5.log" &&
    grep -q "SERVICE_EXIT_CODE *: 78 " "$work/sc-query5.log"
}
in_time 30 "service: the failed start leaves it stopped with its exit code" stopped_with_exit_code
mv "$work/pbxcollector.ini.away" "$work/pbxcollector.ini"

remove_status=0
WINEDEBUG=$WINEDEBUG,fixme+netsh run_wine "$work/remove.log" pbxcollector.exe --silentremove ||
  remove_status=$?
check "--silentremove: ends with status 0" eval '[[ $remove_status == 0 ]]'
check "--silentremove: the service is gone" \
  eval '! run_wine "$work/sc-query4.log" sc query MorvantiTCPServerService'
check "--silentremove: the firewall rule for this program's path is deleted" \
  logged "$work/remove.log" "L\"delete\" L\"rule\" $rule_words L\"program=$program_word\""
check "--silentremove: the event source is gone" \
  eval '! run_wine "$work/reg-gone.log" reg query "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\MorvantiTCPServerService"'

# --- The MSI: a silent install with its port, the service collecting under
# ProgramData as its own account, an upgrade that keeps settings and data, a
# removal that leaves them. Wine's msiexec runs the package's standard actions
# and its custom actions; what Wine leaves undone (MsiConfigureServices: the
# delayed start, the failure-actions flag, the SID type and the recovery;
# MsiLockPermissionsEx: the folders' rights) is checked in the package's tables.
if [[ -n $msi ]]; then
  new_port
  programs="$WINEPREFIX/drive_c/Program Files/pbxcollector"
  settings="$WINEPREFIX/drive_c/ProgramData/pbxcollector"
  data=$settings/data
  rm -rf "$programs" "$settings"
  winpath() { echo "Z:${1//\//\\}"; }
  upgrade_version=$(awk -F. '{ printf "%d.%d.%d", $1, $2, $3 + 1 }' <<<"$version")
  check "msi: an upgrade package $upgrade_version builds from the same files" \
    "$here/../../packaging/windows/build-msi.sh" "$build_files" "$upgrade_version" "$work/upgrade.msi"
  pbx_wine_stop
  pbx_wine_start
  msi_log=$work/msi-install.log
  msi_status=0
  WINEDEBUG=$WINEDEBUG,fixme+netsh run_wine "$msi_log" msiexec /i "$(winpath "$msi")" /qn \
    LOCAL_PORT="$port" || msi_status=$?
  check "msi: /i /qn LOCAL_PORT=$port ends with status 0" eval '[[ $msi_status == 0 ]]'
  check "msi: both programs in Program Files\\pbxcollector" \
    eval '[[ -f $programs/pbxcollector.exe && -f $programs/pbxcollector.com ]]'
  check "msi: the settings file in ProgramData\\pbxcollector has local_port=$port" \
    grep -q "^local_port=$port" "$settings/pbxcollector.ini"
  run_wine "$work/msi-reg.log" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\MorvantiTCPServerService' || true
  check "msi: the service runs the installed program as NT SERVICE\\MorvantiTCPServerService" \
    eval 'logged "$work/msi-reg.log" "C:\\Program Files\\pbxcollector\\pbxcollector.exe" &&
      logged "$work/msi-reg.log" "NT SERVICE\\MorvantiTCPServerService"'
  check "msi: the event source names the program's messages" \
    run_wine "$work/msi-source.log" reg query 'HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\MorvantiTCPServerService' /v EventMessageFile
  check "msi: inbound rules for TCP and for UDP on port $port alone" \
    eval 'logged "$msi_log" "L\"protocol=TCP\" L\"localport=$port\"" &&
      logged "$msi_log" "L\"protocol=UDP\" L\"localport=$port\"" &&
      logged "$msi_log" "L\"profile=domain,private\""'
  in_time 60 "msi: the service started with the settings in ProgramData" \
    logged "$msi_log" 'INI File: C:\\ProgramData\\pbxcollector\\pbxcollector.ini'
  # The exchanges of these runs, then a restart of the service to read them.
  cp "$settings/pbxcollector.ini" "$work/msi-installed.ini"
  pbx_write_settings "$settings" "$port"
  run_wine "$work/msi-stop.log" net stop MorvantiTCPServerService || true
  run_wine "$work/msi-start.log" net start MorvantiTCPServerService || true
  send tcp 127.0.0.2 "MSI TCP Site"
  in_time 30 "msi: site 1 (TCP) collected into ProgramData\\pbxcollector\\data" \
    holds 1 ip $'msi tcp site\r'
  send udp 127.0.0.3 "MSI UDP Site"
  in_time 30 "msi: site 2 (UDP) collected into ProgramData\\pbxcollector\\data" \
    holds 2 ip $'msi udp site\r'
  # Exit 0 once the service has written a status with both sites.
  in_time 40 "msi: typed --status in Program Files reads the service's status in ProgramData" \
    eval '(cd "$programs" && timeout 120 "$WINE" cmd /c "pbxcollector --status") >"$work/msi-status.log" 2>&1 &&
      logged "$work/msi-status.log" "127.0.0.3"'
  settings_before=$(sha256sum <"$settings/pbxcollector.ini")

  upgrade_status=0
  WINEDEBUG=$WINEDEBUG,fixme+netsh run_wine "$work/msi-upgrade.log" msiexec /i "$(winpath "$work/upgrade.msi")" /qn ||
    upgrade_status=$?
  check "msi: the upgrade to $upgrade_version ends with status 0" eval '[[ $upgrade_status == 0 ]]'
  check "msi: the upgrade keeps the settings file as it was" \
    eval '[[ "$(sha256sum <"$settings/pbxcollector.ini")" == "$settings_before" ]]'
  check "msi: the upgrade keeps the data (the stop finished both files)" \
    eval 'holds 1 dat $'"'"'msi tcp site\r'"'"' && holds 2 dat $'"'"'msi udp site\r'"'"''
  run_wine "$work/msi-products.log" reg query 'HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall' /s || true
  check "msi: one pbxcollector in Programs and Features, version $upgrade_version" \
    eval '[[ $(grep -c "DisplayName.*REG_SZ.*pbxcollector" "$work/msi-products.log") == 1 ]] &&
      grep -q "DisplayVersion.*REG_SZ.*$upgrade_version" "$work/msi-products.log"'
  run_wine "$work/msi-start2.log" net start MorvantiTCPServerService || true
  send tcp 127.0.0.2 "After The Upgrade"
  in_time 30 "msi: the upgraded service collects again" holds 1 ip $'after the upgrade\r'

  remove_status=0
  WINEDEBUG=$WINEDEBUG,fixme+netsh run_wine "$work/msi-remove.log" msiexec /x "$(winpath "$work/upgrade.msi")" /qn ||
    remove_status=$?
  check "msi: /x ends with status 0" eval '[[ $remove_status == 0 ]]'
  check "msi: /x removes the service" \
    eval '! run_wine "$work/msi-sc-gone.log" sc query MorvantiTCPServerService'
  check "msi: /x removes the programs" eval '[[ ! -e $programs/pbxcollector.exe && ! -e $programs/pbxcollector.com ]]'
  check "msi: /x deletes both firewall rules" \
    eval 'logged "$work/msi-remove.log" "L\"delete\" L\"rule\" L\"name=pbxcollector (TCP)\"" &&
      logged "$work/msi-remove.log" "L\"delete\" L\"rule\" L\"name=pbxcollector (UDP)\""'
  check "msi: /x leaves the settings and the data" \
    eval '[[ "$(sha256sum <"$settings/pbxcollector.ini")" == "$settings_before" ]] &&
      holds 2 dat $'"'"'msi udp site\r'"'"' && any_holds 1 dat $'"'"'msi tcp site\r'"'"' &&
      any_holds 1 dat $'"'"'after the upgrade\r'"'"''
  pbx_wine_stop

  # What Wine's msiexec does not apply, from the package's own tables.
  tables() { msiinfo export "$msi" "$1" | tr -d '\r'; }
  sid=S-1-5-80-1767471417-2716724854-2267385844-2316773427-1550586240
  check "msi tables: delayed start, failure-actions flag and unrestricted SID on install" \
    eval 'tables MsiServiceConfig | grep -qP "^DelayedStart\tMorvantiTCPServerService\t1\t3\t1\tProgram$" &&
      tables MsiServiceConfig | grep -qP "^FailureActionsFlag\tMorvantiTCPServerService\t1\t4\t1\tProgram$" &&
      tables MsiServiceConfig | grep -qP "^ServiceSidType\tMorvantiTCPServerService\t1\t5\t1\tProgram$"'
  check "msi tables: restart after 5 s for three failures a day, then nothing" \
    eval 'tables MsiServiceConfigFailureActions | grep -qF "86400			1[~]1[~]1[~]0	5000[~]5000[~]5000[~]0"'
  check "msi tables: MsiConfigureServices runs between InstallServices and StartServices" \
    eval 'tables InstallExecuteSequence | grep -qP "^MsiConfigureServices\t.*\t5850$"'
  check "msi tables: both folders for SYSTEM, Administrators and the service alone" \
    eval '[[ $(tables MsiLockPermissionsEx | grep -cF "D:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;$sid)") == 2 ]]'
  check "msi tables: version $version and the stable upgrade code" \
    eval 'tables Property | grep -qP "^ProductVersion\t$version$" &&
      tables Upgrade | grep -qi "6c0b8f4e-2d0a-4c57-9a57-2f6f1f8a3c11"'
  check "msi tables: the settings and data components are permanent, the settings file never overwritten" \
    eval 'tables Component | grep -qP "^Settings\t.*\t400\t" && tables Component | grep -qP "^DataFolder\t.*\t272\t"'
fi

# --- A serial site: COM5 is mapped in the prefix's dosdevices folder to one end
# of a pseudo-terminal pair (socat), the exchange writes on the other. The file
# must hold what the Linux build writes for the same bytes: one chunk, cleaned,
# with append_return's CR LF.
if command -v socat >/dev/null; then
  serial=$work/serial
  mkdir -p "$serial"
  cp "$work/pbxcollector.exe" "$serial/"
  socat -d -d pty,raw,echo=0,link="$serial/port" pty,raw,echo=0,link="$serial/exchange" \
    2>"$work/socat.log" &
  socat_pid=$!
  pids+=("$socat_pid")
  pbx_wait_for 10 logged "$work/socat.log" "starting data transfer loop" || true
  ln -sfn "$serial/port" "$WINEPREFIX/dosdevices/com5"
  printf '%s\r\n' "[TCP Server Service]" "local_port=$(pbx_free_port)" "file_interval=0" \
    "append_return=1" "" "[Sites]" "3=serial:COM5,baud=1200" >"$serial/pbxcollector.ini"
  # The service runs before left a wineserver up.
  pbx_wine_stop
  pbx_wine_start
  serial_log=$work/serial.log
  (cd "$serial" && exec timeout 120 "$WINE" cmd /c start /wait /b pbxcollector.exe --debug) \
    >"$serial_log" 2>&1 &
  serial_pid=$!
  pids+=("$serial_pid")
  in_time 60 "serial: COM5 (a pty) is opened with its line settings" \
    logged "$serial_log" "Serial port COM5 of site 3 open: 1200 8N1"
  printf 'Serial REC one\r\nserial rec two\r\n' >"$serial/exchange"
  serial_file() {
    find "$serial/data" -maxdepth 1 -type f -regextype posix-extended \
      -regex ".*/3_[0-9]{14}[0-9A-F]{5}\.$1" 2>/dev/null | head -n 1
  }
  serial_holds() {
    local file
    file=$(serial_file "$1")
    [[ -n $file ]] && [[ "$(od -An -c "$file")" == "$(printf 'serial rec one\r\nserial rec two\r\n\r\n' | od -An -c)" ]]
  }
  in_time 30 "serial: site 3's file holds the records as the Linux build writes them" serial_holds ip
  kill -INT "$serial_pid"
  in_time 30 "serial: Ctrl+C ends the process" ended "$serial_pid"
  check "serial: the shutdown finalised site 3's file to .dat" serial_holds dat
  pbx_wine_stop
  { kill -KILL "$socat_pid" && wait "$socat_pid"; } 2>/dev/null || true
  rm -f "$WINEPREFIX/dosdevices/com5"
else
  fail "serial: socat is not installed (scripts/install-deps)"
fi

if ((failed > 0)); then
  for log in "$work"/*.log; do show_log "$log"; done
fi
echo "wine-smoke: $passed passed, $failed failed"
((failed == 0))
