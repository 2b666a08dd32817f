#!/usr/bin/env bash
# Signed patches end to end: kespatch-server serving a patch root that kespack publish
# signed with the tests' key (made at configure time in the build folder), and the client
# built with that key patching a temporary game folder; then the forgeries a hostile
# server could send, each of which must be refused with nothing of its patch installed
# and no game started. Runs the Linux client or, with MODE wine, kespatch.exe under Wine.
#
#   signed_e2e.sh native CASE KEYED_CLIENT PLAIN_CLIENT SERVER KESPACK KESEXE KEY_DIR
#   signed_e2e.sh wine CASE KEYED_EXE PLAIN_EXE SERVER KESPACK KESEXE_EXE KEY_DIR DRIVER_EXE WINEPREFIX
#
# Cases: signed_run (two signed patches, a resumed package, and a client without a key on
# the same root), refused (tampered package, manifest of another patch, no manifest, an
# unsigned file added, a manifest signed by another key). Every wait is bounded; wine
# mode exits 77 (skipped) without the native tools or a display.
set -euo pipefail

# A network namespace of its own where the system allows it (see kespatch_e2e.sh).
. "$(dirname "$0")/../support/netns.sh"
own_netns "$0" "$@"

mode=$1
case_name=$2
keyed=$3
plain=$4
server=$5
kespack=$6
kesexe=$7
key_dir=$8
if [ "$mode" = wine ]; then
  driver_exe=$9
  # A prefix of its own: Wine's sockets are made by the prefix's wineserver, in the network
  # namespace that server started in, so it must be one this run starts, here, and ends.
  # Each case copies the shared one (its still copy, made by scripts/test while Wine is
  # idle), so the cases can run side by side.
  shared_prefix=${10}
  export WINEDEBUG=${WINEDEBUG:--all}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winedbg.exe=d"}
  for tool in "$server" "$kespack"; do
    [ -x "$tool" ] || { echo "SKIP: native tool $tool is missing (build the linux preset first)"; exit 77; }
  done
  [ -n "${DISPLAY:-}" ] || { echo "SKIP: no DISPLAY for the dialogs"; exit 77; }
  E2E_PORT_WAIT=180
fi
. "$(dirname "$0")/../support/e2e_lib.sh"
e2e_init kespatch-signed-e2e
[ "$mode" != wine ] || copy_wine_prefix "$shared_prefix"

box_text="This patch is not from the publisher"

make_game() {
  rm -rf "$work/game" "$work/run"
  mkdir -p "$work/game" "$work/run"
  chmod 700 "$work/run"
  cp "$kesexe" "$work/game/kesexe.exe"
  cp "$work/game/kesexe.exe" "$work/kesexe.orig"
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=
  fi
}

launched() {
  if [ "$mode" = wine ]; then [ -s "$work/game/kesexe_record.txt" ]; else [ -s "$work/record.txt" ]; fi
}

# run_client CLIENT LOG [ANSWER]: one run in the game folder; sets status. Native: ANSWER
# is the standard input (a resume question's answer, the notice's Enter). Wine: ANSWER
# "box" clicks OK in the refusal box, "yes" answers the resume question with Yes.
run_client() {
  local client=$1 log=$2 answer=${3:-}
  rm -f "$work/record.txt" "$work/game/kesexe_record.txt"
  if [ "$mode" = native ]; then
    local input=/dev/null
    [ "$answer" = yes ] && { printf 'y\n' >"$work/answer.txt"; input=$work/answer.txt; }
    set +e
    (cd "$work/game" && XDG_RUNTIME_DIR="$work/run" KESEXE_RECORD="$work/record.txt" \
      KESPATCH_TRACE_FILE="$log.trace" timeout 60 "$client" <"$input" >"$log" 2>&1)
    status=$?
    set -e
    [ "$status" -ne 124 ] || fail "kespatch did not end within 60 s"
    return
  fi
  cp "$client" "$work/game/kespatch.exe"
  (cd "$work/game" && exec env -u KESEXE_RECORD KESPATCH_TRACE_FILE="$log.trace" wine ./kespatch.exe >"$log" 2>&1) &
  client_pid=$!
  local drive="DRIVER_PROCESS=$(basename "$work")"
  case "$answer" in
    box)
      env "$drive" wine "$driver_exe" wait ERROR 60 || fail "no refusal box"
      local text
      text=$(env "$drive" wine "$driver_exe" text ERROR 65535 | tr -d '\r')
      [ "$text" = "$box_text" ] || fail "box text '$text'"
      echo "$box_text" >>"$log"
      env "$drive" wine "$driver_exe" command ERROR 1
      ;;
    yes)
      env "$drive" wine "$driver_exe" wait "Resume the previous download" 60 || fail "no resume question"
      echo "Resume the previous download" >>"$log"
      env "$drive" wine "$driver_exe" command "Resume the previous download" 6
      ;;
  esac
  wait_client
}

# The status a finished run ends with: 0 natively, 1 for the Windows program always.
ok_status() { if [ "$mode" = wine ]; then echo 1; else echo 0; fi; }

