#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config libkrb5-dev libgtest-dev libgmock-dev
  python3 python3-pytest
  vsftpd python3-pyftpdlib proftpd-core
  krb5-kdc krb5-admin-server krb5-user python3-gssapi
  curl
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1
  fi
else
  SUDO=
fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
# Services from these packages must not be started by their install scripts.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ $created_policy -eq 1 ]; then $SUDO rm -f "$policy"; fi
