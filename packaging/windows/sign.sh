#!/usr/bin/env bash
# Signs Windows files in place with osslsigncode (Authenticode, SHA-256), when
# a certificate is given; does nothing otherwise.
#   PBX_SIGN_CERT=cert.pem PBX_SIGN_KEY=key.pem packaging/windows/sign.sh FILE...
#   PBX_SIGN_PKCS12=org.pfx [PBX_SIGN_PASSWORD=...] packaging/windows/sign.sh FILE...
# PBX_SIGN_TIMESTAMP_URL (an RFC 3161 server) keeps a signature valid after the
# certificate expires.
set -euo pipefail
if [[ -n ${PBX_SIGN_PKCS12:-} ]]; then
  credentials=(-pkcs12 "$PBX_SIGN_PKCS12")
  [[ -z ${PBX_SIGN_PASSWORD:-} ]] || credentials+=(-pass "$PBX_SIGN_PASSWORD")
elif [[ -n ${PBX_SIGN_CERT:-} && -n ${PBX_SIGN_KEY:-} ]]; then
  credentials=(-certs "$PBX_SIGN_CERT" -key "$PBX_SIGN_KEY")
  [[ -z ${PBX_SIGN_PASSWORD:-} ]] || credentials+=(-pass "$PBX_SIGN_PASSWORD")
else
  exit 0
fi
timestamp=()
[[ -z ${PBX_SIGN_TIMESTAMP_URL:-} ]] || timestamp=(-ts "$PBX_SIGN_TIMESTAMP_URL")
for file in "$@"; do
  osslsigncode sign "${credentials[@]}" "${timestamp[@]}" -h sha256 -n pbxcollector \
    -in "$file" -out "$file.signed" >/dev/null
  mv "$file.signed" "$file"
  echo "sign: $file"
done
