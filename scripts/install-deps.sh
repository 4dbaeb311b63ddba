#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config libkrb5-dev libgtest-dev libgmock-dev
  python3 python3-pytest
  vsftpd python3-pyftpdlib
  # what the unpacked proftpd below needs beyond the above
  libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libcap2 libacl1
  krb5-kdc krb5-admin-server krb5-user python3-gssapi
  curl
  # TLS tests: certificates made with openssl; the unpacked TLS servers' libraries
  openssl libssl3 libsodium23
)

# proftpd conflicts with vsftpd as a package (both are "ftp-server"), so the tests run its
# binary unpacked from the package into a directory of their own, never installed.
proftpd_dir=/opt/ftp-e2e/proftpd
proftpd_bin=$proftpd_dir/usr/sbin/proftpd

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# TLS servers, unpacked for the same reason as proftpd: proftpd's TLS module (from
# proftpd-mod-crypto, unpacked together with a matching proftpd-core) and pure-ftpd.
proftpd_tls_module=$proftpd_dir/usr/lib/proftpd/mod_tls.so
pureftpd_dir=/opt/ftp-e2e/pure-ftpd
pureftpd_bin=$pureftpd_dir/usr/sbin/pure-ftpd
tls_unpacked() { [ -f "$proftpd_tls_module" ] && [ -x "$pureftpd_bin" ]; }

[ ${#missing[@]} -eq 0 ] && [ -x "$proftpd_bin" ] && tls_unpacked && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
if [ ! -x "$proftpd_bin" ]; then
  echo "install-deps: unpacking proftpd into $proftpd_dir"
  work=$(mktemp -d)
  chmod 755 "$work"
  if ! (cd "$work" && $SUDO apt-get download -qq proftpd-core >"$work/log" 2>&1); then
    cat "$work/log" >&2; rm -rf "$work"; exit 1
  fi
  deb=$(ls "$work"/proftpd-core_*.deb)
  $SUDO mkdir -p "$proftpd_dir.new"
  $SUDO dpkg-deb -x "$deb" "$proftpd_dir.new"
  $SUDO rm -rf "$proftpd_dir"
  $SUDO mv "$proftpd_dir.new" "$proftpd_dir"
  rm -rf "$work"
fi
# unpack_debs DIR PACKAGE...: the packages' files in DIR (replaced as a whole), nothing
# installed or configured.
unpack_debs() {
  local dir=$1 work deb; shift
  work=$(mktemp -d)
  chmod 755 "$work"
  if ! (cd "$work" && $SUDO apt-get download -qq "$@" >"$work/log" 2>&1); then
    cat "$work/log" >&2; rm -rf "$work"; exit 1
  fi
  $SUDO rm -rf "$dir.new"
  $SUDO mkdir -p "$dir.new"
  for deb in "$work"/*.deb; do $SUDO dpkg-deb -x "$deb" "$dir.new"; done
  $SUDO rm -rf "$dir"
  $SUDO mv "$dir.new" "$dir"
  rm -rf "$work"
}
if [ ! -f "$proftpd_tls_module" ]; then
  echo "install-deps: unpacking proftpd with its TLS module into $proftpd_dir"
  unpack_debs "$proftpd_dir" proftpd-core proftpd-mod-crypto
fi
if [ ! -x "$pureftpd_bin" ]; then
  echo "install-deps: unpacking pure-ftpd into $pureftpd_dir"
  unpack_debs "$pureftpd_dir" pure-ftpd
fi
[ ${#missing[@]} -eq 0 ] && exit 0
echo "install-deps: installing ${missing[*]}"
# Services from these packages must not be started by their install scripts.
policy=/usr/sbin/policy-rc.d
created_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | $SUDO tee "$policy" >/dev/null
  $SUDO chmod +x "$policy"
  created_policy=1
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
if [ $created_policy -eq 1 ]; then $SUDO rm -f "$policy"; fi
