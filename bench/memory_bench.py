#!/usr/bin/python3
"""Memory benchmark: the peak resident set size (VmHWM) of this client for a piped binary
get of a SIZE file from a vsftpd of its own to /dev/null, beside curl's for the same file.

Cases: the client with -n (the login comes from the script; the GSS-API security exchange is
tried on open, as by default), with -u -n (no security exchange: nothing of TLS or Kerberos
is used), and, to show what the
program costs before any command, a run started and left idle. With --floor, a program that does
nothing but is linked with the same libraries as the client is measured too: what the loader
maps and relocates at start-up, which no code of the client can avoid.

What it showed (100 MiB, 3 rounds, Debian's libssl 3 and libkrb5): a piped get 4.98 MiB,
the client idle before any command 4.63 MiB, curl 10.86 MiB; an empty program linked with
libc alone 1.21 MiB, with GSS-API 1.96, with GSS-API and TLS 3.64, with the line editor too
3.96. Neither TLS nor the line editor is initialised in a piped get (no SSL_CTX, no
el_init); what remains is the loading of libssl/libcrypto (1.68 MiB, mostly libcrypto's
relocated read-only data) and libedit/libtinfo/libbsd (0.32 MiB), which only loading them
on first use (dlopen) would save.

With TLS in a module of its own (ftp_tls.so, loaded on first use), same machine, 100 MiB,
5 rounds: a piped get 3.63 MiB (range 3.54-3.73; 5.00 before), with -n 3.73 (5.04 before),
idle 3.33 (4.66 before), curl 10.77. An FTPS get (bench/tls_bench.py) peaks at 9.2 MiB
(8.7 before: the module's own copy of the C++ run-time parts it uses, and libgcc_s).

Needs root (vsftpd). Not a test: run it by hand.

    sudo bench/memory_bench.py [--ftp build/ftp] [--rounds 5] [--size-mib 100] [--floor]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from lib.servers import VsftpdServer  # noqa: E402
from transfer_bench import curl_url, ftp_script, measure  # noqa: E402

# Programs that do nothing, linked as the client is (and without TLS and the line editor).
FLOOR_SOURCE = "#include <stdio.h>\nint main(void) { return getchar() == EOF ? 0 : 1; }\n"
FLOOR_LINKS = {
    "libc only": [],
    "with GSS-API": ["-lgssapi_krb5"],
    "with GSS-API, TLS": ["-lgssapi_krb5", "-lssl", "-lcrypto"],
    "with GSS-API, TLS, libedit": ["-lgssapi_krb5", "-lssl", "-lcrypto", "-ledit"],
}


def idle_peak_kib(argv, settle=0.3):
    """VmHWM (KiB) of argv started with a standard input that stays silent for `settle`
    seconds (so that a program that only starts up is seen), then ends; ("", 0, peak) as
    measure() returns."""
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    time.sleep(settle)
    peak = 0
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                peak = int(line.split()[1])
    proc.stdin.close()
    proc.wait(timeout=10)
    return 0, 0, peak


def floor_programs(work):
    source = os.path.join(work, "floor.c")
    with open(source, "w") as f:
        f.write(FLOOR_SOURCE)
    programs = {}
    for label, libs in FLOOR_LINKS.items():
        out = os.path.join(work, "floor-%d" % len(programs))
        # As the client's libraries are linked: all of them needed at load (no --as-needed).
        subprocess.run(["cc", "-O2", "-o", out, source, "-Wl,--no-as-needed"] + libs, check=True)
        programs[label] = out
    return programs


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ftp", default=os.path.join(HERE, "..", "build", "ftp"))
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=100)
    parser.add_argument("--floor", action="store_true", help="also measure programs linked alone")
    args = parser.parse_args()
    ftp = os.path.abspath(args.ftp)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root_dir = tempfile.mkdtemp(prefix="ftp-membench-root-", dir=base)
    work = tempfile.mkdtemp(prefix="ftp-membench-")
    os.chmod(root_dir, 0o777)
    rows = []
    try:
        with VsftpdServer(root=root_dir) as srv:
            path = os.path.join(str(srv.root), "bin")
            chunk = os.urandom(1 << 20)
            with open(path, "wb") as f:
                for _ in range(args.size_mib):
                    f.write(chunk)
            os.chmod(path, 0o644)
            get = ftp_script(srv, "binary", "get bin /dev/null")
            cases = [
                ("ftp -n", lambda: measure([ftp, "-n"], get)),
                ("ftp -u -n", lambda: measure([ftp, "-u", "-n"], get)),
                ("ftp, started and idle (no command yet)", lambda: idle_peak_kib([ftp])),
            ]
            if shutil.which("curl"):
                cases.append(("curl", lambda: measure(
                    ["curl", "-sS", "-u", "%s:%s" % (srv.user, srv.password), "-o", "/dev/null",
                     curl_url(srv, "bin")])))
            if args.floor:
                for label, program in floor_programs(work).items():
                    cases.append(("empty program, %s" % label, lambda p=program: idle_peak_kib([p])))
            for label, run in cases:
                peaks = [run()[2] for _ in range(args.rounds)]
                rows.append((label, statistics.median(peaks), min(peaks), max(peaks)))
    finally:
        shutil.rmtree(root_dir, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)

    print("piped get of %d MiB to /dev/null, %d rounds; peak RSS (VmHWM) in MiB" % (
        args.size_mib, args.rounds))
    print("%-44s %7s %15s" % ("case", "median", "range"))
    for label, median, low, high in rows:
        print("%-44s %7.2f %7.2f - %5.2f" % (label, median / 1024, low / 1024, high / 1024))


if __name__ == "__main__":
    main()
