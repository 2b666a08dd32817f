#!/usr/bin/env bash
# Runs a robustness test in a network namespace of its own, with a loopback nobody else
# uses, where the system allows it: the client only knows 127.0.0.1:7431, which other
# builds' tests (other presets, other ctest runs) need as well. Elsewhere the ctest
# resource lock keeps ours apart.
#   in_netns.sh TEST [ARGS...]
set -euo pipefail
if [ -z "${KESPATCH_TEST_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
  if unshare "${userns[@]}" --net true 2>/dev/null; then
    exec env KESPATCH_TEST_NETNS=1 unshare "${userns[@]}" --net bash "$0" "$@"
  fi
fi
if [ -n "${KESPATCH_TEST_NETNS:-}" ]; then
  ip link set lo up || { echo "FAIL: cannot bring up the loopback of the test's namespace" >&2; exit 1; }
fi
exec "$@"
