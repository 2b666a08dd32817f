#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with a loopback nobody else uses
# (other builds' tests, other presets), where the system allows it; as it is elsewhere.
#
#   in_netns.sh PROGRAM [ARGS...]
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
