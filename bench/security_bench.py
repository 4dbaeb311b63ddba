#!/usr/bin/python3
"""Speed and memory of the protected data stream (a benchmark, never a test).

In one run: a throwaway Kerberos realm and the RFC 2228 test server on loopback; `put` and
`get` of one file (256 MiB by default) at the levels clear, safe and private, each in its
own client run, with the wall time, the client's and the server's CPU seconds per GiB and
the client's peak RSS; then the library's wrap/unwrap microbenchmark on blocks of the size
that gss_wrap_size_limit gives for a 1,048,576-byte token.

    bench/security_bench.py --ftp build/ftp --wrap-bench build-bench/gss_wrap_bench [--mib 256]

The client at safe or private performs unwrap for `get` and wrap for `put`; its rate is set
beside the microbenchmark's rate for that operation. When the server's CPU per GiB exceeds
the client's, the server is the slower side and bounds the transfer rate.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from lib.gss_ftp_server import GssFtpServer  # noqa: E402
from lib.krb5realm import Krb5Realm  # noqa: E402

GIB = 1 << 30
TICKS = os.sysconf("SC_CLK_TCK")


def process_cpu(pid):
    """User + system CPU seconds of a running process (all its threads)."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def peak_rss_kib(pid):
    """The process's resident high-water mark (VmHWM) so far, in KiB; None once it is gone."""
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        return None
    return None


def run_client(ftp, env, port, script, cwd):
    """Runs one client session; returns (wall seconds, cpu seconds, peak RSS KiB, output).

    The peak RSS is sampled from /proc while the client runs (the rusage figure would count
    the memory of the forked parent before exec).
    """
    out_path = os.path.join(cwd, "client.out")
    t0 = time.monotonic()
    with open(out_path, "wb") as out_file:
        proc = subprocess.Popen([ftp, "-v", "localhost", str(port)], stdin=subprocess.PIPE,
                                stdout=out_file, stderr=subprocess.STDOUT, env=env, cwd=cwd)
        proc.stdin.write(script.encode())
        proc.stdin.close()
        peak = 0
        while True:
            pid, status, usage = os.wait4(proc.pid, os.WNOHANG)
            if pid:
                break
            sample = peak_rss_kib(proc.pid)
            if sample:
                peak = max(peak, sample)
            time.sleep(0.01)
    wall = time.monotonic() - t0
    proc.returncode = os.waitstatus_to_exitcode(status)
    with open(out_path, errors="replace") as f:
        out = f.read()
    if proc.returncode != 0:
        raise RuntimeError("client failed (%d):\n%s" % (proc.returncode, out))
    return wall, usage.ru_utime + usage.ru_stime, peak, out


def make_file(path, size):
    chunk = os.urandom(1 << 20)
    with open(path, "wb") as f:
        for _ in range(size >> 20):
            f.write(chunk)
        f.write(chunk[:size & ((1 << 20) - 1)])


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--ftp", required=True, help="the client to measure")
    p.add_argument("--wrap-bench", required=True, help="the microbenchmark program")
    p.add_argument("--mib", type=int, default=256, help="file size in MiB")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of each transfer; the fastest is reported (the machine may be busy)")
    opt = p.parse_args()
    ftp = os.path.abspath(opt.ftp)
    size = opt.mib << 20
    # Files live in memory so that the disk does not take part.
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    work = tempfile.mkdtemp(prefix="security-bench-", dir=base)
    try:
        with Krb5Realm(base_dir=base) as realm:
            env = dict(os.environ)
            env.update(realm.client_env())
            env["HOME"] = work
            root = os.path.join(work, "root")
            local = os.path.join(work, "local")
            os.mkdir(root)
            os.mkdir(local)
            make_file(os.path.join(local, "data"), size)
            shutil.copy(os.path.join(local, "data"), os.path.join(root, "data"))
            server = GssFtpServer(realm=realm, root=root).start()
            try:
                results = measure(ftp, env, server, local, size, opt.repeat)
            finally:
                server.cleanup()
            micro = subprocess.run([os.path.abspath(opt.wrap_bench), "ftp@localhost", "1024"],
                                   env={**env, **realm.server_env()}, capture_output=True,
                                   text=True, timeout=600, check=True).stdout
    finally:
        shutil.rmtree(work, ignore_errors=True)
    report(results, micro, size)


