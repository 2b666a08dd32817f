#!/usr/bin/env bash
# A release made by scripts/release, used as a player and an operator would: the release
# for the server patch.kestravo.test, signed with a throwaway certificate; its files
# checked (checksums, zip contents, README encoding, version block, signature, imports);
# the server package's kespack publishing a tree and its kespatch-server serving it; and
# the zip unpacked into a fresh game folder with a stand-in kesexe.exe, run under a fresh
# Wine prefix, patching the folder to the published tree.
#
#   release_e2e.sh REPO BUILD_DIR KESEXE_EXE DRIVER_EXE OBJDUMP
#
# BUILD_DIR holds the release's build folders between runs. The host name resolves
# through the test's own /etc/hosts, in a mount and network namespace of its own (the
# loopback there is the test's alone). Exits 77 (skipped) without such a namespace or
# without a display. Every wait is bounded.
set -euo pipefail

if [ -z "${KESPATCH_RELEASE_NS:-}" ]; then
  userns=()
  [ "$(id -u)" -eq 0 ] || userns=(--map-root-user)
  if ! unshare "${userns[@]}" --mount --net true 2>/dev/null; then
    echo "SKIP: no mount and network namespace for the test's own hosts file"
    exit 77
  fi
  exec env KESPATCH_RELEASE_NS=1 unshare "${userns[@]}" --mount --net bash "$0" "$@"
fi
ip link set lo up || { echo "FAIL: cannot bring up the namespace's loopback" >&2; exit 1; }

repo=$1
build_dir=$2
kesexe_exe=$3
driver_exe=$4
objdump=$5
[ -n "${DISPLAY:-}" ] || { echo "SKIP: no DISPLAY for the dialogs"; exit 77; }

host=patch.kestravo.test
version=2.3.4
. "$repo/tests/support/e2e_lib.sh"
e2e_init kespatch-release-e2e

# The name resolves here only, and only to the namespace's loopback.
printf '127.0.0.1 localhost\n127.0.0.1 %s\n' "$host" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts || fail "cannot mount the test's hosts file"
getent hosts "$host" >/dev/null || fail "$host does not resolve through the test's hosts file"

# A throwaway code-signing certificate, its key in a password-protected PKCS#12 file.
mkdir -p "$work/sign"
printf 'release test password\n' >"$work/sign/password"
openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -nodes -subj "/CN=Kestravo release test" \
  -addext "extendedKeyUsage=codeSigning" -keyout "$work/sign/key.pem" -out "$work/sign/cert.pem" \
  >"$work/openssl.log" 2>&1 || fail "openssl could not make the test certificate"
openssl pkcs12 -export -inkey "$work/sign/key.pem" -in "$work/sign/cert.pem" -out "$work/sign/cert.p12" \
  -passout "file:$work/sign/password" >>"$work/openssl.log" 2>&1 || fail "openssl could not make the PKCS#12 file"

"$repo/scripts/release" --server-host "$host" --version "$version" --out "$work/out" \
  --build-dir "$build_dir" --sign-pkcs12 "$work/sign/cert.p12" --sign-password-file "$work/sign/password" \
  >"$work/release.log" 2>&1 || fail "scripts/release failed"

