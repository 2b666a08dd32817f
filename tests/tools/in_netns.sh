#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with a loopback nobody else uses
# (other builds' tests, other presets), where the system allows it; as it is elsewhere.
#
#   in_netns.sh PROGRAM [ARGS...]
set -euo pipefail
. "$(dirname "$0")/../support/netns.sh"
own_netns "$0" "$@"
exec "$@"
