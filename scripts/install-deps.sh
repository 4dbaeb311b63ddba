#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; quick when all are present.
set -euo pipefail

packages=(
  build-essential cmake pkg-config libkrb5-dev libedit-dev libssl-dev libgtest-dev libgmock-dev
  python3 python3-pytest
  vsftpd python3-pyftpdlib
  # what the unpacked proftpd below needs beyond the above
  libhiredis0.14 libmemcached11 libmemcachedutil2 libpcre2-posix3 libcap2 libacl1
  # what the unpacked pure-ftpd below needs
  libsodium23 libpam0g libssl3 libcrypt1
  krb5-kdc krb5-admin-server krb5-user python3-gssapi
  curl
  # the manual page check: man --warnings and groff
  man-db groff-base
  # TLS tests: certificates made with openssl
  openssl
)

# proftpd and pure-ftpd conflict with vsftpd as packages (all are "ftp-server"), so the
# tests run their binaries unpacked from the packages into directories of their own,
# never installed.
proftpd_dir=/opt/ftp-e2e/proftpd
proftpd_bin=$proftpd_dir/usr/sbin/proftpd
pureftpd_dir=/opt/ftp-e2e/pure-ftpd
pureftpd_bin=$pureftpd_dir/usr/sbin/pure-ftpd
# proftpd's TLS module comes from proftpd-mod-crypto, unpacked with a matching proftpd-core
proftpd_tls_module=$proftpd_dir/usr/lib/proftpd/mod_tls.so
proftpd_unpacked() { [ -x "$proftpd_bin" ] && [ -f "$proftpd_tls_module" ]; }

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && proftpd_unpacked && [ -x "$pureftpd_bin" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then SUDO=sudo; else
    echo "install-deps: need root to install: ${missing[*]}" >&2; exit 1
  fi
else
  SUDO=
fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
# unpack DIR PACKAGE...: the files of Debian packages under DIR (replacing what was there).
unpack() {
  local dir=$1 work deb; shift
  echo "install-deps: unpacking $* into $dir"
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
proftpd_unpacked || unpack "$proftpd_dir" proftpd-core proftpd-mod-crypto
[ -x "$pureftpd_bin" ] || unpack "$pureftpd_dir" pure-ftpd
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
