#!/bin/bash
# Makes the signing fixtures of tests/test_Signature.cpp with the openssl
# command line, as a maker signs a release. The Windows build's test reads
# them too (it cannot run openssl under Wine). Run from anywhere; it rewrites
# this folder's fixtures. Only public keys and signatures are kept, and one
# private key made for nothing but the refusal of private keys.
set -euo pipefail
cd "$(dirname "$0")"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The bytes signed: a small stand-in for an update file.
printf ':020000040800F2\n:10000000000102030405060708090A0B0C0D0E0F78\n:00000001FF\n' >data.hex

# Lengths of r and s of a DER signature; "0 0" for no signature yet.
int_lengths() {
  python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); r=d[3]; print(r, d[5+r])' "$1" 2>/dev/null ||
    echo 0 0
}
# Signs data.hex with key $1 into $WORK/s until the lengths of r and s pass
# the test $2 (a shell condition on $r and $s): openssl draws a new nonce each
# time.
sign_until() {
  rm -f "$WORK/s"
  local r s
  while read -r r s < <(int_lengths "$WORK/s") && ! eval "$2"; do
    openssl dgst -sha256 -sign "$1" -out "$WORK/s" data.hex
  done
}

for k in a b; do
  openssl ecparam -name prime256v1 -genkey -noout -out "$WORK/$k.pem"
  openssl pkey -in "$WORK/$k.pem" -pubout -out "$k.pub.pem"
  openssl pkey -pubin -in "$k.pub.pem" -outform DER | sha256sum | cut -c1-16 >"$k.name"
done

# a.sig: r or s with the leading zero of a 33-byte integer.
sign_until "$WORK/a.pem" '[ "$r" = 33 ] || [ "$s" = 33 ]'
mv "$WORK/s" a.sig
# a.short.sig: r or s shorter than 32 bytes, which must be left-padded.
sign_until "$WORK/a.pem" '[ "$r" -gt 0 ] && { [ "$r" -lt 32 ] || [ "$s" -lt 32 ]; }'
mv "$WORK/s" a.short.sig
openssl dgst -sha256 -sign "$WORK/b.pem" -out b.sig data.hex

# Keys that are not a P-256 public key.
openssl ecparam -name secp384r1 -genkey -noout -out "$WORK/p384.pem"
openssl pkey -in "$WORK/p384.pem" -pubout -out p384.pub.pem
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out "$WORK/rsa.pem" 2>/dev/null
openssl pkey -in "$WORK/rsa.pem" -pubout -out rsa.pub.pem
openssl ecparam -name prime256v1 -genkey -noout -out test-only-private-key.pem

echo "fixtures written"
