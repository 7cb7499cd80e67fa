#!/usr/bin/env bash
# Makes what a launcher build against a local service needs, into DIR (git-ignored; never committed):
#   DIR/pki/ca.pem               a throwaway CA, trusted only by development builds that name it
#   DIR/pki/localhost.{pem,key}  its certificate for localhost and 127.0.0.1
#   DIR/keys/                    the service's keys (corvane-keygen) and DIR/keys/cmake-args.txt
# then configures and builds BUILD with those constants: the service at https://localhost:SERVICE_PORT,
# the official game site at https://localhost/.
#   prepare.sh DIR BUILD SERVICE_PORT [CMAKE_ARG...]
# Further arguments go to BUILD's configuration (the endurance benchmark's optimised bench build).
# Existing keys and certificates are kept, so a second run does not rebuild the world.
set -euo pipefail
dir=$1 build=$2 port=$3
shift 3
extra_args=("$@")
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$dir/pki" "$dir/keys"
dir=$(cd "$dir" && pwd)

if [ ! -s "$dir/pki/localhost.pem" ]; then
  (
    cd "$dir/pki"
    umask 077
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 30 -subj "/CN=Corvane test CA" \
      -keyout ca.key -out ca.pem -addext basicConstraints=critical,CA:TRUE \
      -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
      -keyout localhost.key -out localhost.csr 2>/dev/null
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' > ext.cnf
    openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile ext.cnf \
      -out localhost.pem 2>/dev/null
    rm -f localhost.csr ext.cnf ca.srl
    chmod 644 ca.pem localhost.pem
  )
fi

configure() {
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_WERROR=ON -DCORVANE_BUILD_TESTS=OFF \
    "$@" >/dev/null
}
# The key generator comes from the same build folder, first configured with the default public keys.
if [ ! -s "$dir/keys/cmake-args.txt" ]; then
  configure
  cmake --build "$build" --target corvane-keygen >/dev/null
  rm -rf "$dir/keys"
  mkdir -p "$dir/keys"
  "$build/tools/keygen/corvane-keygen" "$dir/keys" | grep '^-D' > "$dir/keys.args"
  mv "$dir/keys.args" "$dir/keys/cmake-args.txt"
fi

mapfile -t key_args < "$dir/keys/cmake-args.txt"
configure "${key_args[@]}" \
  -DCORVANE_SERVICE_BASE_URL="https://localhost:$port" \
  -DCORVANE_OFFICIAL_SITE=localhost -DCORVANE_PRIVATE_SITE=private.invalid \
  -DCORVANE_OFFICIAL_NAME="Harbor Watch" -DCORVANE_PRIVATE_NAME="Harbor Classic" \
  -DCORVANE_DEV_EXTRA_CA="$dir/pki/ca.pem" "${extra_args[@]}"
cmake --build "$build" --target corvane corvane-service corvane-check
