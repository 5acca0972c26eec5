#!/usr/bin/env bash
# scripts/check-windows --full: the Windows package proven end to end under Wine. Builds it first
# (scripts/build-windows --with-tests; the libraries come from the cache after the first time) and
# the Linux simulator, then, inside the private network namespace:
#   1. the tests cross-built for Windows, under Wine (offscreen);
#   2. korvombx.exe from the package against the Linux korvo-sim on loopback: controllers, modules,
#      a firmware send with a file and folder named outside ASCII, checked against the simulator's
#      memory, a read-back, inventory --json, history, the team history without its driver, and
#      Ctrl-C on a console;
#   3. KorvoMBXManager.exe on a virtual X server: it opens, scans the controllers and the modules,
#      a screenshot of it goes to build-mingw/windows-main-window.png, Alt+F4 closes it;
#   4. the installer, silently: the installed programs run, the uninstaller removes them.
# Says how long each step and the whole took.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build-mingw

outside() {
  . "$root/scripts/lib/packages.sh"
  korvo_install_packages check-windows wine wine64 fonts-wine xvfb xdotool imagemagick binutils util-linux
  local start=$SECONDS
  "$root/scripts/build-windows" --with-tests
  echo "check-windows: building the Linux simulator" >&2
  "$root/scripts/build" > /dev/null
  local status=0
  "$root/scripts/netns" bash "$0" --inside || status=$?
  echo "check-windows --full: $([ $status = 0 ] && echo passed || echo FAILED) in" \
    "$(( (SECONDS - start) / 60 ))m $(( (SECONDS - start) % 60 ))s under $(wine --version 2>/dev/null)"
  return $status
}

failures=0
step_start=0
step() {
  step_start=$SECONDS
  printf '\n== %s\n' "$*"
}
pass() { echo "PASS $* ($(( SECONDS - step_start )) s)"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }

inside() {
  [ "${KORVO_IN_NETNS:-}" = 1 ] || { echo "check-windows: only inside scripts/netns" >&2; exit 1; }
  . "$build/windows-env.sh"
  work=$(mktemp -d "$build/check.XXXXXX")
  sim_pid="" xvfb_pid=""
  trap cleanup EXIT
  # A fresh Wine prefix, so that no Wine server started elsewhere (outside the namespace) serves
  # this run, and nothing of an earlier run (settings, history) is seen.
  export WINEPREFIX="$work/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" WINEARCH=win64
  unset DISPLAY WAYLAND_DISPLAY
  wineboot --init > /dev/null 2>&1
  wineserver -w
  dress_prefix

  check_tests
  start_simulator
  check_console
  start_display
  check_window
  stop_simulator
  check_memory
  check_installer
  echo
  [ $failures = 0 ] && echo "check-windows --full: every step passed" || echo "check-windows --full: $failures step(s) FAILED"
  return $((failures > 0))
}

cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null && wait "$sim_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}

windows_path() { winepath -w "$1" 2>/dev/null; }

# The windows as on Windows: Wine draws their frame and caption itself (Xvfb has no window manager
# to do it), and finds its own fonts (Tahoma, and Marlett for the caption's buttons), which
# Debian's Wine looks for in the prefix's Fonts folder only.
dress_prefix() {
  cp /usr/share/wine/fonts/*.ttf "$WINEPREFIX/drive_c/windows/Fonts/"
  wine reg add 'HKCU\Software\Wine\X11 Driver' /v Decorated /d N /f > /dev/null 2>&1
  wineserver -w
}

# 1. The tests cross-built for Windows; the DLLs come from where they were built.
check_tests() {
  step "the tests cross-built for Windows, under Wine"
  local dirs="" d
  for d in "${KORVO_DLL_DIRS[@]}"; do dirs+="${dirs:+;}$(windows_path "$d")"; done
  if (cd "$build" && WINEPATH="$dirs" ctest --output-on-failure --timeout 900) > "$work/ctest.log" 2>&1; then
    pass "$(grep -c ' Passed ' "$work/ctest.log") tests: $(sed -n 's/.*Test *#[0-9]*: \([a-z_]*\) .* Passed.*/\1/p' "$work/ctest.log" | tr '\n' ' ')"
  else
    grep -E 'Passed|Failed|\*\*\*' "$work/ctest.log" || true
    tail -60 "$work/ctest.log"
    fail "the tests under Wine"
  fi
}

