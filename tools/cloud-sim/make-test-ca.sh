#!/usr/bin/env bash
# Makes a test CA and a server leaf signed by it, with the openssl command, for
# the simulated cloud service and the gateway's tests:
#
#   make-test-ca.sh DIR
#
# writes DIR/server_ca.crt (the CA certificate, the gateway's trust file),
# DIR/ca.key, DIR/leaf.crt and DIR/leaf.key (the simulator's certificate and
# key, for 127.0.0.1 and localhost). Keys are EC P-256, private (mode 0600).
set -euo pipefail
dir=${1:?usage: make-test-ca.sh DIR}
mkdir -p "$dir"
umask 077
cd "$dir"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out server_ca.crt \
    -days 30 -subj "/CN=Ferrow test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout leaf.key -out leaf.csr \
    -subj "/CN=127.0.0.1" 2>/dev/null
printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
    "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" > leaf.ext
openssl x509 -req -in leaf.csr -CA server_ca.crt -CAkey ca.key -CAcreateserial -days 30 -extfile leaf.ext \
    -out leaf.crt 2>/dev/null
rm -f leaf.csr leaf.ext server_ca.srl
chmod 0644 server_ca.crt leaf.crt
