#!/usr/bin/python3
"""FTPS benchmark: this client with --tls against curl --ssl-reqd, side by side, on a vsftpd
with TLS of its own (certificate from a throwaway CA, require_ssl_reuse at its default).

Measures, in several rounds each (the two clients alternate within a round), at the data
level private (every data connection TLS, resuming the control connection's session):
  get    binary download of a SIZE file to /dev/null
  put    binary upload of a SIZE file from the page cache
Prints the throughput median and range, the ratio to curl, CPU seconds per GiB and the
peak resident set size of each client.

Needs root (vsftpd), curl and openssl. Not a test: run it by hand.

    sudo bench/tls_bench.py [--ftp build/ftp] [--rounds 5] [--size-mib 1024]
"""

import argparse
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from transfer_bench import make_files, measure, summary  # noqa: E402
from lib.tls_ca import TestPki  # noqa: E402
from lib.tls_servers import TlsVsftpdServer  # noqa: E402


def ftp_script(srv, *lines):
    return "open localhost %d\nuser %s %s\npassive\n%s\nquit\n" % (
        srv.port, srv.user, srv.password, "\n".join(lines))


def curl(srv, pki, *args):
    return ["curl", "-sS", "--ssl-reqd", "--tlsv1.2", "--cacert", str(pki.ca_file),
            "-u", "%s:%s" % (srv.user, srv.password)] + list(args)


def url(srv, name):
    return "ftp://localhost:%d/%s" % (srv.port, name)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ftp", default=os.path.join(HERE, "..", "build", "ftp"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024)
    args = parser.parse_args()
    ftp = os.path.abspath(args.ftp)
    size = args.size_mib << 20
    if not shutil.which("curl"):
        sys.exit("curl is needed")

    pki = TestPki().create()
    # The client verifies the server against the throwaway CA, as a user's trust store would.
    os.environ["SSL_CERT_FILE"] = str(pki.ca_file)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    local_dir = tempfile.mkdtemp(prefix="ftp-bench-")
    root_dir = tempfile.mkdtemp(prefix="ftp-bench-root-", dir=base)
    os.chmod(root_dir, 0o777)
    try:
        with TlsVsftpdServer(pki.good, root=root_dir) as srv:
            local, _ = make_files(str(srv.root), local_dir, size)
            cases = {
                "get": (lambda: measure([ftp, "--tls", "-n"], ftp_script(srv, "binary", "get bin /dev/null")),
                        lambda: measure(curl(srv, pki, "-o", "/dev/null", url(srv, "bin")))),
                "put": (lambda: measure([ftp, "--tls", "-n"], ftp_script(srv, "binary", "put %s up_ftp" % local)),
                        lambda: measure(curl(srv, pki, "-T", local, url(srv, "up_curl")))),
            }
            results = {}
            for name, (ours, theirs) in cases.items():
                runs_ours, runs_theirs = [], []
                for r in range(args.rounds):
                    order = ((runs_ours, ours), (runs_theirs, theirs))
                    for runs, fn in order if r % 2 == 0 else reversed(order):
                        runs.append(fn())
                        for up in ("up_ftp", "up_curl"):
                            try:
                                os.unlink(os.path.join(str(srv.root), up))
                            except FileNotFoundError:
                                pass
                    print("  %s round %d done" % (name, r + 1), flush=True)
                results[name] = (summary("this client", runs_ours, size), summary("curl", runs_theirs, size))
    finally:
        shutil.rmtree(local_dir, ignore_errors=True)
        shutil.rmtree(root_dir, ignore_errors=True)
        pki.remove()

    print()
    print("FTPS at private, file size %d MiB, %d rounds, server files in %s" % (
        args.size_mib, args.rounds, base or "the temporary directory"))
    print("%-6s %-12s %8s %17s %9s %11s %9s" % ("case", "client", "GB/s", "range", "vs curl",
                                              "CPU s/GiB", "RSS MiB"))
    for name, (ours, theirs) in results.items():
        for row in (ours, theirs):
            print("%-6s %-12s %8.2f %8.2f - %6.2f %8.2fx %11.3f %9.1f" % (
                name, row["label"], row["median"] / 1e9, row["min"] / 1e9, row["max"] / 1e9,
                row["median"] / theirs["median"], row["cpu"], row["rss"]))


if __name__ == "__main__":
    main()
