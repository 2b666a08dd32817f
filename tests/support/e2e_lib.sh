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
