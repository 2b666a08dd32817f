#!/usr/bin/env bash
# End to end with the real binaries: kespatch-server on 127.0.0.1:7431 serving a patch root
# made by kespack, and bin/kespatch patching a temporary game folder, where a stand-in
# kesexe.exe records the command line it is started with.
#
#   kespatch_e2e.sh CASE KESPATCH KESPATCH_SERVER KESPACK KESEXE
#
# Cases: full_run, resume, update_resume, disk_space (root only: a small tmpfs in a mount
# namespace), no_server, second_instance (with --help), korean (a tree of Korean names
# published from UTF-8, patched under ko_KR.UTF-8 and under the C locale). Every wait is
# bounded.
set -euo pipefail

# Where the system allows it, each case runs in a network namespace of its own, with a
# loopback nobody else uses: other builds' end-to-end runs (other presets, other ctest
# runs) need port 7431 as well. Elsewhere the ctest resource lock keeps ours apart.
. "$(dirname "$0")/../support/netns.sh"
own_netns "$0" "$@"

# disk_space mounts a small file system over the game folder: in a mount namespace of
# its own, where the system lets it have one.
if [ "$1" = disk_space ] && [ -z "${KESPATCH_E2E_MOUNTNS:-}" ] && [ "$(id -u)" -eq 0 ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  exec env KESPATCH_E2E_MOUNTNS=1 unshare --mount --propagation private bash "$0" "$@"
fi

case_name=$1
kespatch=$2
server=$3
kespack=$4
kesexe=$5
. "$(dirname "$0")/../support/e2e_lib.sh"
e2e_init kespatch-e2e

# A game folder with the stand-in game client. Each run gets its own runtime folder, so
# the instance lock never meets a kespatch of the user running the tests.
make_game() {
  mkdir -p "$work/game" "$work/run"
  chmod 700 "$work/run"
  cp "$kesexe" "$work/game/kesexe.exe"
}

# run_client LOG INPUT ARGS...: runs kespatch in the game folder with INPUT as standard
# input and its output in LOG; sets status.
run_client() {
  local log=$1 input=$2
  shift 2
  set +e
  (cd "$work/game" && XDG_RUNTIME_DIR="$work/run" KESEXE_RECORD="$work/record.txt" \
    timeout 60 "$kespatch" "$@" <"$input" >"$log" 2>&1)
  status=$?
  set -e
  [ "$status" -ne 124 ] || fail "kespatch did not end within 60 s"
}

# The stand-in is started without anyone waiting for it: wait for its record.
recorded() { [ -s "$work/record.txt" ]; }

# What full_run (e2e_lib.sh) needs of this client. The notice is confirmed by a line and
# closed by the end of input; the stand-in records its arguments one a line.
finished_status=0
client_run() {
  local log=$1 notice=$2 input=/dev/null
  shift 2
  if [ "$notice" = ok ]; then
    printf '\n' >"$work/answer.txt"
    input=$work/answer.txt
  fi
  run_client "$log" "$input" "$@"
}
launched() { recorded; }
forget_launch() { rm -f "$work/record.txt"; }
launched_with() { printf '%s\n' 1kes1 "$@" | cmp -s - "$work/record.txt"; }
full_run_shown() {
  [ "$(head -n 1 "$1")" = "Connect to KESTRAVO Patch Server" ] || fail "first run: no start-up status line"
  local lines
  lines=$(wc -l <"$1")
  [ "$lines" -le 40 ] || fail "first run: $lines output lines for one patch"
}

no_server() {
  make_game
  wait_port_free

  # The connection box is answered by the end of input: exit status 1, no game.
  run_client "$work/refused.log" /dev/null
  [ "$status" -eq 1 ] || fail "no server: exit status $status, expected 1"
  grep -q "Can't connect to Server" "$work/refused.log" || fail "no server: no connection box"

  # Ctrl-C while the box waits for its answer: the program ends at once with status 1.
  mkfifo "$work/input"
  (cd "$work/game" && XDG_RUNTIME_DIR="$work/run" KESEXE_RECORD="$work/record.txt" \
    exec "$kespatch" <"$work/input" >"$work/cancel.log" 2>&1) &
  client_pid=$!
  exec 4>"$work/input"  # keeps the input open: only Ctrl-C can end the box
  wait_for 30 grep -q '\[Enter\]' "$work/cancel.log" || fail "cancel: the box did not show"
  kill -INT "$client_pid"
  # A watchdog, so a client that ignores Ctrl-C fails the case instead of hanging it.
  (sleep 20; kill -KILL "$client_pid") >/dev/null 2>&1 &
  watchdog=$!
  set +e
  wait "$client_pid"
  status=$?
  set -e
  kill "$watchdog" 2>/dev/null || true
  client_pid=
  exec 4>&-
  [ "$status" -eq 1 ] || fail "cancel: exit status $status, expected 1"
  [ ! -e "$work/record.txt" ] || fail "cancel: the game was started"
  echo "no_server passed"
}

# An earlier run left part of the package behind: the resume question is answered from
# standard input. Yes goes on from the bytes on disk; No starts the file over, so a
# damaged head is replaced.
resume() {
  mkdir -p "$work/root" "$work/src/data"
  head -c 400000 /dev/urandom >"$work/src/data/big.bin"
  "$kespack" publish "$work/root" "$work/src" >"$work/publish.log" 2>&1 || fail "kespack publish failed"
  local package="$work/root/1/patch1.kgz"
  [ -f "$package" ] || fail "kespack did not make $package"
  start_server
  make_game

  local size
  size=$(stat -c %s "$package")
  # The record an earlier run of this download leaves: patch, announced size, name.
  printf '1 %d patch1.kgz\n' "$size" >"$work/game/kespatch.resume"
  mkdir -p "$work/game/kespatch.staging/recv"
  head -c 100000 "$package" >"$work/game/$(staged_name patch1.kgz)"
  printf 'y\n' >"$work/yes.txt"
  run_client "$work/resume-yes.log" "$work/yes.txt"
  [ "$status" -eq 0 ] || fail "resume yes: exit status $status, expected 0"
  grep -q 'Resume the previous download' "$work/resume-yes.log" || fail "resume yes: no resume question"
  cmp -s "$work/src/data/big.bin" "$work/game/data/big.bin" || fail "resume yes: big.bin not installed as packed"
  [ ! -e "$work/game/kespatch.resume" ] || fail "resume yes: the record outlived the download"
  grep -q "1 files, $((size - 100000)) bytes" "$work/server.log" || fail "resume yes: the server did not resume at 100000"

  rm -rf "$work/game/data" "$work/game/patch.inf"
  printf '1 %d patch1.kgz\n' "$size" >"$work/game/kespatch.resume"
  mkdir -p "$work/game/kespatch.staging/recv"
  head -c 100000 /dev/zero >"$work/game/$(staged_name patch1.kgz)"  # not the package's head
  printf ' No \n' >"$work/no.txt"
  run_client "$work/resume-no.log" "$work/no.txt"
  [ "$status" -eq 0 ] || fail "resume no: exit status $status, expected 0"
  grep -q 'Resume the previous download' "$work/resume-no.log" || fail "resume no: no resume question"
  cmp -s "$work/src/data/big.bin" "$work/game/data/big.bin" || fail "resume no: big.bin not installed as packed"
  grep -q "1 files, $size bytes" "$work/server.log" || fail "resume no: the server did not send the whole package"
  echo "resume passed"
}

# A plain file replaced by later patches: a smaller one on disk (patch 1's) and then one of
# the same size (patch 2's) are older versions, not downloads to resume. No question is
# asked, and each run ends with the new file.
rescanned_after() { [ "$(grep -c ' rescan: ' "$work/server.log" || true)" -gt "$1" ]; }

update_resume() {
  mkdir -p "$work/root"
  for n in 1 2 3; do
    mkdir -p "$work/p$n/src"
    printf 'patch %d\n' "$n" >"$work/p$n/src/version.txt"  # a package, so that the patch is recorded
  done
  head -c 1000 /dev/urandom >"$work/p1/news.txt"
  head -c 3000 /dev/urandom >"$work/p2/news.txt"
  head -c 3000 /dev/urandom >"$work/p3/news.txt"
  "$kespack" publish "$work/root" "$work/p1/src" --plain "$work/p1/news.txt" >"$work/publish.log" 2>&1 ||
    fail "publish 1 failed"
  start_server
  make_game
  run_client "$work/run1.log" /dev/null
  [ "$status" -eq 0 ] || fail "patch 1: exit status $status, expected 0"
  cmp -s "$work/p1/news.txt" "$work/game/news.txt" || fail "patch 1: news.txt not received"
  for n in 2 3; do
    "$kespack" publish "$work/root" "$work/p$n/src" --plain "$work/p$n/news.txt" >>"$work/publish.log" 2>&1 ||
      fail "publish $n failed"
    # The running server serves the new patch after a rescan, as an operator's would.
    rescans=$(grep -c ' rescan: ' "$work/server.log" || true)
    kill -HUP "$server_pid"
    wait_for 20 rescanned_after "$rescans" || fail "kespatch-server did not rescan after SIGHUP"
    run_client "$work/run$n.log" /dev/null
    [ "$status" -eq 0 ] || fail "patch $n: exit status $status, expected 0"
    ! grep -q 'Resume the previous download' "$work/run$n.log" || fail "patch $n: asked to resume an older file"
    cmp -s "$work/p$n/news.txt" "$work/game/news.txt" || fail "patch $n: news.txt is not patch $n's"
    [ "$(od -An -tx1 "$work/game/patch.inf" | tr -d ' \n')" = "0${n}000000" ] || fail "patch $n: not recorded"
  done
  [ ! -e "$work/game/kespatch.resume" ] || fail "the record outlived the downloads"
  echo "update_resume passed"
}

# A game folder on a file system too small for the package: a box names the sizes, nothing
# is written, exit status 1. Needs a mount namespace (root); skipped clearly otherwise.
disk_space() {
  [ -n "${KESPATCH_E2E_MOUNTNS:-}" ] || { echo "SKIPPED: disk_space needs root for a tmpfs in a mount namespace"; exit 0; }
  mkdir -p "$work/root" "$work/src" "$work/game" "$work/run"
  chmod 700 "$work/run"
  head -c 3000000 /dev/urandom >"$work/src/big.bin"  # does not compress
  "$kespack" publish "$work/root" "$work/src" >"$work/publish.log" 2>&1 || fail "kespack publish failed"
  start_server
  mount -t tmpfs -o size=2m tmpfs "$work/game" || fail "cannot mount a tmpfs on the game folder"
  run_client "$work/full.log" /dev/null
  local left
  left=$(ls -A "$work/game")
  umount "$work/game"
  [ "$status" -eq 1 ] || fail "full disk: exit status $status, expected 1"
  grep -q 'Not enough disk space (needed 2\.[0-9][0-9] MB, free 2\.00 MB)' "$work/full.log" ||
    fail "full disk: no box naming the sizes"
  [ -z "$left" ] || fail "full disk: the client wrote $left"
  echo "disk_space passed"
}

# A patch delivers the client's own file: first in a package (a copy of the client with a
# marker appended), then as a plain file (a script standing in for a newer client) beside
# a package. Each is installed and its patch recorded by the client it replaces, and the
# next run is the new file.
self_update() {
  mkdir -p "$work/root" "$work/src" "$work/plain"
  cp "$kespatch" "$work/src/kespatch"
  printf 'client two' >>"$work/src/kespatch"
  printf 'one\n' >"$work/src/data.txt"
  "$kespack" publish "$work/root" "$work/src" >"$work/publish.log" 2>&1 || fail "kespack publish 1 failed"
  cat >"$work/plain/kespatch" <<'SCRIPT'
#!/bin/sh
echo "client three $*" >../client-three.txt
SCRIPT
  start_server
  make_game
  cp "$kespatch" "$work/game/kespatch"

  game_client() {
    set +e
    (cd "$work/game" && XDG_RUNTIME_DIR="$work/run" KESEXE_RECORD="$work/record.txt" \
      timeout 60 ./kespatch "$@" </dev/null >"$work/$1.log" 2>&1)
    status=$?
    set -e
  }
  game_client first
  [ "$status" -eq 0 ] || fail "first run: exit status $status, expected 0"
  cmp -s "$work/src/kespatch" "$work/game/kespatch" || fail "first run: the packaged client was not installed"
  [ -x "$work/game/kespatch" ] || fail "first run: the new client is not executable"
  [ "$(od -An -tu4 "$work/game/patch.inf" | tr -d ' ')" = 1 ] || fail "first run: patch 1 not recorded"
  cmp -s "$work/src/data.txt" "$work/game/data.txt" || fail "first run: data.txt not installed"

  # The second patch is published once the first run ended; SIGHUP makes the server see it.
  mkdir -p "$work/src2"
  printf 'two\n' >"$work/src2/data.txt"
  "$kespack" publish "$work/root" "$work/src2" --plain "$work/plain/kespatch" >>"$work/publish.log" 2>&1 ||
    fail "kespack publish 2 failed"
  kill -HUP "$server_pid"
  rescanned() { grep -q "rescan" "$work/server.log"; }
  wait_for 10 rescanned || fail "the server did not rescan its root"
  game_client second
  [ "$status" -eq 0 ] || fail "second run (the packaged client): exit status $status, expected 0"
  cmp -s "$work/plain/kespatch" "$work/game/kespatch" || fail "second run: the plain client was not installed"
  [ "$(od -An -tu4 "$work/game/patch.inf" | tr -d ' ')" = 2 ] || fail "second run: patch 2 not recorded"
  cmp -s "$work/src2/data.txt" "$work/game/data.txt" || fail "second run: data.txt not installed"
  ls "$work/game" | grep -q '^kespatch\.' && fail "left beside the client: $(ls "$work/game")"

  game_client third
  [ "$(cat "$work/client-three.txt" 2>/dev/null)" = "client three third" ] ||
    fail "third run: the delivered client did not run"
  echo "self_update passed"
}

second_instance() {
  make_game
  # --help is answered even while another instance runs; any other argument is the game's.
  "$kespatch" --help >"$work/help.log" 2>&1 || fail "--help: exit status $?"
  grep -q '^Usage: kespatch' "$work/help.log" || fail "--help: no usage"
  # flock(1) holds the instance lock as a running kespatch would.
  set +e
  (cd "$work/game" && XDG_RUNTIME_DIR="$work/run" \
    timeout 30 flock "$work/run/kespatch.lock" "$kespatch" -x </dev/null >"$work/second.log" 2>&1)
  status=$?
  set -e
  [ "$status" -eq 1 ] || fail "second instance: exit status $status, expected 1"
  [ ! -s "$work/second.log" ] || fail "second instance: it printed something"
  echo "second_instance passed"
}

korean() {
  make_korean_tree
  start_server
  make_game

  # A Korean player's Linux: the names as the operator wrote them, the texts in UTF-8.
  printf '\n' >"$work/answer.txt"
  LC_ALL=ko_KR.UTF-8 run_client "$work/korean.log" "$work/answer.txt"
  [ "$status" -eq 0 ] || fail "ko_KR.UTF-8: exit status $status, expected 0"
  diff -r -x kesexe.exe -x patch.inf "$work/expected" "$work/game" >"$work/diff.log" 2>&1 ||
    fail "ko_KR.UTF-8: the game folder differs from the published tree"
  notice_lines_in "$work/korean.log" || fail "ko_KR.UTF-8: the notice is not shown line by line"
  grep -q '00 안내문.txt' "$work/korean.log" || fail "ko_KR.UTF-8: the status lines do not name the file in UTF-8"
  wait_for 10 recorded || fail "ko_KR.UTF-8: kesexe.exe was not started"

  # The C locale has no Korean: the names keep their code page 949 bytes, and the
  # terminal gets marks, never a byte above ASCII.
  rm -rf "$work/game" "$work/record.txt"
  make_game
  LC_ALL=C run_client "$work/c-locale.log" "$work/answer.txt"
  [ "$status" -eq 0 ] || fail "C locale: exit status $status, expected 0"
  local cp949
  cp949=$(printf '데이터/지도 모음/첫 번째 맵.map' | iconv -f UTF-8 -t CP949)
  cmp -s "$work/src/데이터/지도 모음/첫 번째 맵.map" "$work/game/$cp949" ||
    fail "C locale: the file was not written under its code page 949 name"
  ! LC_ALL=C grep -q -P '[^\x00-\x7f]' "$work/c-locale.log" || fail "C locale: bytes above ASCII reached the terminal"
  echo "korean passed"
}

"$case_name"
