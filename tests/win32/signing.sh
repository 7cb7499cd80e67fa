#!/usr/bin/env bash
# The Windows packages as signed by cpack with a throw-away certificate (signing-cert.sh): the installer and
# the ZIP's corvane.exe verify against that certificate's CA and against no other, the WebView2 loader is
# Microsoft's file untouched, and a file changed after signing no longer verifies. Then scripts/sign-windows
# on what a seller can get wrong: nothing configured, an unreadable certificate, a wrong password.
#   signing.sh PACKAGE_DIR CERT_DIR   (the installed uninstaller and program are checked by installer.sh)
set -euo pipefail
package=$1 certs=$2
root=$(cd "$(dirname "$0")/../.." && pwd)
sign=$root/scripts/sign-windows
work=$(mktemp -d /tmp/corvane-signing.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
pass() { echo "PASS $*"; }
fail() { echo "FAIL $*"; failures=$((failures + 1)); }
check() { local what=$1; shift; if "$@"; then pass "$what"; else fail "$what"; fi; }
verifies() { osslsigncode verify -CAfile "$2" -in "$1" >"$work/verify.log" 2>&1; }
refused() { ! verifies "$@"; }

installer=$(ls "$package"/corvane-*-windows-x64.exe)
unzip -q "$(ls "$package"/corvane-*-windows-x64.zip)" -d "$work/zip"
program=$(find "$work/zip" -name corvane.exe)
loader=$(find "$work/zip" -name WebView2Loader.dll)

for f in "$installer" "$program"; do
  name=$(basename "$f")
  if verifies "$f" "$certs/ca.pem"; then
    pass "$name verifies against the signing CA"
    sed -n '/^Signer.s certificate:/,/^$/p;/Signature verification/p;/^Succeeded/p' "$work/verify.log" | sed 's/^/  /'
  else
    fail "$name verifies against the signing CA"; sed 's/^/  /' "$work/verify.log"
  fi
  check "$name does not verify against another CA" refused "$f" "$certs/other-ca.pem"
  # One byte changed inside the signed part: the digest no longer matches.
  cp "$f" "$work/tampered"
  printf '\x5a' | dd of="$work/tampered" bs=1 seek=4096 conv=notrunc status=none
  check "$name changed after signing does not verify" refused "$work/tampered" "$certs/ca.pem"
done
[ -z "${CORVANE_WEBVIEW2_SDK:-}" ] ||
  check "the ZIP's WebView2Loader.dll is the SDK's own, as Microsoft signed it" \
    cmp -s "$loader" "$CORVANE_WEBVIEW2_SDK/x64/WebView2Loader.dll"

# What a seller can get wrong, each failing with a reason and leaving the file as it was.
cp "$program" "$work/probe.exe"
before=$(sha256sum <"$work/probe.exe")
run() { local rc=0; "$@" >"$work/out" 2>&1 || rc=$?; echo "$rc"; }
check "nothing configured: --configured says so (status 1)" \
  test "$(run env -u CORVANE_SIGN_PKCS12 "$sign" --configured)" = 1 -a -n "$(grep 'no certificate configured' "$work/out")"
check "nothing configured: signing refuses (status 2)" \
  test "$(run env -u CORVANE_SIGN_PKCS12 "$sign" "$work/probe.exe")" = 2
check "an unreadable certificate file is a fault, not 'unsigned' (status 2)" \
  test "$(run env CORVANE_SIGN_PKCS12="$work/none.p12" "$sign" --configured)" = 2 -a -n "$(grep 'cannot read' "$work/out")"
echo wrong >"$work/wrong-password"
check "a wrong password fails (status 1)" \
  test "$(run env CORVANE_SIGN_PASSWORD_FILE="$work/wrong-password" "$sign" "$work/probe.exe")" = 1
check "a missing file fails (status 2)" test "$(run "$sign" "$work/missing.exe")" = 2
check "the failed attempts left the file as it was, with no leftovers" \
  test "$(sha256sum <"$work/probe.exe")" = "$before" -a "$(ls "$work" | grep -c signing)" = 0

[ "$failures" -eq 0 ]
