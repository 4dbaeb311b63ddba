#!/usr/bin/python3
"""Transfer benchmark: this client against curl, side by side, on a vsftpd of its own.

Measures, in several rounds each (the clients alternate within a round):
  get    binary download of a SIZE file to /dev/null
  put    binary upload of a SIZE file from the page cache
  ascii  ascii download of a SIZE text file to /dev/null (the server converts LF to CR LF)
and the loopback limit (iperf3 when installed, else a sendfile-to-recv pair). Prints the
throughput median and range, the ratios to curl and to the limit, CPU seconds per GiB and
the peak resident set size of each client.

With --ftp-before OLD, two builds of this client are measured in the same run: each round
runs OLD, the --ftp build and curl (the starting one rotating from round to round), and the
report adds the --ftp build's ratio to OLD.

Needs root (vsftpd) and curl. Not a test: run it by hand.

    sudo bench/transfer_bench.py [--ftp build/ftp] [--ftp-before OLD] [--rounds 5] [--size-mib 1024]
"""

import argparse
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from lib.servers import VsftpdServer  # noqa: E402

GiB = 1024 ** 3


def peak_rss_kib(pid, stop):
    """Samples VmHWM of `pid` until `stop` is set; returns the last value seen (KiB).
    (ru_maxrss of a child would include the forked parent's pages before exec.)"""
    peak = 0
    path = "/proc/%d/status" % pid
    while not stop.is_set():
        try:
            with open(path) as f:
                for line in f:
                    if line.startswith("VmHWM:"):
                        peak = max(peak, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.005)
    return peak


def measure(argv, stdin_text=None):
    """Runs argv; returns (seconds, cpu seconds, peak RSS in KiB)."""
    start = time.monotonic()
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdin_text else subprocess.DEVNULL,
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stop = threading.Event()
    result = {}
    sampler = threading.Thread(target=lambda: result.setdefault("rss", peak_rss_kib(proc.pid, stop)))
    sampler.start()
    if stdin_text:
        proc.stdin.write(stdin_text.encode())
        proc.stdin.close()
    _, status, usage = os.wait4(proc.pid, 0)
    elapsed = time.monotonic() - start
    stop.set()
    sampler.join()
    err = proc.stderr.read().decode(errors="replace")
    proc.returncode = os.waitstatus_to_exitcode(status)
    if proc.returncode != 0 or err.strip():
        raise RuntimeError("%s failed (%s): %s" % (argv[0], proc.returncode, err))
    return elapsed, usage.ru_utime + usage.ru_stime, result["rss"]


def ftp_script(srv, *lines):
    return "open %s %d\nuser %s %s\npassive\n%s\nquit\n" % (
        srv.host, srv.port, srv.user, srv.password, "\n".join(lines))


def curl_url(srv, name, ascii_mode=False):
    return "ftp://%s:%d/%s%s" % (srv.host, srv.port, name, ";type=a" if ascii_mode else "")


