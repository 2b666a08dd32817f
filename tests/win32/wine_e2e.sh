#!/usr/bin/env bash
# End to end under Wine with the real binaries: the native kespatch-server on
# 127.0.0.1:7431 serving a patch root made by kespack, and kespatch.exe patching a
# temporary game folder, where the stand-in kesexe.exe records the command line it was
# started with. dialog_driver.exe clicks the dialogs as a player would.
#
#   wine_e2e.sh CASE KESPATCH_EXE KESEXE_EXE DRIVER_EXE KESPATCH_SERVER KESPACK WINEPREFIX
#
# Cases: full_run (package, plain file, notice confirmed; then an up-to-date run whose
# notice is closed), cancel_resume (Cancel during a download, then the next run resumes
# it), self_update (patches deliver kespatch.exe itself), korean (a tree of Korean names
# published from UTF-8, patched by a Korean player: Wine under ko_KR.UTF-8 runs with the
# ANSI code page 949 and maps its names to the file system's UTF-8). Exits 77 (skipped)
# when the native tools, a display or the Korean locale are missing. Every wait is
# bounded.
set -euo pipefail

# As root, each case runs in a network namespace of its own, as the native end-to-end
# cases do, with a copy of the Wine prefix: Wine's server creates the sockets of the
# Windows programs, so it must be one started inside the namespace, not the server of the
# shared prefix that other tests keep running outside it. The X display is reached through
# the file system, which the namespace shares. (Other users keep to the ctest resource
# lock: a user namespace would give Wine another user id.)
if [ -z "${KESPATCH_E2E_NETNS:-}" ] && [ "$(id -u)" -eq 0 ] && command -v unshare >/dev/null &&
  command -v ip >/dev/null && unshare --net true 2>/dev/null; then
  exec env KESPATCH_E2E_NETNS=1 unshare --net bash "$0" "$@"
fi
if [ -n "${KESPATCH_E2E_NETNS:-}" ]; then
  ip link set lo up || { echo "FAIL: cannot bring up the loopback of the test's namespace" >&2; exit 1; }
fi

case_name=$1
kespatch_exe=$2
kesexe_exe=$3
driver_exe=$4
server=$5
kespack=$6
export WINEPREFIX=${WINEPREFIX:-$7}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winedbg.exe=d"}
for tool in "$server" "$kespack"; do
  [ -x "$tool" ] || { echo "SKIP: native tool $tool is missing (build the linux preset first)"; exit 77; }
done
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no DISPLAY for the dialogs"; exit 77; }

E2E_PORT_WAIT=180  # other test runs on this machine may serve the port for a while
. "$(dirname "$0")/../support/e2e_lib.sh"
e2e_init kespatch-wine-e2e
# A copy of the shared prefix, whose Wine server is started in the namespace.
[ -z "${KESPATCH_E2E_NETNS:-}" ] || copy_wine_prefix "$WINEPREFIX"

# The game folder holds the client and the stand-in game, as an installed game does; the
# stand-in records into kesexe_record.txt beside itself.
make_game() {
  mkdir -p "$work/game"
  cp "$kespatch_exe" "$work/game/kespatch.exe"
  cp "$kesexe_exe" "$work/game/kesexe.exe"
}

# Only the dialogs of the kespatch.exe in this game folder: other tests of the prefix
# show dialogs with the same captions.
driver() { DRIVER_PROCESS=$(basename "$work") wine "$driver_exe" "$@"; }

# start_client LOG ARGS...: kespatch.exe in the game folder, in the background.
start_client() {
  local log=$1
  shift
  (cd "$work/game" && exec env -u KESEXE_RECORD wine ./kespatch.exe "$@" >"$log" 2>&1) &
  client_pid=$!
}

record() { cat "$work/game/kesexe_record.txt" 2>/dev/null || true; }
recorded() { [ -s "$work/game/kesexe_record.txt" ]; }

