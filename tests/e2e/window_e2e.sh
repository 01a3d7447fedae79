#!/usr/bin/env bash
# The real tagwell under Xvfb with trayer as the tray: a user types the demo
# login into the window, the window goes to the tray, a balloon announces the
# service, opcda reaches the items; a screenshot goes to the output folder.
#
#   window_e2e.sh BIN_DIR SOURCE_DIR OUTPUT_DIR
set -euo pipefail
bin=$1 source=$2 out=$3
mkdir -p "$out"
rm -f "$out"/*.png

work=$(mktemp -d)
pids=()
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -f "$work/app/Log/service.log" ] && tail -n 30 "$work/app/Log/service.log" >&2
  [ -f "$work/tagwell.out" ] && tail -n 60 "$work/tagwell.out" >&2
  [ -n "${DISPLAY:-}" ] && import -window root "$out/failure.png" 2>/dev/null || true
  exit 1
}
# Polls a command for up to $1 seconds.
within() {
  local limit=$1
  shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

export XDG_RUNTIME_DIR=$work/run XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data LANG=en_US.UTF-8
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS QT_QPA_PLATFORM
export LSAN_OPTIONS=suppressions=$source/tests/e2e/lsan-desktop.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}

Xvfb -displayfd 3 -screen 0 800x600x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.err" &
pids+=($!)
within 10 test -s "$work/display" || fail "Xvfb did not start: $(cat "$work/xvfb.err")"
export DISPLAY=:$(head -n1 "$work/display")
trayer --edge bottom --align right --widthtype pixel --width 120 --height 32 --transparent false --tint 0x404040 \
  >"$work/trayer.out" 2>&1 &
pids+=($!)

"$bin/platform-sim" --catalog "$source/tools/platform-sim/demo-catalog.json" --port 0 >"$work/sim.out" 2>&1 &
pids+=($!)
within 10 grep -q '^port ' "$work/sim.out" || fail "platform-sim did not start"
port=$(sed -n 's/^port \([0-9]*\)$/\1/p' "$work/sim.out" | head -n1)

app=$work/app
mkdir -p "$app/lang"
cp "$bin/tagwell" "$bin/libtagdepot.so" "$app/"
cp "$bin"/lang/*.ini "$app/lang/"
printf '[SERVER]\nSERVER_URL=http://127.0.0.1:%s\n' "$port" >"$app/sevconf.ini"

"$app/tagwell" >"$work/tagwell.out" 2>&1 &
tagwell=$!
pids+=($tagwell)

within 30 xdotool search --onlyvisible --name '^Kivasto$' || fail "no login window"
window=$(xdotool search --onlyvisible --name '^Kivasto$' | head -n1)
xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
import -window root "$out/login-window.png"
# The user-name box has the focus first; Tab goes on to the password.
xdotool type --delay 30 demo
xdotool key Tab
xdotool type --delay 30 demo123
xdotool key Return

within 60 grep -q 'balloon: .*running' "$app/Log/service.log" || fail "no service balloon"
sleep 0.5
import -window root "$out/tray-balloon.png"
! grep -q 'no system tray' "$app/Log/service.log" || fail "Tagwell saw no tray"
xdotool search --onlyvisible --name '^Kivasto$' >/dev/null && fail "the login window is still shown"
within 20 "$bin/opcda" status || fail "opcda cannot reach Tagwell's OPC server"

kill -TERM "$tagwell"
wait "$tagwell" || fail "tagwell ended with $?"
grep -q '====END====' "$app/Log/service.log" || fail "no END line"
echo "PASS: screenshots in $out"