start_simulator() {
  mkdir -p "$work/dump"
  "$root/build/sim/korvo-sim" --dump-memory "$work/dump" > "$work/sim.log" 2>&1 &
  sim_pid=$!
  local i
  for i in $(seq 100); do
    grep -q "serving" "$work/sim.log" 2>/dev/null && return 0
    sleep 0.1
  done
  cat "$work/sim.log"
  fail "korvo-sim did not start"
  exit 1
}

stop_simulator() {
  kill -TERM "$sim_pid"
  wait "$sim_pid" || fail "korvo-sim did not stop cleanly"
  sim_pid=""
}

korvombx() {
  wine "$package/korvombx.exe" "$@"
}

# 2. korvombx.exe from the package against the simulator.
check_console() {
  package=$(find "$build/package" -mindepth 1 -maxdepth 1 -type d -name 'KorvoMBXManager-*' -print -quit)
  # "grüße-κ": a folder and file named outside every single-byte code page.
  local odd=$'gr\xc3\xbc\xc3\x9fe-\xce\xba'
  firmware_dir="$work/firmware $odd"
  readback_dir="$work/read-back $odd"
  mkdir -p "$firmware_dir" "$readback_dir"
  firmware="$firmware_dir/mbx-aio8 $odd.hex"
  cp "$root/samples/mbx-aio8-3.1.0.7.hex" "$firmware"

  step "korvombx.exe: controllers"
  korvombx --json controllers > "$work/controllers.json" 2> "$work/err.log" &&
    grep -q '"nad": *5' "$work/controllers.json" && grep -q '"nad": *12' "$work/controllers.json" &&
    pass "controllers 5 and 12 found" || { cat "$work/controllers.json" "$work/err.log"; fail "controllers"; }

  step "korvombx.exe: modules behind controller 5"
  korvombx modules --controller 5 > "$work/modules.txt" 2> "$work/err.log" &&
    grep -q "101" "$work/modules.txt" && grep -q "MBX-AIO8" "$work/modules.txt" &&
    pass "module 101 (MBX-AIO8) found" || { cat "$work/modules.txt" "$work/err.log"; fail "modules"; }

  step "korvombx.exe: send firmware from \"$(basename "$firmware")\" to module 101, new NAD 111"
  korvombx --quiet send --controller 5 --module 101 --new-nad 111 --firmware "$(windows_path "$firmware")" --yes \
    > "$work/send.txt" 2>&1 && pass "sent" || { cat "$work/send.txt"; fail "send"; }

  step "korvombx.exe: read the firmware back into \"$(basename "$readback_dir")\""
  korvombx --quiet read-firmware --controller 5 --module 111 --out "$(windows_path "$readback_dir")" \
    > "$work/read.txt" 2>&1 && [ -f "$readback_dir/MBX-AIO8 111.bin" ] && grep -q "$odd" "$work/read.txt" &&
    pass "$(basename "$readback_dir")/MBX-AIO8 111.bin written, the folder's name printed as it is" ||
    { cat "$work/read.txt"; ls -la "$work"; fail "read-firmware"; }

  step "korvombx.exe: inventory --json"
  korvombx --json inventory --controller 5 > "$work/inventory.json" 2> "$work/err.log" &&
    grep -q '"nad": *111' "$work/inventory.json" && pass "module 111 in the inventory" ||
    { cat "$work/inventory.json" "$work/err.log"; fail "inventory"; }

  step "korvombx.exe: history"
  korvombx history > "$work/history.txt" 2> "$work/err.log" &&
    grep "^.*firmware  *ok .* 101 -> 111 .*$odd" "$work/history.txt" | grep -q "3.1.0.7" &&
    grep -q "read firmware  *ok .* 111 .*$odd" "$work/history.txt" &&
    pass "the send (3.1.0.7 confirmed) and the read-back are in the history, with their files' names" ||
    { cat "$work/history.txt" "$work/err.log"; fail "history"; }

  step "korvombx.exe: the team history without Qt's PostgreSQL driver (the package carries SQLite's only)"
  local rc=0
  korvombx --history-server postgresql://korvo@127.0.0.1/korvombx history --server > "$work/team.txt" 2>&1 || rc=$?
  if [ $rc != 0 ] && grep -q "PostgreSQL driver of Qt" "$work/team.txt"; then
    pass "exit $rc, told: $(grep -m1 "PostgreSQL driver of Qt" "$work/team.txt" | tr -d '\r')"
  else
    cat "$work/team.txt"
    fail "the missing PostgreSQL driver (exit $rc)"
  fi

  check_ctrl_c
}

