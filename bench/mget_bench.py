#!/usr/bin/python3
"""mget of many small files from a local vsftpd, beside curl fetching the same files over
one connection. Not a test: run it by hand (as root, since vsftpd needs it).

    bench/mget_bench.py [path/to/ftp] [--files N] [--size BYTES] [--runs R] [--passive]

Prints files per second for both, best of R runs each, and checks every fetched byte.
"""

import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests" / "e2e"))

from lib.servers import VsftpdServer  # noqa: E402


def make_files(root, count, size):
    names = []
    for i in range(count):
        name = "f%05d.dat" % i
        (root / name).write_bytes(bytes((i + j) % 256 for j in range(size)))
        names.append(name)
    return names


def check(directory, root, names):
    for name in names:
        if (directory / name).read_bytes() != (root / name).read_bytes():
            raise SystemExit("mismatch in %s" % name)


def run_client(ftp, srv, work, passive):
    script = ("open 127.0.0.1 %d\nuser %s %s\nbinary\n%smget *\nquit\n"
              % (srv.port, srv.user, srv.password, "passive\n" if passive else ""))
    start = time.monotonic()
    res = subprocess.run([ftp, "-u", "-n", "-i"], input=script.encode(), cwd=work,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    elapsed = time.monotonic() - start
    if res.returncode != 0 or res.stderr:
        raise SystemExit("client failed: %r %r" % (res.returncode, res.stderr[-500:]))
    return elapsed


def run_curl(srv, work, names):
    # One curl process, one control connection reused for every URL.
    config = work / "curl.cfg"
    with open(config, "w") as f:
        f.write('user = "%s:%s"\n' % (srv.user, srv.password))
        for name in names:
            f.write('url = "ftp://127.0.0.1:%d/%s"\noutput = "%s"\n'
                    % (srv.port, name, work / name))
    start = time.monotonic()
    res = subprocess.run(["curl", "-s", "-S", "--ftp-pasv", "-K", str(config)],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=600)
    elapsed = time.monotonic() - start
    if res.returncode != 0:
        raise SystemExit("curl failed: %r" % res.stderr[-500:])
    config.unlink()
    return elapsed


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    return path


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("ftp", nargs="?", default=str(HERE.parent / "build" / "ftp"))
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--passive", action="store_true", help="the client uses PASV, not PORT")
    args = ap.parse_args()

    tmp = pathlib.Path(tempfile.mkdtemp(prefix="mget-bench-"))
    try:
        with VsftpdServer(extra={"max_per_ip": "0"}) as srv:
            names = make_files(srv.root, args.files, args.size)
            best_ftp = best_curl = None
            for _ in range(args.runs):
                work = fresh(tmp / "ftp")
                t = run_client(os.path.abspath(args.ftp), srv, work, args.passive)
                check(work, srv.root, names)
                best_ftp = t if best_ftp is None else min(best_ftp, t)
                work = fresh(tmp / "curl")
                t = run_curl(srv, work, names)
                check(work, srv.root, names)
                best_curl = t if best_curl is None else min(best_curl, t)
        n = args.files
        print("%d files of %d bytes, best of %d runs" % (n, args.size, args.runs))
        print("ftp mget (%s): %.3f s  %.0f files/s"
              % ("PASV" if args.passive else "PORT", best_ftp, n / best_ftp))
        print("curl:     %.3f s  %.0f files/s" % (best_curl, n / best_curl))
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