def loopback_limit(path, size):
    """Bytes per second of the loopback: iperf3, or sendfile from the page cache into recv."""
    if shutil.which("iperf3"):
        port = free_port()
        server = subprocess.Popen(["iperf3", "-s", "-1", "-p", str(port)], stdout=subprocess.DEVNULL)
        time.sleep(0.5)
        try:
            out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", str(port), "-t", "5", "-J"],
                                 capture_output=True, check=True, timeout=60).stdout
            return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8, "iperf3"
        finally:
            server.wait(timeout=10)
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(1)
    received = [0]

    def sink():
        conn, _ = lst.accept()
        buf = bytearray(1 << 20)
        view = memoryview(buf)
        while True:
            n = conn.recv_into(view)
            if n == 0:
                break
            received[0] += n
        conn.close()

    best = 0.0
    for _ in range(3):
        received[0] = 0
        t = threading.Thread(target=sink)
        t.start()
        start = time.monotonic()
        with socket.create_connection(lst.getsockname()) as s, open(path, "rb") as f:
            offset = 0
            while offset < size:
                offset += os.sendfile(s.fileno(), f.fileno(), offset, size - offset)
        t.join()
        best = max(best, received[0] / (time.monotonic() - start))
    lst.close()
    return best, "sendfile to recv, best of 3"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_files(root, local_dir, size):
    print("preparing %d MiB files ..." % (size >> 20), flush=True)
    chunk = os.urandom(1 << 20)
    with open(os.path.join(root, "bin"), "wb") as f:
        for _ in range(size >> 20):
            f.write(chunk)
    line = b"The quick brown fox jumps over the lazy dog; 0123456789 abcdefghij.\n"
    block = line * ((1 << 20) // len(line))
    with open(os.path.join(root, "text"), "wb") as f:
        written = 0
        while written < size:
            f.write(block)
            written += len(block)
    local = os.path.join(local_dir, "upload.bin")
    shutil.copyfile(os.path.join(root, "bin"), local)
    for name in ("bin", "text"):
        os.chmod(os.path.join(root, name), 0o644)
    return local, os.path.getsize(os.path.join(root, "text"))


def summary(label, runs, size):
    rates = [size / r[0] for r in runs]
    cpu = statistics.median(r[1] for r in runs) / (size / GiB)
    rss = max(r[2] for r in runs) / 1024
    return {"label": label, "median": statistics.median(rates), "min": min(rates), "max": max(rates),
            "cpu": cpu, "rss": rss}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ftp", default=os.path.join(HERE, "..", "build", "ftp"))
    parser.add_argument("--ftp-before", metavar="OLD",
                        help="a second build of this client to measure beside --ftp (e.g. before a change)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--size-mib", type=int, default=1024)
    args = parser.parse_args()
    ftp = os.path.abspath(args.ftp)
    size = args.size_mib << 20
    if not shutil.which("curl"):
        sys.exit("curl is needed")
    # (label, binary, remote name of its upload); curl comes last.
    if args.ftp_before:
        before = os.path.abspath(args.ftp_before)
        if not os.access(before, os.X_OK):
            sys.exit("%s is not an executable file" % before)
        builds = [("before", before, "up_before"), ("after", ftp, "up_ftp")]
    else:
        builds = [("this client", ftp, "up_ftp")]
    uploads = [up for _, _, up in builds] + ["up_curl"]

    # The server's files live in memory when possible, so that no disk bounds the rates
    # measured; the file to upload is an ordinary file in the page cache.
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    local_dir = tempfile.mkdtemp(prefix="ftp-bench-")
    root_dir = tempfile.mkdtemp(prefix="ftp-bench-root-", dir=base)
    os.chmod(root_dir, 0o777)
    try:
        with VsftpdServer(root=root_dir) as srv:
            local, text_size = make_files(str(srv.root), local_dir, size)
            limit, limit_how = loopback_limit(local, size)
            def ours(binary, *lines):
                return lambda: measure([binary, "-u", "-n"], ftp_script(srv, *lines))

            def theirs(*curl_args):
                return lambda: measure(["curl", "-sS", "-u", "%s:%s" % (srv.user, srv.password)]
                                       + list(curl_args))

            # Each case: bytes moved, then one (label, run) per client, curl last.
            cases = {
                "get": (size,
                        [(label, ours(binary, "binary", "get bin /dev/null")) for label, binary, _ in builds]
                        + [("curl", theirs("-o", "/dev/null", curl_url(srv, "bin")))]),
                "put": (size,
                        [(label, ours(binary, "binary", "put %s %s" % (local, up))) for label, binary, up in builds]
                        + [("curl", theirs("-T", local, curl_url(srv, "up_curl")))]),
                "ascii": (text_size,
                          [(label, ours(binary, "ascii", "get text /dev/null")) for label, binary, _ in builds]
                          + [("curl", theirs("-o", "/dev/null", curl_url(srv, "text", ascii_mode=True)))]),
            }
            results = {}
            for name, (nbytes, clients) in cases.items():
                runs = [[] for _ in clients]
                for r in range(args.rounds):
                    # The client that starts moves by one each round, so that none is always
                    # first (with two clients: ours then curl, curl then ours, ...).
                    for i in [(r + k) % len(clients) for k in range(len(clients))]:
                        runs[i].append(clients[i][1]())
                        for up in uploads:
                            try:
                                os.unlink(os.path.join(str(srv.root), up))
                            except FileNotFoundError:
                                pass
                    print("  %s round %d done" % (name, r + 1), flush=True)
                results[name] = [summary(label, rs, nbytes) for (label, _), rs in zip(clients, runs)]
    finally:
        shutil.rmtree(local_dir, ignore_errors=True)
        shutil.rmtree(root_dir, ignore_errors=True)

    print()
    print("file size %d MiB, %d rounds, server files in %s, loopback limit %.2f GB/s (%s)" % (
        args.size_mib, args.rounds, base or "the temporary directory", limit / 1e9, limit_how))
    if args.ftp_before:
        print("before: %s\nafter:  %s" % (before, ftp))
    print("%-6s %-12s %8s %17s %9s %9s %11s %9s" % ("case", "client", "GB/s", "range", "vs curl",
                                                   "vs limit", "CPU s/GiB", "RSS MiB")
          + (" %10s" % "vs before" if args.ftp_before else ""))
    for name, rows in results.items():
        theirs = rows[-1]
        for row in rows:
            line = "%-6s %-12s %8.2f %8.2f - %6.2f %8.2fx %8.0f%% %11.3f %9.1f" % (
                name, row["label"], row["median"] / 1e9, row["min"] / 1e9, row["max"] / 1e9,
                row["median"] / theirs["median"], 100 * row["median"] / limit, row["cpu"], row["rss"])
            if args.ftp_before:
                # Only the after row: the before row would be 1.00x, curl's is not a build.
                line += " %9.2fx" % (row["median"] / rows[0]["median"]) if row["label"] == "after" \
                    else " %10s" % "-"
            print(line)


if __name__ == "__main__":
    main()