# A measurement meant to last a minute, ended by Ctrl-C typed on its console after a few seconds.
check_ctrl_c() {
  step "korvombx.exe: Ctrl-C on a console ends a bus quality measurement"
  { sleep 12; printf '\003'; sleep 20; } |
    script -qefc "wine '$package/korvombx.exe' bus-quality --controller 5 --module 102 --seconds 60; echo \"exit \$? after \$SECONDS s\"" \
      /dev/null > "$work/ctrl-c.txt" 2>&1 || true
  local took
  took=$(sed -n 's/.*exit 5 after \([0-9]*\) s.*/\1/p' "$work/ctrl-c.txt")
  if [ -n "$took" ] && [ "$took" -lt 50 ]; then
    pass "Ctrl-C after 12 s ended the 60 s measurement after $took s (exit 5, cancelled)"
  else
    sed -e 's/\x1b\[[0-9;?]*[A-Za-z]//g' "$work/ctrl-c.txt" | tail -20
    fail "Ctrl-C"
  fi
}

# The module's memory in the simulator holds the sample outside the header (bytes 80..143, where
# the program writes the serial number, the transfer date and the new NAD), and so does the file
# read back.
check_memory() {
  step "the firmware in the simulator's memory and in the file read back"
  objcopy -I ihex -O binary "$firmware" "$work/sent.bin"
  local size memory=$work/dump/5-111-20001.bin back="$readback_dir/MBX-AIO8 111.bin"
  size=$(stat -c %s "$work/sent.bin")
  if [ -f "$memory" ] && same_outside_header "$work/sent.bin" "$memory" "$size" &&
     [ "$(stat -c %s "$back")" = "$size" ] && same_outside_header "$work/sent.bin" "$back" "$size"; then
    pass "$size bytes, the same outside the header"
  else
    ls -la "$work/dump"
    fail "the firmware in memory or read back differs from the file sent"
  fi
}

same_outside_header() { # SENT OTHER SIZE
  cmp -s <(head -c 80 "$1") <(head -c 80 "$2") &&
    cmp -s <(tail -c +145 "$1") <(head -c "$3" "$2" | tail -c +145)
}

# A virtual X server for the windows; its socket is a file, so the number is picked at random among
# many to stay clear of other runs on this computer.
start_display() {
  export DISPLAY=:$((300 + RANDOM % 600))
  Xvfb "$DISPLAY" -screen 0 1280x900x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  xvfb_pid=$!
  sleep 2
}

# The id of the program's main window once it shows (within a minute), empty if it never does.
main_window() {
  local id="" i
  for i in $(seq 60); do
    id=$(xdotool search --onlyvisible --name '^KorvoMBXManager' 2>/dev/null | head -1) && [ -n "$id" ] && break
    sleep 1
  done
  echo "$id"
}