def measure(ftp, env, server, local, size, repeat):
    base_runs = [run_client(ftp, env, server.port, "tester\nquit\n", local) for _ in range(repeat)]
    base_wall, base_cpu, _, _ = min(base_runs)
    base_rss = max(run[2] for run in base_runs)
    results = [("session only", "", base_wall, base_cpu, 0.0, base_rss)]
    for level in ("clear", "safe", "private"):
        choose = "" if level == "clear" else level + "\n"
        for verb in ("put", "get"):
            if verb == "put":
                command = "put data up-%s\n" % level
            else:
                command = "get data /dev/null\n"
            runs = []
            for _ in range(repeat):
                server_before = process_cpu(server.proc.pid)
                wall, cpu, rss, out = run_client(ftp, env, server.port,
                                                 "tester\nbinary\n%s%squit\n" % (choose, command),
                                                 local)
                server_cpu = process_cpu(server.proc.pid) - server_before
                if not re.search(r"^%d bytes (sent|received)" % size, out, re.M):
                    raise RuntimeError("transfer incomplete:\n" + out)
                runs.append((wall, cpu, server_cpu, rss))
            wall, cpu, server_cpu, _ = min(runs)
            rss = max(run[3] for run in runs)
            results.append((verb, level, wall - base_wall, cpu - base_cpu, server_cpu, rss))
    return results


def report(results, micro, size):
    rates = {}
    for line in micro.splitlines():
        m = re.match(r"(private|safe) \S+\s+(\d+)\s+([\d.]+)\s+([\d.]+)", line)
        if m:
            rates[m.group(1)] = (float(m.group(3)), float(m.group(4)))
    print("%d MiB per transfer, the fastest of the runs; times and client CPU exclude the login"
          % (size >> 20))
    print("(the session-only run).")
    print()
    print("%-5s %-8s %8s %8s %11s %11s %9s %12s %10s %7s" % (
        "verb", "level", "seconds", "MB/s", "client cpu", "server cpu", "peak RSS",
        "rate vs lib", "cpu vs lib", "bound"))
    print("%-5s %-8s %8s %8s %11s %11s %9s %12s %10s %7s" % (
        "", "", "", "", "s/GiB", "s/GiB", "MiB", "", "", "by"))
    for verb, level, wall, cpu, server_cpu, rss in results:
        if not level:
            print("%-5s %-8s %8.3f %8s %11s %11s %9.1f" % (verb, "", wall, "", "", "", rss / 1024))
            continue
        mbps = size / wall / 1e6
        client_per_gib = cpu * GIB / size
        server_per_gib = server_cpu * GIB / size
        rate_versus = cpu_versus = ""
        if level in rates:
            # The operation the client performs: unwrap for get, wrap for put.
            library = rates[level][1] if verb == "get" else rates[level][0]
            rate_versus = "%.2f of %.0f" % (mbps / library, library)
            cpu_versus = "%.2f" % ((GIB / 1e6 / library) / client_per_gib)
        bound = "server" if server_per_gib > client_per_gib else "client"
        print("%-5s %-8s %8.3f %8.1f %11.2f %11.2f %9.1f %12s %10s %7s" % (
            verb, level, wall, mbps, client_per_gib, server_per_gib, rss / 1024, rate_versus,
            cpu_versus, bound))
    print()
    print("rate vs lib: the transfer's rate over the library's rate for the client's operation;")
    print("cpu vs lib: the library's CPU per GiB for that operation over the client's;")
    print("bound by: the side that spent more CPU per GiB and so sets the pace.")
    print()
    print("Library microbenchmark (wrap for put, unwrap for get):")
    print(micro.rstrip())
    for level, (wrap, unwrap) in rates.items():
        print("  %s: library CPU per GiB: wrap %.2f s, unwrap %.2f s" % (
            level, GIB / 1e6 / wrap, GIB / 1e6 / unwrap))


if __name__ == "__main__":
    main()
