#!/usr/bin/env bash
# The server host names scripts/release takes and refuses (cmake/server_host.cmake), and
# that a refused one stops it before anything is built.
#
#   host_rule_test.sh REPO
set -euo pipefail
repo=$1
status=0

accepted=(patch.example.com localhost kestravo-patch1.example.co.kr xn--9n2bp8q.example 123.example
          10.0.0.1 255.255.255.255 0.0.0.0 "$(printf 'a%.0s' {1..63}).example")
refused=("" "patch server.example" patch_1.example.com "patch.example.com." .example a..b -patch.example
         patch-.example example.123 256.1.1.1 1.2.3 1.2.3.4.5 01.2.3.4 "a\"b.example" "a;b" "host:7431"
         "$(printf 'a%.0s' {1..64}).example" "$(printf 'abcdefghi.%.0s' {1..26})com")
for host in "${accepted[@]}"; do
  problem=$(cmake -DHOST="$host" -P "$repo/cmake/server_host.cmake" 2>&1)
  [ -z "$problem" ] || { echo "FAIL: '$host' refused: $problem" >&2; status=1; }
done
for host in "${refused[@]}"; do
  problem=$(cmake -DHOST="$host" -P "$repo/cmake/server_host.cmake" 2>&1)
  [ -n "$problem" ] || { echo "FAIL: '$host' accepted" >&2; status=1; }
done

# scripts/release refuses before it builds: nothing appears in its build folder.
work=$(mktemp -d "${TMPDIR:-/tmp}/kespatch-host-rule.XXXXXX")
trap 'rm -rf "$work"' EXIT
set +e
"$repo/scripts/release" --server-host "patch_1.example.com" --out "$work/out" --build-dir "$work/build" >"$work/log" 2>&1
code=$?
set -e
[ "$code" -eq 2 ] || { echo "FAIL: scripts/release exit status $code for a refused host" >&2; status=1; }
grep -q "refused server host" "$work/log" || { echo "FAIL: no reason given:" >&2; cat "$work/log" >&2; status=1; }
[ ! -e "$work/build" ] || { echo "FAIL: scripts/release made a build folder for a refused host" >&2; status=1; }
exit $status
