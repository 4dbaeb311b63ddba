#!/usr/bin/env bash
# Installs what is missing, builds, and starts the client logged in to a throwaway FTP server
# on loopback that serves a small demo folder. The login comes from a .netrc in a temporary
# HOME made for this run (your own HOME is never read or written). Everything the script
# creates lives in one temporary directory, and the server is stopped and that directory
# removed when the client exits. Arguments are passed to the client as options.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
scripts/install-deps.sh
scripts/build.sh build

work=$(mktemp -d "${TMPDIR:-/tmp}/ftp-demo.XXXXXX")
server_pid=
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The folder the server offers.
root=$work/demo
mkdir -p "$root/notes" "$root/incoming"
cat >"$root/README.txt" <<'EOF'
This folder is served by a throwaway FTP server on 127.0.0.1 for this session only.
Try: ls, cd notes, get hello.txt, cd ../incoming, put local-note.txt, status, help, quit.
EOF
printf 'Hello from the demo server.\n' >"$root/notes/hello.txt"
head -c 65536 /dev/urandom >"$root/random.bin"

# The server: pyftpdlib, user demo/demo and anonymous, on a port the kernel picks. It leaves
# the terminal's process group, so a Ctrl-C typed at the client does not stop it.
cat >"$work/server.py" <<'EOF'
import os, sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer
os.setsid()
root, port_file = sys.argv[1], sys.argv[2]
auth = DummyAuthorizer()
auth.add_user("demo", "demo", root, perm="elradfmwMT")
auth.add_anonymous(root)
handler = FTPHandler
handler.authorizer = auth
handler.banner = "Demo FTP server ready."
server = FTPServer(("127.0.0.1", 0), handler)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.socket.getsockname()[1])
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
EOF
/usr/bin/python3 "$work/server.py" "$root" "$work/port" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  [ -s "$work/port" ] && break
  if ! kill -0 "$server_pid" 2>/dev/null; then
    echo "demo: the FTP server did not start:" >&2
    cat "$work/server.log" >&2
    exit 1
  fi
  sleep 0.1
done
if [ ! -s "$work/port" ]; then
  echo "demo: the FTP server did not start in time" >&2
  exit 1
fi
port=$(cat "$work/port")

# A temporary HOME whose .netrc logs the client in and runs a first command.
home=$work/home
mkdir -p "$home"
cat >"$home/.netrc" <<'EOF'
machine 127.0.0.1 login demo password demo
macdef init
pwd

EOF
chmod 600 "$home/.netrc"

# The client's local directory: files fetched during the demo land here, not in the repository.
local_dir=$work/local
mkdir -p "$local_dir"
printf 'A local file to put on the server.\n' >"$local_dir/local-note.txt"

echo "demo: FTP server on 127.0.0.1 port $port serving a demo folder."
echo "demo: local directory $local_dir (removed at the end); quit ends the demo."
status=0
(cd "$local_dir" && HOME=$home "$repo/build/ftp" "$@" 127.0.0.1 "$port") || status=$?
exit $status
