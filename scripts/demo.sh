#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client in an authenticated, private session
# with a throwaway RFC 2228 FTP server on loopback: a Kerberos realm of its own (KDC on
# 127.0.0.1, principals tester and ftp/localhost, a credential cache made with kinit) and the
# project's GSSAPI FTP test server serving a small demo folder. The client runs with -x: AUTH
# GSSAPI and ADAT, then PBSZ and PROT P, so commands go out encrypted (ENC) and file data in
# sealed blocks; the server accepts the Kerberos identity and the login needs no password
# (232). The login name comes from a .netrc in a temporary HOME made for this run (your own
# HOME is never read or written). Everything the script creates lives in one temporary
# directory; the server and the KDC are stopped and that directory removed when the client
# exits. Arguments are passed to the client as options.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh
scripts/build.sh build

work=$(mktemp -d "${TMPDIR:-/tmp}/ftp-demo.XXXXXX")
services_pid=
cleanup() {
  if [ -n "$services_pid" ]; then
    kill "$services_pid" 2>/dev/null || true
    wait "$services_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The folder the server offers.
root=$work/demo
mkdir -p "$root/notes" "$root/incoming"
cat >"$root/README.txt" <<'TEXT'
This folder is served by a throwaway RFC 2228 FTP server on 127.0.0.1 for this session only.
Try: status, protect, cprotect, ls, cd notes, get hello.txt, cd ../incoming,
put local-note.txt, safe, clear, debug, help, quit.
TEXT
printf 'Hello from the demo server.\n' >"$root/notes/hello.txt"
head -c 65536 /dev/urandom >"$root/random.bin"

# The realm and the server. They leave the terminal's process group, so a Ctrl-C typed at the
# client does not stop them.
state=$work/state
mkdir -p "$state"
setsid /usr/bin/python3 scripts/demo_services.py --root "$root" --state "$state" </dev/null \
  >"$work/services.log" 2>&1 &
services_pid=$!
for _ in $(seq 300); do
  [ -s "$state/port" ] && break
  if ! kill -0 "$services_pid" 2>/dev/null; then
    echo "demo: the Kerberos realm or the FTP server did not start:" >&2
    cat "$work/services.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$state/port" ]; then
  echo "demo: the Kerberos realm and the FTP server did not start in time" >&2
  cat "$work/services.log" >&2
  exit 1
fi
port=$(cat "$state/port")
# The realm's krb5.conf and the user's credential cache, for the client only.
# shellcheck disable=SC1091
. "$state/client.env"

# A temporary HOME whose .netrc gives the login name and runs a first command. No password:
# the server logs tester in on the strength of the Kerberos authentication.
home=$work/home
mkdir -p "$home"
cat >"$home/.netrc" <<'TEXT'
machine localhost login tester
macdef init
pwd

TEXT
chmod 600 "$home/.netrc"

# The client's local directory: files fetched during the demo land here, not in the repository.
local_dir=$work/local
mkdir -p "$local_dir"
printf 'A local file to put on the server.\n' >"$local_dir/local-note.txt"

echo "demo: Kerberos realm $(sed -n 's/^export KRB5_CONFIG=//p' "$state/client.env") on 127.0.0.1;"
echo "demo: RFC 2228 FTP server on localhost port $port serving a demo folder."
echo "demo: local directory $local_dir (removed at the end); quit ends the demo."
status=0
(cd "$local_dir" && HOME=$home "$repo/build/ftp" -x "$@" localhost "$port") || status=$?
exit $status
