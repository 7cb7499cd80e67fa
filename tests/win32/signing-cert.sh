#!/usr/bin/env bash
# Makes a throw-away code-signing setup in DIR: a CA (ca.pem), a code-signing certificate it issued, both
# with the key in signer.p12 under the password in password.txt, and an unrelated CA (other-ca.pem).
# Prints the settings for scripts/sign-windows as export lines.
#   signing-cert.sh DIR
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"
quiet() { "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; "$@"; }; }
for ca in ca other-ca; do
  quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$ca.key" -out "$ca.pem" -days 2 \
    -subj "/CN=Corvane test $ca" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign
done
quiet openssl req -newkey rsa:2048 -nodes -keyout signer.key -out signer.csr -subj "/CN=Corvane test signer"
printf '%s\n' 'extendedKeyUsage=codeSigning' 'keyUsage=critical,digitalSignature' 'basicConstraints=CA:FALSE' >ext.cnf
quiet openssl x509 -req -in signer.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out signer.pem -days 2 -extfile ext.cnf
openssl rand -hex 12 >password.txt
quiet openssl pkcs12 -export -inkey signer.key -in signer.pem -certfile ca.pem -out signer.p12 \
  -passout file:password.txt
rm -f signer.key signer.csr ext.cnf
echo "export CORVANE_SIGN_PKCS12=$PWD/signer.p12 CORVANE_SIGN_PASSWORD_FILE=$PWD/password.txt"
