# A network namespace of its own for a test that opens port 7431 (sourced, not run): its
# loopback is used by nobody else, so other builds' and other presets' runs never meet
# it. Where the system allows no namespace, the test runs as it is, and ctest's resource
# lock keeps the runs of one build apart.
#
#   . tests/support/netns.sh; own_netns "$0" "$@"
#
# own_netns re-executes the script inside a new namespace and returns there, with the
# loopback up; KESPATCH_TEST_NETNS is set inside.
own_netns() {
  if [ -z "${KESPATCH_TEST_NETNS:-}" ] && command -v unshare >/dev/null && command -v ip >/dev/null; then
    local userns=()
    [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
    if unshare "${userns[@]}" --net true 2>/dev/null; then
      exec env KESPATCH_TEST_NETNS=1 unshare "${userns[@]}" --net bash "$@"
    fi
  fi
  if [ -n "${KESPATCH_TEST_NETNS:-}" ]; then
    ip link set lo up || { echo "FAIL: cannot bring up the loopback of the test's namespace" >&2; exit 1; }
  fi
}
