# Shared parts of the end-to-end scripts (sourced, not run): a work folder removed at the
# end, failures that show every log, bounded waits, and kespatch-server on 127.0.0.1:7431,
# the one port the client knows.
#
# The sourcing script sets server (the kespatch-server binary) and may set
# E2E_PORT_WAIT (seconds to wait for the port to be free, default 90) before calling
# e2e_init PREFIX. It may set client_pid; both it and server_pid are ended at exit.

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
  "$server" --root "$work/root" --listen 127.0.0.1 --port "$port" 2>"$work/server.log" &
  server_pid=$!
  wait_for 20 server_up || fail "kespatch-server did not listen on 127.0.0.1:$port"
  kill -0 "$server_pid" 2>/dev/null || fail "kespatch-server ended at start (port $port taken?)"
}
