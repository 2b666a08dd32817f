#!/usr/bin/env bash
# The server host names scripts/release takes and refuses (cmake/server_host.cmake), and
# that a refused one stops it before anything is built; so does a publisher key that is
# no P-256 public key (a secret key given by mistake), and the fingerprint a release
# prints is the one openssl gives.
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

# The publisher key: checked before the build, its fingerprint as openssl computes it.
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$work/secret.pem" 2>/dev/null
openssl pkey -in "$work/secret.pem" -pubout -out "$work/public.pem"
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-384 2>/dev/null | openssl pkey -pubout -out "$work/p384.pem"
expected=$(openssl pkey -pubin -in "$work/public.pem" -outform DER | sha256sum | cut -d' ' -f1)
got=$(python3 "$repo/cmake/pem_to_c.py" --fingerprint "$work/public.pem")
[ "$got" = "$expected" ] || { echo "FAIL: fingerprint $got, openssl says $expected" >&2; status=1; }
for key in secret.pem p384.pem; do
  set +e
  "$repo/scripts/release" --server-host patch.example.com --publisher-key "$work/$key" --out "$work/out" \
    --build-dir "$work/build" >"$work/log" 2>&1
  code=$?
  set -e
  [ "$code" -eq 2 ] || { echo "FAIL: scripts/release exit status $code for the key $key" >&2; status=1; }
  grep -q "refused publisher key" "$work/log" || { echo "FAIL: no reason given for $key:" >&2; cat "$work/log" >&2; status=1; }
  [ ! -e "$work/build" ] || { echo "FAIL: scripts/release made a build folder for the key $key" >&2; status=1; }
done
grep -q "a secret (private) key" <("$repo/scripts/release" --server-host patch.example.com --publisher-key \
  "$work/secret.pem" --out "$work/out" --build-dir "$work/build" 2>&1 || true) ||
  { echo "FAIL: a secret key is not named as one" >&2; status=1; }
exit $status
