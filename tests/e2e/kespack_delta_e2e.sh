#!/usr/bin/env bash
# A delta patch end to end: release 1 published whole, release 2 published with
# kespack publish --since release 1, served by kespatch-server (rescanned with SIGHUP) and
# applied by the real kespatch to a game folder at patch 1. The package of patch 2 holds
# exactly the new and changed files, its removal list what release 2 deleted, and the
# game folder ends equal to release 2 (with a client that knows the removal list) or to
# release 2 plus what it deleted and the list kept as a plain file (with one that does not).
#
#   kespack_delta_e2e.sh KESPATCH KESPATCH_SERVER KESPACK KESEXE
set -euo pipefail

# A network namespace of its own, as in kespatch_e2e.sh: the client knows only port 7431.
. "$(dirname "$0")/../support/netns.sh"
own_netns "$0" "$@"

kespatch=$1
server=$2
kespack=$3
kesexe=$4
. "$(dirname "$0")/../support/e2e_lib.sh"
e2e_init kespack-delta-e2e
export LC_ALL=C.UTF-8

run_client() {
  local log=$1
  set +e
  (cd "$work/game" && XDG_RUNTIME_DIR="$work/run" KESEXE_RECORD="$work/record.txt" \
    timeout 60 "$kespatch" </dev/null >"$log" 2>&1)
  status=$?
  set -e
  [ "$status" -ne 124 ] || fail "kespatch did not end within 60 s"
  [ "$status" -eq 0 ] || fail "$log: exit status $status, expected 0"
}

patch_inf() { od -An -tx1 "$work/game/patch.inf" | tr -d ' \n'; }

# Release 1, and release 2: one file changed, one kept, one added in a new folder, an
# empty folder added, a file and a folder deleted.
mkdir -p "$work/v1/data/maps" "$work/v1/gone" "$work/root"
head -c 300000 /dev/urandom >"$work/v1/data/maps/same map.bin"
printf 'rules 1\n' >"$work/v1/data/rules.txt"
printf 'kept\n' >"$work/v1/readme.txt"
printf 'old\n' >"$work/v1/gone/old.txt"
printf 'deleted\n' >"$work/v1/deleted.txt"
cp -a "$work/v1" "$work/v2"
rm -r "$work/v2/gone" "$work/v2/deleted.txt"
printf 'rules 2, longer\n' >"$work/v2/data/rules.txt"
mkdir -p "$work/v2/data/sound" "$work/v2/empty"
head -c 5000 /dev/urandom >"$work/v2/data/sound/new.wav"

"$kespack" publish "$work/root" "$work/v1" >"$work/publish1.log" 2>&1 || fail "publishing release 1 failed"
start_server
mkdir -p "$work/game" "$work/run"
chmod 700 "$work/run"
cp "$kesexe" "$work/game/kesexe.exe"
run_client "$work/client1.log"
[ "$(patch_inf)" = 01000000 ] || fail "after the first run patch.inf is $(patch_inf), not patch 1"

"$kespack" publish "$work/root" "$work/v2" --since "$work/v1" >"$work/publish2.log" 2>&1 ||
  fail "publishing release 2 with --since failed"
grep -q '  removed    deleted.txt' "$work/publish2.log" || fail "the deleted file was not listed as removed"
printf 'kespatch removed 1\nf deleted.txt\nf gone\\old.txt\nd gone\n' | cmp -s - "$work/root/2/!removed" ||
  fail "patch 2's removal list is not what release 2 deleted"
"$kespack" list "$work/root/2/patch2.kgz" >"$work/list2.log" || fail "kespack list failed"
printf '%s\n' 'd          0  data' 'f         16  data\rules.txt' 'd          0  data\sound' \
  'f       5000  data\sound\new.wav' 'd          0  empty' '3 folders, 2 files, 5016 bytes' |
  cmp -s - "$work/list2.log" || fail "patch 2 does not hold exactly the new and changed files"

rescans=$(grep -c ' rescan: ' "$work/server.log" || true)
kill -HUP "$server_pid"
server_rescanned() { [ "$(grep -c ' rescan: ' "$work/server.log" || true)" -gt "$rescans" ]; }
wait_for 20 server_rescanned || fail "kespatch-server did not rescan after SIGHUP"
run_client "$work/client2.log"
[ "$(patch_inf)" = 02000000 ] || fail "after the second run patch.inf is $(patch_inf), not patch 2"

# Release 2 exactly, when the client deletes what the removal list names; a client without
# that keeps the list as a plain file and the player's files as they were.
cp -a "$work/v2" "$work/expected"
if [ -e "$work/game/!removed" ]; then
  cp -a "$work/v1/gone" "$work/v1/deleted.txt" "$work/root/2/!removed" "$work/expected/"
fi
diff -r -x kesexe.exe -x patch.inf "$work/expected" "$work/game" >"$work/diff.log" 2>&1 ||
  fail "the game folder differs from release 2 (or, with a client that keeps the removal list, release 2 plus what it deleted)"
echo "delta patch passed"
