# Sourced by the Wine scripts: a Wine prefix of the build's own (never the
# user's ~/.wine), Wine kept quiet but for the event log, and the helpers that
# start and stop it. Every wait is bounded.

# pbx_wine_setup BUILD_FOLDER: sets WINE, WINESERVER and the environment, and
# creates the prefix on first use.
pbx_wine_setup() {
  export WINEPREFIX="$1/wine-prefix"
  export WINEARCH=win64
  # +eventlog: every ReportEventW shows on the process's standard error.
  export WINEDEBUG=-all,+eventlog
  # No Mono or Gecko installer prompts in a fresh prefix.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  WINE=/usr/lib/wine/wine64
  [[ -x $WINE ]] || WINE=$(command -v wine64 || command -v wine)
  WINESERVER=/usr/lib/wine/wineserver
  [[ -x $WINESERVER ]] || WINESERVER=$(command -v wineserver)
  if [[ ! -f $WINEPREFIX/system.reg ]]; then
    echo "wine: creating the prefix $WINEPREFIX"
    timeout 300 "$WINE" wineboot --init >"$1/wineboot.log" 2>&1
  fi
  pbx_wine_stop
}

# pbx_wine_start: a wineserver that stays up between the commands of a script,
# so that they share one session and one service manager.
pbx_wine_start() {
  timeout 30 "$WINESERVER" -p 300
}

# pbx_wine_stop: ends every Wine process of the prefix and the wineserver.
pbx_wine_stop() {
  timeout 30 "$WINESERVER" -k 2>/dev/null || true
  timeout 30 "$WINESERVER" -w 2>/dev/null || true
}

# pbx_wait_for SECONDS COMMAND...: polls COMMAND until it succeeds; fails when
# SECONDS pass first.
pbx_wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

# pbx_free_port: a port free for both TCP and UDP on the loopback.
pbx_free_port() {
  python3 "$(dirname "${BASH_SOURCE[0]}")/peer.py" free-port
}

# pbx_write_settings FOLDER PORT: the settings file of the Wine runs: no timed
# rotation, CR LF after every chunk, site 1 over TCP from 127.0.0.2 and site 2
# over UDP from 127.0.0.3 (its line ends in an inline comment).
pbx_write_settings() {
  printf '%s\r\n' \
    "[TCP Server Service]" \
    "local_port=$2" \
    "file_interval=0" \
    "append_return=1" \
    "" \
    "[Sites]" \
    "1=127.0.0.2" \
    "2=127.0.0.3,udp ; the UDP exchange" >"$1/pbxcollector.ini"
}

# pbx_start_xvfb LOG: a virtual display of its own (the first free number from
# 90) for Wine's windows; sets DISPLAY and XVFB_PID.
pbx_start_xvfb() {
  local display=90
  while [[ -e /tmp/.X$display-lock || -e /tmp/.X11-unix/X$display ]]; do display=$((display + 1)); done
  Xvfb ":$display" -screen 0 640x400x24 -nolisten tcp >"$1" 2>&1 &
  XVFB_PID=$!
  export DISPLAY=":$display"
  pbx_wait_for 20 xwininfo -root >/dev/null 2>&1
}

# pbx_stop_xvfb: stops the display pbx_start_xvfb started.
pbx_stop_xvfb() {
  if [[ -n ${XVFB_PID:-} ]]; then
    kill "$XVFB_PID" 2>/dev/null || true
    wait "$XVFB_PID" 2>/dev/null || true
    XVFB_PID=
  fi
  unset DISPLAY
}

# pbx_wine_draws_frames: with no window manager on the display, Wine draws
# window frames and title bars itself, as Windows would.
pbx_wine_draws_frames() {
  timeout 60 "$WINE" reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
}
