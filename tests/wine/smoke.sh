#!/usr/bin/env bash
# Runs the Windows program under Wine the way an installer and an exchange
# would: in debug mode with a TCP and a UDP site, as a second instance, in
# interactive mode with its window and through the message boxes of the install
# and remove switches (on a virtual display), reading a COM port mapped to a
# pseudo-terminal, started by hand
# without the service manager, and as a service installed, started, stopped,
# failing to start and removed through Wine's service manager.
#   tests/wine/smoke.sh path/to/pbxcollector.exe
# The runs happen in a fresh folder under the program's build folder, removed
# afterwards unless PBX_KEEP_WINE_RUNS=1 or a check failed.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
source "$here/wine-env.sh"

exe=$(realpath "${1:?usage: smoke.sh path/to/pbxcollector.exe}")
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
# site_file SITE EXT: the one file of SITE with extension EXT in the data folder.
site_file() {
  find "$work/data" -maxdepth 1 -type f -regextype posix-extended \
    -regex ".*/$1_[0-9]{14}[0-9A-F]{5}\.$2" 2>/dev/null | head -n 1
}
# holds SITE EXT TEXT: SITE's file with EXT holds exactly TEXT.
holds() {
  local file
  file=$(site_file "$1" "$2")
  [[ -n $file ]] && [[ "$(cat "$file")" == "$3" ]]
}
none_open() { [[ -z $(find "$work/data" -maxdepth 1 -name '*.ip') ]]; }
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

cp "$exe" "$work/pbxcollector.exe"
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
check "debug: the shutdown finalised site 1's file to .dat" holds 1 dat $'hello tcp site one\r'
check "debug: the shutdown finalised site 2's file to .dat" holds 2 dat $'udp datagram two\r'
check "debug: no .ip file is left" none_open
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
  caption="Morvanti TCP Server Service"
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
WINEDEBUG=$WINEDEBUG,fixme+netsh run_wine "$service_log" pbxcollector.exe --silentinstall ||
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
