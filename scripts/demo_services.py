#!/usr/bin/python3
"""The services behind scripts/demo.sh: a throwaway Kerberos realm on loopback and the
project's RFC 2228 GSSAPI FTP server, serving one folder.

    demo_services.py --root DIR --state DIR

When both are up it writes STATE/client.env (shell assignments of the realm's variables for
the client: its krb5.conf and the user's credential cache) and then STATE/port; it runs
until it receives SIGTERM or SIGINT, then stops the server and the KDC and removes the
realm's files.
"""

import argparse
import os
import shlex
import signal
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from lib.gss_ftp_server import GssFtpServer  # noqa: E402
from lib.krb5realm import Krb5Realm  # noqa: E402


def write_atomically(path, text):
    with open(path + ".tmp", "w") as f:
        f.write(text)
    os.rename(path + ".tmp", path)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--root", required=True, help="folder the FTP server offers")
    p.add_argument("--state", required=True, help="folder for client.env and port")
    opt = p.parse_args()
    stop = threading.Event()
    for sig in (signal.SIGTERM, signal.SIGINT):
        signal.signal(sig, lambda *_: stop.set())
    with Krb5Realm(base_dir=opt.state) as realm:
        server = GssFtpServer(realm=realm, root=opt.root).start()
        try:
            env = "".join("export %s=%s\n" % (k, shlex.quote(v))
                          for k, v in sorted(realm.client_env().items()))
            write_atomically(os.path.join(opt.state, "client.env"), env)
            write_atomically(os.path.join(opt.state, "port"), "%d\n" % server.port)
            while not stop.wait(1.0):
                if server.proc is None or server.proc.poll() is not None:
                    print("demo: the FTP server ended:\n" + server.stderr_text(), file=sys.stderr)
                    return 1
        finally:
            server.cleanup()
    return 0


if __name__ == "__main__":
    sys.exit(main())
