# Shared parts of the end-to-end scripts (sourced, not run): a work folder removed at the
# end, failures that show every log, bounded waits, and kespatch-server on 127.0.0.1:7431,
# the one port the client knows.
#
# The sourcing script sets server (the kespatch-server binary), kespack (for the Korean
# tree) and may set E2E_PORT_WAIT (seconds to wait for the port to be free, default 90)
# before calling e2e_init PREFIX. It may set client_pid; both it and server_pid are ended at exit.

port=7431
server_pid=
client_pid=

e2e_init() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  trap e2e_cleanup EXIT
}

e2e_cleanup() {
  if [ -n "$client_pid" ]; then kill "$client_pid" 2>/dev/null || true; fi
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  if [ -n "${E2E_KEEP:-}" ]; then echo "kept $work" >&2; else rm -rf "$work"; fi
}

fail() {
  echo "FAIL: $*" >&2
  for log in "$work"/*.log; do
    [ -f "$log" ] && { echo "--- $log" >&2; cat "$log" >&2; }
  done
  exit 1
}

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
port_free() { ! port_open; }

# Waits up to $1 seconds for the command after it to succeed.
wait_for() {
  local seconds=$1
  shift
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# Another build's end-to-end run (another preset, another ctest) may hold the port for a
# while: wait for it, then fail clearly.
wait_port_free() {
  wait_for "${E2E_PORT_WAIT:-90}" port_free ||
    fail "port $port on 127.0.0.1 stays taken by another program; the client only knows this port"
}

server_up() { grep -q "listening on 127.0.0.1:$port" "$work/server.log" || ! kill -0 "$server_pid" 2>/dev/null; }

# Serves $work/root. Ours, not another program that took the port in between: the
# server logs the address once it listens, and one that cannot bind the port ends.
start_server() {
  wait_port_free
  # server_extra: more options of a test's own (word-split), e.g. a cap on the rate.
  # shellcheck disable=SC2086
  "$server" --root "$work/root" --listen 127.0.0.1 --port "$port" ${server_extra:-} 2>"$work/server.log" &
  server_pid=$!
  wait_for 20 server_up || fail "kespatch-server did not listen on 127.0.0.1:$port"
  kill -0 "$server_pid" 2>/dev/null || fail "kespatch-server ended at start (port $port taken?)"
}

# A tree as an operator on Linux has it: Korean names in UTF-8, nested folders, blanks, an
# empty folder, a file of zero bytes, and a notice in UTF-8 with LF line ends; published
# with kespack (set by the sourcing script) into $work/root. $work/expected is what a
# game folder holds afterwards, besides the game client and patch.inf.
make_korean_tree() {
  locale -a 2>/dev/null | grep -qix 'ko_KR\.utf-\?8' || { echo "SKIP: no ko_KR.UTF-8 locale (scripts/setup makes it)"; exit 77; }
  mkdir -p "$work/root" "$work/src/데이터/지도 모음" "$work/src/빈 폴더" "$work/plain"
  printf '맵 하나\n' >"$work/src/데이터/지도 모음/첫 번째 맵.map"
  head -c 200000 /dev/urandom >"$work/src/데이터/큰 파일.bin"
  : >"$work/src/데이터/빈 파일.txt"
  printf '읽어 주세요\n' >"$work/src/읽어 주세요.txt"
  printf '받은 그대로\n' >"$work/plain/00 안내문.txt"
  printf '서버 점검 안내\n오전 10시부터 11시까지\n감사합니다\n' >"$work/notice.txt"
  LC_ALL=ko_KR.UTF-8 "$kespack" publish "$work/root" "$work/src" --plain "$work/plain/00 안내문.txt" \
    --notice "$work/notice.txt" >"$work/publish.log" 2>&1 || fail "kespack publish failed"
  cp -a "$work/src" "$work/expected"
  cp "$work/plain/00 안내문.txt" "$work/expected/"
}

# The notice's lines, one after the other in a log in UTF-8.
notice_lines_in() {
  local log=$1 first
  first=$(grep -n -x '서버 점검 안내' "$log" | head -n 1 | cut -d: -f1)
  [ -n "$first" ] && [ "$(sed -n "$((first + 1)),$((first + 2))p" "$log")" = "$(printf '오전 10시부터 11시까지\n감사합니다')" ]
}

# The staging file the client receives NAME into (install::StagedName): FNV-1a (64 bits)
# of the name's bytes, in hex, below kespatch.staging/recv.
staged_name() {
  local LC_ALL=C name=$1 hash=-3750763034362895579 i code
  for ((i = 0; i < ${#name}; i++)); do
    printf -v code '%d' "'${name:i:1}"
    hash=$(((hash ^ (code & 255)) * 1099511628211))
  done
  printf 'kespatch.staging/recv/%016x' "$hash"
}

# Waits up to 60 s for the client started in the background ($client_pid) to end; sets
# status.
wait_client() {
  local deadline=$((SECONDS + 60))
  while kill -0 "$client_pid" 2>/dev/null; do
    ((SECONDS < deadline)) || fail "the client did not end within 60 s"
    sleep 0.1
  done
  set +e
  wait "$client_pid"
  status=$?
  set -e
  client_pid=
}

# copy_wine_prefix SHARED: a Wine prefix of the run's own ($work/wineprefix, exported as
# WINEPREFIX), copied from the still copy scripts/test makes beside SHARED once Wine is
# idle there (SHARED.base): the shared prefix itself changes while other tests use it
# (its registry saved, their folders made and removed in Temp). Without the still copy,
# SHARED is copied as it is, Temp's contents left out, and a file that changed while it
# was read (tar's status 1) is taken as read; without either, a new prefix is made. The
# prefix's Wine server ends before the work folder goes.
copy_wine_prefix() {
  local source=$1
  [ -f "$1.base/system.reg" ] && source=$1.base
  export WINEPREFIX=$work/wineprefix
  mkdir "$WINEPREFIX"
  if [ -f "$source/system.reg" ]; then
    local copy_status
    set +e
    tar -C "$source" --exclude='./drive_c/users/*/Temp/*' -cf - . | tar -C "$WINEPREFIX" -xf -
    copy_status=("${PIPESTATUS[@]}")
    set -e
    [ "${copy_status[0]}" -le 1 ] && [ "${copy_status[1]}" -eq 0 ] && [ -f "$WINEPREFIX/system.reg" ] ||
      fail "cannot copy the Wine prefix $source"
  fi
  trap wine_cleanup EXIT
  [ -f "$WINEPREFIX/system.reg" ] || timeout 240 wineboot -i >/dev/null 2>&1 || fail "cannot make the prefix $WINEPREFIX"
}

wine_cleanup() {
  timeout 30 wineserver -k >/dev/null 2>&1 || true
  e2e_cleanup
}

# One full run, played alike by the Linux client and by kespatch.exe under Wine: a package,
# a plain file and a notice; the notice confirmed, so the game starts with the client's
# arguments; then an up-to-date run whose notice is closed, so nothing starts. The sourcing
# script defines for its client:
#   make_game                       a game folder $work/game with the stand-in game client
#   client_run LOG ok|close ARGS... one run in the game folder to its end, the notice
#                                   confirmed or closed; sets status. LOG holds what the
#                                   player was shown: the notice and the status line.
#   launched / forget_launch        whether the stand-in recorded a start / forget it
#   launched_with ARGS...           whether it was started as kesexe.exe 1kes1 ARGS
#   finished_status                 the exit status of a run that finished
# and may define full_run_shown LOG, checks of what only its front end shows.
full_run() {
  mkdir -p "$work/root" "$work/src/data/maps" "$work/plain"
  printf 'map one\n' >"$work/src/data/maps/m1.map"
  head -c 300000 /dev/urandom >"$work/src/data/big.bin"
  printf 'top level\n' >"$work/src/readme.txt"
  printf 'kept as received\n' >"$work/plain/notes.txt"
  printf 'Server maintenance at 10:00' >"$work/notice.txt"
  "$kespack" publish "$work/root" "$work/src" --plain "$work/plain/notes.txt" --notice "$work/notice.txt" \
    >"$work/publish.log" 2>&1 || fail "kespack publish failed"
  start_server
  make_game

  local args=(-x abc "two words" 'say "hi"')
  client_run "$work/first.log" ok "${args[@]}"
  [ "$status" -eq "$finished_status" ] || fail "first run: exit status $status, expected $finished_status"
  wait_for 20 launched || fail "first run: kesexe.exe was not started"
  launched_with "${args[@]}" || fail "first run: kesexe.exe was not started with 1kes1 ${args[*]}"
  for f in data/maps/m1.map data/big.bin readme.txt; do
    cmp -s "$work/src/$f" "$work/game/$f" || fail "first run: $f not installed as packed"
  done
  cmp -s "$work/plain/notes.txt" "$work/game/notes.txt" || fail "first run: plain file notes.txt not received"
  [ ! -e "$work/game/patch1.kgz" ] || fail "first run: the package was left in the game folder"
  [ ! -e "$work/game/kespatch.resume" ] || fail "first run: the resume record outlived the download"
  [ "$(od -An -tx1 "$work/game/patch.inf" | tr -d ' \n')" = 01000000 ] || fail "first run: patch.inf is not patch 1"
  grep -qx 'Server maintenance at 10:00' "$work/first.log" || fail "first run: the notice was not shown"
  grep -q 'Completed Patch Update' "$work/first.log" || fail "first run: no completion line"
  if declare -F full_run_shown >/dev/null; then full_run_shown "$work/first.log"; fi

  # Up to date: nothing is received, the notice is closed, nothing starts.
  forget_launch
  client_run "$work/second.log" close
  [ "$status" -eq "$finished_status" ] || fail "second run: exit status $status, expected $finished_status"
  grep -q 'Completed Patch Update' "$work/second.log" || fail "second run: no completion line"
  [ "$(od -An -tx1 "$work/game/patch.inf" | tr -d ' \n')" = 01000000 ] || fail "second run: patch.inf changed"
  ! launched || fail "second run: the closed notice still started the game"
  echo "full_run passed"
}