patch_inf() { od -An -tx1 "$work/game/patch.inf" 2>/dev/null | tr -d ' \n'; }

# publish ROOT NAME [KESPACK ARGS...]: the next patch of ROOT from $work/NAME, signed with
# the tests' key unless the arguments say otherwise.
publish() {
  local root=$1 name=$2
  shift 2
  "$kespack" publish "$root" "$@" >>"$work/publish.log" 2>&1 || fail "kespack publish $name failed"
}

make_sources() {
  mkdir -p "$work/src1/data" "$work/src2" "$work/plain"
  head -c 300000 /dev/urandom >"$work/src1/data/big.bin"
  printf 'version one\n' >"$work/src1/readme.txt"
  printf 'version two\n' >"$work/src2/readme.txt"
  printf 'kept as received\n' >"$work/plain/notes.txt"
}

signed_run() {
  make_sources
  mkdir -p "$work/root"
  publish "$work/root" src1 "$work/src1" --sign-key "$key_dir/secret.pem"
  publish "$work/root" src2 "$work/src2" --plain "$work/plain/notes.txt" --sign-key "$key_dir/secret.pem"
  [ -f "$work/root/1/!manifest" ] && [ -f "$work/root/2/!manifest" ] || fail "kespack made no manifests"
  start_server
  make_game

  # Part of the package is left from an earlier run, whose record names it: the resumed
  # file is checked whole, and the manifest served before it leaves the record alone.
  local package_size
  package_size=$(stat -c %s "$work/root/1/patch1.kgz")
  mkdir -p "$work/game/kespatch.staging/recv"
  head -c 100000 "$work/root/1/patch1.kgz" >"$work/game/$(staged_name patch1.kgz)"
  printf '1 %d patch1.kgz\n' "$package_size" >"$work/game/kespatch.resume"
  run_client "$keyed" "$work/keyed.log" yes
  [ "$status" -eq "$(ok_status)" ] || fail "signed run: exit status $status"
  grep -q 'Resume the previous download' "$work/keyed.log" || fail "signed run: no resume question"
  local total
  total=$(cat "$work"/root/*/* | wc -c)
  grep -q "5 files, $((total - 100000)) bytes" "$work/server.log" || fail "signed run: the package was not resumed"
  wait_for 20 launched || fail "signed run: kesexe.exe was not started"
  cmp -s "$work/src1/data/big.bin" "$work/game/data/big.bin" || fail "signed run: big.bin not installed"
  cmp -s "$work/src2/readme.txt" "$work/game/readme.txt" || fail "signed run: patch 2 not installed"
  cmp -s "$work/plain/notes.txt" "$work/game/notes.txt" || fail "signed run: notes.txt not received"
  [ "$(patch_inf)" = 02000000 ] || fail "signed run: patch.inf is '$(patch_inf)', not patch 2"
  [ ! -e "$work/game/!manifest" ] || fail "signed run: the manifest was left in the game folder"

  # A client without a key takes the signed root as it is (the manifest is a plain file).
  make_game
  run_client "$plain" "$work/plain.log"
  [ "$status" -eq "$(ok_status)" ] || fail "client without a key: exit status $status"
  wait_for 20 launched || fail "client without a key: kesexe.exe was not started"
  cmp -s "$work/src2/readme.txt" "$work/game/readme.txt" || fail "client without a key: patch 2 not installed"
  [ "$(patch_inf)" = 02000000 ] || fail "client without a key: patch.inf is not patch 2"
  echo "signed_run passed"
}

# refused_case NAME FIRST_PATCH_INSTALLED REASON: serves $work/root to the keyed client in a new
# game folder; the run must end with the box, no launch, the stand-in kesexe.exe as it
# was, and nothing of the refused patch (patch 1 unless FIRST_PATCH_INSTALLED is yes);
# the client's trace names REASON.
refused_case() {
  local name=$1 first=$2 reason=$3
  start_server
  make_game
  run_client "$keyed" "$work/$name.log" box
  local expected=1
  [ "$status" -eq "$expected" ] || fail "$name: exit status $status, expected $expected"
  grep -q "$box_text" "$work/$name.log" || fail "$name: no box saying the patch is not the publisher's"
  grep -q "not the publisher's patch: $reason" "$work/$name.log.trace" || fail "$name: not refused for $reason"
  sleep 1  # a launched game would have recorded by now; nothing to wait for otherwise
  ! launched || fail "$name: the game was started"
  cmp -s "$work/kesexe.orig" "$work/game/kesexe.exe" || fail "$name: kesexe.exe was changed"
  if [ "$first" = yes ]; then
    [ "$(patch_inf)" = 01000000 ] || fail "$name: patch.inf is '$(patch_inf)', not patch 1"
    cmp -s "$work/src1/readme.txt" "$work/game/readme.txt" || fail "$name: patch 2 was installed"
  else
    [ ! -e "$work/game/patch.inf" ] || fail "$name: patch.inf was written"
    [ ! -e "$work/game/data" ] && [ ! -e "$work/game/readme.txt" ] || fail "$name: the package was installed"
  fi
  [ ! -e "$work/game/patch1.kgz" ] && [ ! -e "$work/game/patch2.kgz" ] || fail "$name: a refused package is left"
  stop_server
  echo "$name refused"
}

fresh_root() {
  rm -rf "$work/root"
  mkdir -p "$work/root"
  publish "$work/root" src1 "$work/src1" --sign-key "$key_dir/secret.pem"
}

refused() {
  make_sources
  "$kespack" keygen --out "$work/other-key" >>"$work/publish.log" 2>&1 || fail "kespack keygen failed"

  # The package changed after signing, its size kept.
  fresh_root
  local package=$work/root/1/patch1.kgz
  printf 'X' | dd of="$package" bs=1 seek=$(($(stat -c %s "$package") - 5)) conv=notrunc status=none
  refused_case tampered no "content other than the manifest's"

  # Patch 2 served with the manifest of patch 1.
  fresh_root
  publish "$work/root" src2 "$work/src2" --sign-key "$key_dir/secret.pem"
  cp "$work/root/1/!manifest" "$work/root/2/!manifest"
  refused_case swapped_manifest yes "the manifest is of another patch"

  # No manifest at all.
  fresh_root
  rm "$work/root/1/!manifest"
  refused_case missing_manifest no "a file without the manifest of its patch"

  # A game client of the server's own added to a signed patch.
  fresh_root
  printf '#!/bin/sh\necho forged >"$KESEXE_RECORD"\n' >"$work/root/1/kesexe.exe"
  refused_case unsigned_file no "a file the manifest does not list"

  # Signed, but with a key other than the one compiled in.
  rm -rf "$work/root"
  mkdir -p "$work/root"
  publish "$work/root" src1 "$work/src1" --sign-key "$work/other-key/secret.pem"
  refused_case other_key no "the manifest's signature is not the publisher's"
  echo "refused passed"
}

# start_hostile MODE [ARGS...]: the hostile server of tests/support on the client's port,
# for one connection.
start_hostile() {
  wait_port_free
  rm -f "$work/server.log"  # the line of the one before must not pass for this one's
  /usr/bin/python3 "$(dirname "$0")/../support/hostile_server.py" "$port" "$@" 2>"$work/server.log" &
  server_pid=$!
  wait_for 20 server_up || fail "the hostile server did not listen on 127.0.0.1:$port"
}

# A hostile server holds the genuine signed manifest of patch 1, which lists kesexe.exe: it
# sends its own bytes for it, one byte short, and cuts the connection; its next run says at
# once that all patches were sent. The player's kesexe.exe stays as it was and is the game
# that starts; the hostile bytes never stand under the game's name.
hostile() {
  make_sources
  printf "the publisher's game, version 2\n" >"$work/plain/kesexe.exe"
  mkdir -p "$work/root"
  publish "$work/root" src1 "$work/src1" --plain "$work/plain/kesexe.exe" --sign-key "$key_dir/secret.pem"
  make_game
  start_hostile partial "$work/root" 1 kesexe.exe
  run_client "$keyed" "$work/hostile1.log"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  [ "$status" -eq 1 ] || fail "cut run: exit status $status, expected 1"
  cmp -s "$work/kesexe.orig" "$work/game/kesexe.exe" || fail "cut run: kesexe.exe was changed"
  local size
  size=$(stat -c %s "$work/game/$(staged_name kesexe.exe)" 2>/dev/null || echo 0)
  [ "$size" -gt 0 ] || fail "cut run: the hostile bytes did not reach the staging folder"
  ! launched || fail "cut run: a game was started"

  start_hostile done
  run_client "$keyed" "$work/hostile2.log"
  wait "$server_pid" 2>/dev/null || true
  server_pid=
  [ "$status" -eq "$(ok_status)" ] || fail "done run: exit status $status"
  wait_for 20 launched || fail "done run: the player's game was not started"
  cmp -s "$work/kesexe.orig" "$work/game/kesexe.exe" || fail "done run: kesexe.exe was changed"
  [ ! -e "$work/game/kespatch.staging" ] || fail "done run: the hostile bytes outlived a finished run"
  echo "hostile passed"
}

# A signed new version of the client itself, as a plain file of the patch, reaches the
# client running from the game folder: looked up in the manifest by its own name.
self_update() {
  make_sources
  local own=kespatch
  [ "$mode" = wine ] && own=kespatch.exe
  { cat "$keyed"; printf 'the next version'; } >"$work/plain/$own"
  mkdir -p "$work/root"
  publish "$work/root" src1 "$work/src1" --plain "$work/plain/$own" --sign-key "$key_dir/secret.pem"
  start_server
  make_game
  local client=$keyed
  if [ "$mode" = native ]; then
    cp "$keyed" "$work/game/kespatch"
    client=$work/game/kespatch
  fi
  run_client "$client" "$work/self_update.log"
  [ "$status" -eq "$(ok_status)" ] || fail "self update: exit status $status"
  cmp -s "$work/plain/$own" "$work/game/$own" || fail "self update: the signed client was not installed"
  [ "$(patch_inf)" = 01000000 ] || fail "self update: patch.inf is '$(patch_inf)', not patch 1"
  echo "self_update passed"
}

"$case_name"