# The files of the release.
zip=kespatch-$version-windows.zip
deb=kespatch-server_${version}_amd64.deb
[ "$(ls "$work/out" | LC_ALL=C sort | tr '\n' ' ')" = "SHA256SUMS $zip $deb " ] || fail "release folder holds: $(ls "$work/out")"
(cd "$work/out" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
[ "$(unzip -Z1 "$work/out/$zip" | LC_ALL=C sort | tr '\n' ' ')" = "README.txt kespatch.exe " ] ||
  fail "the zip holds: $(unzip -Z1 "$work/out/$zip" | tr '\n' ' ')"
mkdir -p "$work/game"
(cd "$work/game" && unzip -q "$work/out/$zip")
exe=$work/game/kespatch.exe
readme=$work/game/README.txt
[ "$(head -c 3 "$readme" | od -An -tx1 | tr -d ' ')" = efbbbf ] || fail "README.txt has no UTF-8 byte order mark"
[ "$(tr -cd '\n' <"$readme" | wc -c)" -eq "$(grep -c $'\r$' "$readme")" ] || fail "README.txt has a line without CRLF"
iconv -f UTF-8 -t UTF-8 "$readme" >/dev/null || fail "README.txt is no valid UTF-8"
grep -q "kesexe.exe" "$readme" && grep -q "$host" "$readme" && grep -q "$version" "$readme" ||
  fail "README.txt does not name kesexe.exe, the server and the version"

version_block=$(x86_64-w64-mingw32-windres -i "$exe" -J coff -O rc | sed -n '/VERSIONINFO/,/^END/p' | tr -d '\r')
grep -q "FILEVERSION 2, 3, 4, 0" <<<"$version_block" || fail "version block: $version_block"
grep -q "VALUE \"ProductVersion\", \"$version.0\"" <<<"$version_block" || fail "version block: $version_block"
grep -q "VALUE \"Comments\", \".*$host" <<<"$version_block" || fail "the version block's comments do not name $host"

osslsigncode verify -CAfile "$work/sign/cert.pem" -in "$exe" >"$work/verify.log" 2>&1 ||
  fail "osslsigncode verify does not accept the signature"
grep -q "Kestravo release test" "$work/verify.log" || fail "the signature is not the test certificate's"
bash "$repo/tests/win32/system_dlls_check.sh" "$objdump" "$exe" >"$work/imports.log" 2>&1 ||
  fail "the released kespatch.exe imports a DLL Windows does not have"

mkdir -p "$work/deb"
dpkg-deb -x "$work/out/$deb" "$work/deb"
[ "$(dpkg-deb -f "$work/out/$deb" Version)" = "$version" ] || fail "the package's version is not $version"

# The operator publishes a tree with the package's kespack and serves it with its server.
server=$work/deb/usr/bin/kespatch-server
kespack=$work/deb/usr/bin/kespack
mkdir -p "$work/tree/data/maps" "$work/root"
printf 'map one\n' >"$work/tree/data/maps/m1.map"
head -c 200000 /dev/urandom >"$work/tree/data/big.bin"
printf 'top level\n' >"$work/tree/readme_game.txt"
printf 'Welcome' >"$work/notice.txt"
"$kespack" publish "$work/root" "$work/tree" --notice "$work/notice.txt" >"$work/publish.log" 2>&1 ||
  fail "kespack publish failed"
start_server

# The player: a fresh Wine prefix, the game folder with the unpacked zip and the game.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
wineboot -i >"$work/wineboot.log" 2>&1 || fail "wineboot could not make a fresh prefix"
cp "$kesexe_exe" "$work/game/kesexe.exe"
(cd "$work/game" && exec env -u KESEXE_RECORD wine ./kespatch.exe -x release >"$work/client.log" 2>&1) &
client_pid=$!
driver() { DRIVER_PROCESS=$(basename "$work") wine "$driver_exe" "$@"; }
driver wait "KESTRAVO NOTICE" 90 || fail "no notice dialog"
driver command "KESTRAVO NOTICE" 1
wait_for 60 bash -c "! kill -0 $client_pid 2>/dev/null" || fail "kespatch.exe did not end"
client_pid=
wait_for 20 test -s "$work/game/kesexe_record.txt" || fail "kesexe.exe was not started"
[ "$(tr -d '\r' <"$work/game/kesexe_record.txt")" = "kesexe.exe 1kes1 -x release" ] ||
  fail "kesexe.exe got '$(cat "$work/game/kesexe_record.txt")'"
diff -r -x kespatch.exe -x README.txt -x kesexe.exe -x kesexe_record.txt -x patch.inf \
  "$work/tree" "$work/game" >"$work/diff.log" 2>&1 || fail "the game folder differs from the published tree"
timeout 20 wineserver -w 2>/dev/null || true
echo "release_e2e passed"