# What full_run (e2e_lib.sh) needs of this client: the dialogs are read and answered with
# the driver, and what they showed goes into the run's log. The stand-in records the
# whole command line, which Windows quotes argument by argument.
finished_status=1
client_run() {
  local log=$1 notice=$2 text
  shift 2
  start_client "$log" "$@"
  driver wait "KESTRAVO NOTICE" 60 || fail "$log: no notice dialog"
  driver text "KESTRAVO NOTICE" 1005 | tr -d '\r' >>"$log"
  echo >>"$log"
  driver text "patch client" 1000 | tr -d '\r' >>"$log"
  if [ "$notice" = ok ]; then
    text=$(driver text "KESTRAVO NOTICE" 1 | tr -d '\r')
    [ "$text" = OK ] || fail "$log: OK button text '$text'"
    driver command "KESTRAVO NOTICE" 1
  else
    driver close "KESTRAVO NOTICE"
  fi
  wait_client
}
launched() { recorded; }
forget_launch() { rm -f "$work/game/kesexe_record.txt"; }
launched_with() {
  local line="kesexe.exe 1kes1" arg quoted
  for arg in "$@"; do
    quoted=$arg
    if [[ $arg == *[\ \"]* ]]; then
      quoted=${arg//\"/\\\"}
      quoted="\"$quoted\""
    fi
    line+=" $quoted"
  done
  [ "$(record | tr -d '\r')" = "$line" ]
}

cancel_resume() {
  mkdir -p "$work/root" "$work/plain"
  head -c $((96 * 1024 * 1024)) /dev/urandom >"$work/plain/large.bin"
  "$kespack" publish "$work/root" --plain "$work/plain/large.bin" --unrecorded \
    >"$work/publish.log" 2>&1 || fail "kespack publish failed"
  # A client that writes what its ring holds each turn takes 96 MiB from loopback in well
  # under a second: the server's cap keeps the file arriving while Cancel is pressed.
  server_extra="--max-rate 24" start_server
  make_game

  # Cancel while the file is being received: the process ends, the game does not start.
  start_client "$work/cancel.log"
  driver wait-text "patch client" 1000 "Receiving" 60 || fail "cancel: no download in the status line"
  driver command "patch client" 2
  wait_client
  [ "$status" -eq 1 ] || fail "cancel: exit code $status, expected 1"
  ! recorded || fail "cancel: the game was started"
  local size
  size=$(stat -c %s "$work/game/$(staged_name large.bin)" 2>/dev/null || echo 0)
  [ "$size" -gt 0 ] && [ "$size" -lt $((96 * 1024 * 1024)) ] || fail "cancel: partial file of $size bytes"
  [ ! -e "$work/game/large.bin" ] || fail "cancel: the partial file is in the game folder"

  # The next run asks to resume; Yes continues after the bytes already there.
  start_client "$work/resume.log"
  driver wait "Resume the previous download" 60 || fail "resume: no question"
  driver command "Resume the previous download" 6  # IDYES
  wait_client
  [ "$status" -eq 1 ] || fail "resume: exit code $status, expected 1"
  cmp -s "$work/plain/large.bin" "$work/game/large.bin" || fail "resume: the file differs from the served one"
  wait_for 20 recorded || fail "resume: kesexe.exe was not started"
  echo "cancel_resume passed"
}

# A patch delivers the client's own file, which Windows cannot write while it runs: first
# in a package under another case (a copy of the client with a marker appended), then as
# a plain file beside a package (the stand-in game, so its record shows who ran). Each is
# installed and its patch recorded, and the next run is the new file.
self_update() {
  mkdir -p "$work/root" "$work/src" "$work/src2" "$work/plain"
  cp "$kespatch_exe" "$work/src/KESPATCH.EXE"
  printf 'client two' >>"$work/src/KESPATCH.EXE"
  printf 'one\n' >"$work/src/data.txt"
  printf 'Updated' >"$work/notice.txt"
  "$kespack" publish "$work/root" "$work/src" --notice "$work/notice.txt" >"$work/publish.log" 2>&1 ||
    fail "kespack publish 1 failed"
  start_server
  make_game
  client_file() { find "$work/game" -maxdepth 1 -iname kespatch.exe; }

  start_client "$work/first.log"
  driver wait "KESTRAVO NOTICE" 60 || fail "first run: no notice dialog"
  driver command "KESTRAVO NOTICE" 1
  wait_client
  [ "$(client_file | wc -l)" -eq 1 ] || fail "first run: client files $(client_file)"
  cmp -s "$work/src/KESPATCH.EXE" "$(client_file)" || fail "first run: the packaged client was not installed"
  [ "$(od -An -tx1 "$work/game/patch.inf" | tr -d ' \n')" = 01000000 ] || fail "first run: patch 1 not recorded"
  cmp -s "$work/src/data.txt" "$work/game/data.txt" || fail "first run: data.txt not installed"
  aside() { find "$work/game" -maxdepth 1 -iname kespatch.exe.old; }
  cmp -s "$kespatch_exe" "$(aside)" || fail "first run: the old client was not moved aside"

  # Up to date: the packaged client runs, and at its start removes what the update moved
  # aside.
  start_client "$work/up-to-date.log"
  driver wait "KESTRAVO NOTICE" 60 || fail "up-to-date run: no notice dialog"
  [ -z "$(aside)" ] || fail "up-to-date run: kespatch.exe.old stays"
  driver command "KESTRAVO NOTICE" 1
  wait_client

  # In the case patch 1 used: kespack refuses a name that differs from an earlier patch's
  # only in case (Windows would take them for one file, Linux for two).
  cp "$kesexe_exe" "$work/plain/KESPATCH.EXE"
  printf 'two\n' >"$work/src2/data.txt"
  "$kespack" publish "$work/root" "$work/src2" --plain "$work/plain/KESPATCH.EXE" >>"$work/publish.log" 2>&1 ||
    fail "kespack publish 2 failed"
  kill -HUP "$server_pid"
  rescanned() { grep -q "rescan" "$work/server.log"; }
  wait_for 10 rescanned || fail "the server did not rescan its root"
  rm -f "$work/game/kesexe_record.txt"
  start_client "$work/second.log"
  driver wait "KESTRAVO NOTICE" 60 || fail "second run: no notice dialog"
  driver command "KESTRAVO NOTICE" 1
  wait_client
  cmp -s "$work/plain/KESPATCH.EXE" "$(client_file)" || fail "second run: the plain client was not installed"
  cmp -s "$work/src/KESPATCH.EXE" "$(aside)" || fail "second run: the packaged client was not moved aside"
  [ "$(od -An -tx1 "$work/game/patch.inf" | tr -d ' \n')" = 02000000 ] || fail "second run: patch 2 not recorded"
  cmp -s "$work/src2/data.txt" "$work/game/data.txt" || fail "second run: data.txt not installed"
  wait_for 20 recorded || fail "second run: kesexe.exe was not started"

  rm -f "$work/game/kesexe_record.txt"
  start_client "$work/third.log" -third
  wait_client
  wait_for 20 recorded || fail "third run: the delivered client did not run"
  record | tr -d '\r' | grep -qi 'kespatch\.exe"* -third$' || fail "third run: recorded '$(record)'"
  echo "self_update passed"
}

korean() {
  make_korean_tree
  start_server
  make_game

  # Both Wine processes as a Korean player's: the locale gives them code page 949.
  export LANG=ko_KR.UTF-8 LC_ALL=ko_KR.UTF-8
  start_client "$work/korean.log"
  driver wait "KESTRAVO NOTICE" 60 || fail "korean: no notice dialog"
  # The edit control's text, in code page 949 with CR LF line ends, so it shows line by
  # line (the driver's text-mode output makes each LF a CR LF: CR CR LF is a CR LF).
  driver text "KESTRAVO NOTICE" 1005 >"$work/notice-control.txt"
  printf '서버 점검 안내\r\r\n오전 10시부터 11시까지\r\r\n감사합니다\r\r\n\r\n' | iconv -f UTF-8 -t CP949 |
    cmp -s - "$work/notice-control.txt" ||
    fail "korean: notice text '$(iconv -f CP949 -t UTF-8 <"$work/notice-control.txt" | od -c | head -n 8)'"
  driver command "KESTRAVO NOTICE" 1
  wait_client
  [ "$status" -eq 1 ] || fail "korean: exit code $status, expected 1"
  wait_for 20 recorded || fail "korean: kesexe.exe was not started"
  diff -r -x kesexe.exe -x kespatch.exe -x kesexe_record.txt -x patch.inf "$work/expected" "$work/game" \
    >"$work/diff.log" 2>&1 || fail "korean: the game folder differs from the published tree"
  [ "$(od -An -tx1 "$work/game/patch.inf" | tr -d ' \n')" = 01000000 ] || fail "korean: patch.inf is not patch 1"
  echo "korean passed"
}

"$case_name"