# 3. The window, worked by keyboard as a user would: Scan (Alt+S), the first controller chosen in
# the list (a click in its empty part, Down, Space), Scan MBX (Alt+C); the simulator's log shows
# the window's frames on that controller's module bus. Alt+F4 closes it.
check_window() {
  step "KorvoMBXManager.exe: opens, scans controllers and modules"
  local sim_lines app
  sim_lines=$(wc -l < "$work/sim.log")
  (cd "$root/samples" && exec wine "$package/KorvoMBXManager.exe") > "$work/window.log" 2>&1 &
  app=$!
  local id
  id=$(main_window)
  if [ -z "$id" ]; then
    cat "$work/window.log"
    fail "the window did not open"
    return
  fi
  xdotool windowfocus --sync "$id" 2>/dev/null || true
  sleep 2
  xdotool key --window "$id" alt+s
  sleep 5
  xdotool mousemove --window "$id" 60 400 click 1
  sleep 1
  xdotool key --window "$id" Down space
  sleep 2
  xdotool key --window "$id" alt+c
  sleep 10
  import -display "$DISPLAY" -window root "$work/window-full.png"
  # The window itself, frame and caption included: its place and size on the virtual screen.
  local geometry
  geometry=$(xdotool getwindowgeometry --shell "$id")
  eval "$geometry"
  convert "$work/window-full.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$build/windows-main-window.png"
  local scanned=0 closed=0 i
  tail -n +"$((sim_lines + 1))" "$work/sim.log" | grep -q "module bus of controller NAD 5: .*from the PC" && scanned=1
  xdotool key --window "$id" alt+F4
  for i in $(seq 20); do
    kill -0 "$app" 2>/dev/null || break
    sleep 1
  done
  kill -0 "$app" 2>/dev/null || { wait "$app" && closed=1; }
  wineserver -k 2>/dev/null || true
  wineserver -w
  if [ $scanned = 1 ] && [ $closed = 1 ]; then
    pass "controller 5's modules scanned from the window, closed by Alt+F4; the screenshot is" \
      "$build/windows-main-window.png (look at it before copying it to docs/)"
  else
    cat "$work/window.log"
    fail "the window: modules of controller 5 scanned: $scanned, closed by Alt+F4 with exit 0: $closed"
  fi
}

# 4. The installer: silent install for the current user, the programs run from there, the
# uninstaller takes away the programs, the Start menu entries and the entry in the list of
# installed programs, and leaves the user's service history alone.
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\KorvoMBXManager'

check_installer() {
  step "the installer: silent install, run, uninstall"
  local setup version
  setup=$(find "$build/package" -maxdepth 1 -name 'KorvoMBXManager-*-setup.exe' -print -quit)
  version=$(basename "$setup" -setup.exe)
  version=${version#KorvoMBXManager-}
  wine "$setup" /S /CurrentUser > /dev/null 2>&1
  wineserver -w
  local installed
  installed=$(dirname "$(find "$WINEPREFIX/drive_c" -path '*/Programs/KorvoMBXManager/korvombx.exe' -print -quit)")
  if [ ! -f "$installed/KorvoMBXManager.exe" ] || [ ! -f "$installed/Uninstall.exe" ]; then
    fail "the installer put no programs in place"
    return
  fi
  local menu="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/KorvoMBXManager"
  local links registered
  links=$(find "$menu" -name '*.lnk' 2>/dev/null | wc -l)
  registered=$(wine reg query "$uninstall_key" /v DisplayVersion 2>/dev/null | tr -d '\r' | awk '/DisplayVersion/ { print $NF }')
  if ! wine "$installed/korvombx.exe" --help > "$work/installed.txt" 2>&1 || ! grep -q "^Usage: korvombx" "$work/installed.txt"; then
    cat "$work/installed.txt"
    fail "the installed korvombx.exe does not run"
    return
  fi
  wine "$installed/KorvoMBXManager.exe" > /dev/null 2>&1 &
  local app=$! id
  id=$(main_window)
  if [ -z "$id" ]; then
    fail "the installed KorvoMBXManager.exe shows no window"
    return
  fi
  xdotool key --window "$id" alt+F4 2>/dev/null
  wait "$app" || true
  wineserver -w
  local history="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local/Ardentia/KorvoMBXManager/history.sqlite"
  wine "$installed/Uninstall.exe" /S /CurrentUser > /dev/null 2>&1
  wineserver -w
  local gone=1
  { [ -e "$installed" ] || [ -e "$menu" ] || wine reg query "$uninstall_key" > /dev/null 2>&1; } && gone=0
  if [ "$links" = 2 ] && [ "$registered" = "$version" ] && [ $gone = 1 ] && [ -f "$history" ]; then
    pass "installed $version into $(basename "$(dirname "$installed")")/KorvoMBXManager with 2 Start menu" \
      "entries and its entry among the installed programs; both programs ran; the uninstaller took" \
      "all of it away and left the service history"
  else
    ls -la "$installed" "$menu" 2>&1 | head -20
    fail "Start menu entries: $links (2 expected); registered version: '$registered' ($version" \
      "expected); gone after the uninstall: $gone; service history kept: $([ -f "$history" ] && echo 1 || echo 0)"
  fi
}

if [ "${1:-}" = "--inside" ]; then
  inside
else
  outside
fi
