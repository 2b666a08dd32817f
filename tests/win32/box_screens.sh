#!/usr/bin/env bash
# The client's message boxes on a real (virtual) screen under Wine: each box is shown as
# kespatch.exe shows it, over the progress dialog (box_show.exe), the screen is taken,
# and the box's text area must show text, not one colour (Wine 8 paints a plain box that
# lies over another window of the same process as a black rectangle). Then the box is
# answered and the answer checked.
#
#   box_screens.sh BOX_SHOW_EXE DRIVER_EXE WINEPREFIX [SHOTS_DIR]
#
# SHOTS_DIR keeps a screenshot of each box (KIND.png). The boxes show on a virtual screen
# of the script's own, so no window of another test lies over them. Exits 77 (skipped)
# without Xvfb.
set -euo pipefail
box_show=$1
driver_exe=$2
export WINEPREFIX=${WINEPREFIX:-$3}
shots=${4:-}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winedbg.exe=d"}
command -v Xvfb >/dev/null || { echo "SKIP: no Xvfb for the boxes"; exit 77; }
for tool in xwd convert; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool not found (scripts/setup installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${TMPDIR:-/tmp}/kespatch-boxes.XXXXXX")
show_pid= xvfb_pid=
cleanup() {
  [ -z "$show_pid" ] || kill "$show_pid" 2>/dev/null || true
  [ -z "$xvfb_pid" ] || kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The first free display number from 200 on.
for n in $(seq 200 260); do
  [ -e "/tmp/.X$n-lock" ] && continue
  Xvfb ":$n" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 50); do
    [ -e "/tmp/.X11-unix/X$n" ] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [ -e "/tmp/.X11-unix/X$n" ] && kill -0 "$xvfb_pid" 2>/dev/null; then export DISPLAY=":$n"; break; fi
  kill "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=
done
[ -n "$xvfb_pid" ] || { echo "FAIL: could not start Xvfb" >&2; exit 1; }
cp "$box_show" "$work/box_show.exe"
driver() { DRIVER_PROCESS=$(basename "$work") wine "$driver_exe" "$@"; }
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# The static text of a message box has the id 65535 (0xFFFF) on Windows and under Wine.
text_id=65535

# KIND CAPTION TEXT BUTTON_ID ANSWER: the box KIND titled CAPTION shows TEXT; clicking
# BUTTON_ID answers ANSWER.
check_box() {
  local kind=$1 caption=$2 text=$3 button=$4 answer=$5
  (cd "$work" && exec wine ./box_show.exe "$kind" >"$work/$kind.out" 2>"$work/$kind.err") &
  show_pid=$!
  if ! driver wait "$caption" 30; then
    fail "$kind: no box titled '$caption'"
    kill "$show_pid" 2>/dev/null || true
    show_pid=
    return
  fi
  local shown
  shown=$(driver text "$caption" "$text_id" | tr -d '\r')
  [ "$shown" = "$text" ] || fail "$kind: the box says '$shown', not '$text'"
  # Let it paint; then the screen, and the box's text area cut out of it.
  sleep 1
  local x y w h
  read -r x y w h < <(driver rect "$caption" "$text_id" | tr -d '\r') || true
  if [ -z "${h:-}" ]; then
    fail "$kind: no text area found in the box"
  else
    xwd -root -silent >"$work/screen.xwd"
    local colours
    colours=$(convert "xwd:$work/screen.xwd" -crop "${w}x${h}+${x}+${y}" +repage -format %k info:)
    [ "$colours" -gt 1 ] || fail "$kind: the text area (${w}x${h} at $x,$y) is one colour: nothing readable"
    if [ -n "$shots" ]; then
      read -r x y w h < <(driver rect "$caption" 0 | tr -d '\r')
      mkdir -p "$shots"
      convert "xwd:$work/screen.xwd" -crop "${w}x${h}+${x}+${y}" +repage "$shots/$kind.png"
    fi
  fi
  driver command "$caption" "$button"
  local deadline=$((SECONDS + 30))
  while kill -0 "$show_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  if kill -0 "$show_pid" 2>/dev/null; then
    fail "$kind: the program did not end after the answer"
    kill "$show_pid" 2>/dev/null || true
  fi
  wait "$show_pid" 2>/dev/null || true
  show_pid=
  [ "$(tr -d '\r' <"$work/$kind.out")" = "$answer" ] || fail "$kind: answered '$(cat "$work/$kind.out")', not $answer"
}

check_box connect "ERROR" "Can't connect to Server" 1 ok
check_box resume "Resume the previous download" "Do you want to resume the previous download" 7 no
check_box write "Fail to write the file" 'data\maps\town.map' 1 ok
check_box open-write "open:write error" 'data\maps\town.map' 1 ok
check_box unpack "unpack error" "patch2.kgz" 1 ok
[ "$status" -eq 0 ] && echo "box_screens passed"
exit $status
