#!/usr/bin/python3
"""Many small files and bulk transfers over a delayed link: this client beside curl and lftp.

Builds two network namespaces, a server side and a client side, each with one tap device,
joined by a vde switch (server side) and a wirefilter (client side) that delays every frame
by DELAY ms in each direction (default 10 ms, a 20 ms round trip; this kernel has no netem).
vsftpd runs on the server side; on the client side, in one run:
  mget   N files of SIZE bytes (default 300 of 4 KiB) in one session, each file checked
  mput   the same files uploaded into an empty directory, each file checked
  get    one BULK MiB file (default 64) to /dev/null
  put    one BULK MiB file uploaded, its size checked
for this client (passive and active, with the send-ahead mode off and, when the client knows
the `pipeline` command, on), curl (one invocation for all the files, so one connection)
and lftp. Prints files per second, round trips per file (elapsed time over the measured
round trip, login included), the commands the server saw per file (from its protocol log),
and bulk rates, each with its ratio to lftp.

Needs root (namespaces, vsftpd); installs vde-switch, vde-wirefilter, lftp, curl and vsftpd
from Debian when missing. Everything it made (namespaces, taps, processes, temporary
directories) is removed at the end, also after an error, Ctrl-C or SIGTERM. Every wait is
bounded. Not a test: run it by hand.

    sudo bench/delayed_link_bench.py [--ftp build/ftp] [--delay-ms 10] [--files 300]
        [--size 4096] [--bulk-mib 64] [--rounds 1] [--pipeline auto|on|off]
"""

import argparse
import collections
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from lib.servers import VsftpdServer  # noqa: E402

# The link's two ends; the namespaces have no other interface and no route elsewhere.
SERVER_ADDR = "10.199.14.1"
CLIENT_ADDR = "10.199.14.2"
PASV_PORTS = (30000, 30127)
# The vde switch and wirefilter pass frames over unix datagram sockets; the default queue of
# 10 drops frames at bulk rates (seen as stalls and retransmissions), so each namespace gets
# a longer one. The setting is per namespace and goes away with it.
DGRAM_QLEN = 2048
PACKAGES = {"/usr/bin/vde_switch": "vde-switch", "/usr/bin/wirefilter": "vde-wirefilter",
            "/usr/bin/lftp": "lftp", "/usr/bin/curl": "curl", "/usr/sbin/vsftpd": "vsftpd"}
CMD_RE = re.compile(r'FTP command: Client "[^"]*", "([A-Za-z]+)')


class Interrupted(Exception):
    pass


def on_signal(signum, _frame):
    raise Interrupted("signal %d" % signum)


class Lab:
    """Everything made, so that cleanup() can take it all away again."""

    def __init__(self, tag):
        self.tag = tag
        self.namespaces = []
        self.procs = []          # long-running helpers, each in its own session
        self.dirs = []
        self.server = None
        self.current = None      # the client process being measured, if any

    def mkdtemp(self, prefix, base=None):
        path = tempfile.mkdtemp(prefix=prefix, dir=base)
        self.dirs.append(path)
        return path

    def ns(self, role):
        name = "ftpbench-%s-%s" % (role, self.tag)
        sh(["ip", "netns", "add", name])
        self.namespaces.append(name)
        sh(["ip", "-n", name, "link", "set", "lo", "up"])
        sh(["ip", "netns", "exec", name, "sysctl", "-q", "-w",
            "net.unix.max_dgram_qlen=%d" % DGRAM_QLEN])
        return name

    def spawn(self, argv, log):
        with open(log, "ab") as out:
            # stdin stays an open pipe: both vde programs read commands from it and end at
            # its end of file.
            proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=out,
                                    stderr=subprocess.STDOUT, start_new_session=True)
        self.procs.append(proc)
        return proc

    def cleanup(self):
        if self.current is not None:
            kill_group(self.current)
        if self.server is not None:
            self.server.stop()
        for proc in reversed(self.procs):
            kill_group(proc)
        for name in reversed(self.namespaces):
            subprocess.run(["ip", "netns", "del", name], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=30)
        for path in reversed(self.dirs):
            shutil.rmtree(path, ignore_errors=True)


def kill_group(proc):
    if proc.poll() is not None:
        return
    for sig, grace in ((signal.SIGTERM, 3), (signal.SIGKILL, 5)):
        try:
            os.killpg(proc.pid, sig)
        except ProcessLookupError:
            pass
        try:
            proc.wait(timeout=grace)
            return
        except subprocess.TimeoutExpired:
            continue


def sh(argv, timeout=30, **kw):
    res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout, **kw)
    if res.returncode != 0:
        raise RuntimeError("%s failed: %s" % (" ".join(argv), res.stderr.decode(errors="replace")))
    return res.stdout.decode(errors="replace")


def wait_until(what, check, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if check():
            return
        time.sleep(0.05)
    raise RuntimeError("timed out waiting for %s" % what)


def link_exists(ns, dev):
    return subprocess.run(["ip", "-n", ns, "link", "show", dev], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, timeout=10).returncode == 0


def install_missing():
    missing = sorted({pkg for path, pkg in PACKAGES.items() if not os.access(path, os.X_OK)})
    if not missing:
        return
    print("installing %s ..." % " ".join(missing), flush=True)
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    subprocess.run(["apt-get", "update", "-qq"], stdin=subprocess.DEVNULL, timeout=600, env=env)
    subprocess.run(["apt-get", "install", "-y", "-qq"] + missing, stdin=subprocess.DEVNULL,
                   timeout=900, env=env, check=True)


def build_link(lab, delay_ms):
    srv, cli = lab.ns("srv"), lab.ns("cli")
    sock = os.path.join(lab.mkdtemp("ftpbench-vde-"), "switch")
    logs = lab.mkdtemp("ftpbench-logs-")
    tap_s, tap_c = "fbs%s" % lab.tag, "fbc%s" % lab.tag
    lab.spawn(["ip", "netns", "exec", srv, "vde_switch", "--hub", "--tap", tap_s, "--sock", sock],
              os.path.join(logs, "switch.log"))
    wait_until("the vde switch", lambda: os.path.exists(os.path.join(sock, "ctl"))
               and link_exists(srv, tap_s))
    lab.spawn(["ip", "netns", "exec", cli, "wirefilter", "-v", "%s:tap://%s" % (sock, tap_c),
               "-d", str(delay_ms)], os.path.join(logs, "wirefilter.log"))
    wait_until("the wirefilter's tap", lambda: link_exists(cli, tap_c))
    for ns, dev, addr in ((srv, tap_s, SERVER_ADDR), (cli, tap_c, CLIENT_ADDR)):
        sh(["ip", "-n", ns, "addr", "add", addr + "/24", "dev", dev])
        sh(["ip", "-n", ns, "link", "set", dev, "up"])
    return srv, cli, logs


PROBE = r"""
import socket, sys, time
host, port, count, what = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
deadline = time.monotonic() + 20
if what == "greeting":
    while time.monotonic() < deadline:
        try:
            with socket.create_connection((host, port), timeout=2) as s:
                if s.recv(64).startswith(b"220"):
                    sys.exit(0)
        except OSError:
            time.sleep(0.1)
    sys.exit(1)
times = []
while len(times) < count and time.monotonic() < deadline:
    s = socket.socket()
    s.settimeout(2)
    t = time.monotonic()
    try:
        s.connect((host, port))
    except ConnectionRefusedError:
        times.append(time.monotonic() - t)
    except OSError:
        time.sleep(0.1)
    finally:
        s.close()
print(" ".join("%.6f" % x for x in times))
"""


def probe(cli, what, count=0):
    # A connection to a closed port is refused after one round trip.
    argv = ["ip", "netns", "exec", cli, sys.executable, "-c", PROBE, SERVER_ADDR,
            "21" if what == "greeting" else "9", str(count), what]
    res = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=40)
    if what == "greeting":
        return res.returncode == 0
    times = [float(x) for x in res.stdout.split()]
    if not times:
        raise RuntimeError("no round trip measured: %s" % res.stderr.decode(errors="replace"))
    return times


class LinkVsftpd(VsftpdServer):
    """The e2e tests' vsftpd set-up, run in the server's namespace on port 21 of its address,
    with the protocol log on so that the commands each client sends can be counted."""

    def __init__(self, ns, cli, root, protolog):
        super().__init__(root=root, extra={
            "max_per_ip": "0", "max_clients": "0", "log_ftp_protocol": "YES",
            "xferlog_enable": "YES", "xferlog_std_format": "NO", "vsftpd_log_file": protolog})
        self.host = SERVER_ADDR
        self.ns, self.cli = ns, cli

    def start(self):
        (self._workdir / "empty").mkdir(exist_ok=True)
        os.chmod(self._workdir, 0o755)
        os.chmod(self.root, 0o777)
        from lib.servers import ensure_guest_pam_service
        ensure_guest_pam_service()
        self.port, self.pasv_range = 21, PASV_PORTS
        conf = self._workdir / "vsftpd.conf"
        conf.write_text(self._config())
        self._spawn(["ip", "netns", "exec", self.ns, self.binary, str(conf)])
        if not probe(self.cli, "greeting"):
            raise RuntimeError("vsftpd did not start:\n%s" % self.log())
        return self


class Runner:
    def __init__(self, lab, cli, protolog, timeout):
        self.lab, self.cli, self.protolog, self.timeout = lab, cli, protolog, timeout

    def run(self, argv, stdin_text="", cwd=None, env=None):
        """Runs argv in the client's namespace; returns (seconds, output, {verb: count})."""
        start_log = os.path.getsize(self.protolog)
        start = time.monotonic()
        proc = subprocess.Popen(["ip", "netns", "exec", self.cli] + argv, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, cwd=cwd,
                                env=env, start_new_session=True)
        self.lab.current = proc
        try:
            out, _ = proc.communicate(stdin_text.encode(), timeout=self.timeout)
        except subprocess.TimeoutExpired:
            kill_group(proc)
            raise RuntimeError("%s took over %d s" % (argv[0], self.timeout))
        finally:
            self.lab.current = None
        elapsed = time.monotonic() - start
        out = out.decode(errors="replace")
        if proc.returncode != 0:
            raise RuntimeError("%s exited %d:\n%s" % (argv[0], proc.returncode, out[-2000:]))
        time.sleep(0.05)  # the server logs the last QUIT as the client leaves
        with open(self.protolog, "rb") as f:
            f.seek(start_log)
            log = f.read().decode(errors="replace")
        return elapsed, out, collections.Counter(CMD_RE.findall(log))


# -- the clients ------------------------------------------------------------------------------

USER, PASSWORD = "anonymous", "guest@"


class Ours:
    def __init__(self, ftp, passive, pipeline_cmd):
        self.ftp, self.passive, self.pipeline_cmd = ftp, passive, pipeline_cmd
        self.label = "this client, %s, pipeline %s" % ("passive" if passive else "active",
                                                       "on" if pipeline_cmd else "off")

    def script(self, *lines, pipelined=True):
        # `passive` toggles, and the client starts with PORT.
        head = ["open %s" % SERVER_ADDR, "user %s %s" % (USER, PASSWORD), "binary"]
        if self.passive:
            head.append("passive")
        if pipelined and self.pipeline_cmd:
            head.append(self.pipeline_cmd)
        return "\n".join(head + list(lines) + ["quit", ""])

    def mget(self, r, work, remote_dir):
        return r.run([self.ftp, "-u", "-n", "-i"], self.script("cd " + remote_dir, "mget *"), cwd=work)

    def mput(self, r, local_dir, remote_dir):
        return r.run([self.ftp, "-u", "-n", "-i"], self.script("cd " + remote_dir, "mput *"),
                     cwd=local_dir)

    def get(self, r, name):
        return r.run([self.ftp, "-u", "-n", "-i"], self.script("get %s /dev/null" % name))

    def put(self, r, local, name):
        return r.run([self.ftp, "-u", "-n", "-i"], self.script("put %s %s" % (local, name)))


class Curl:
    label = "curl"

    def url(self, path):
        return "ftp://%s/%s" % (SERVER_ADDR, path)

    def config(self, work, pairs):
        # One invocation, one control connection reused for every URL.
        path = os.path.join(work, "..", "curl-%d.cfg" % os.getpid())
        with open(path, "w") as f:
            f.write('user = "%s:%s"\n' % (USER, PASSWORD))
            for key, value, url in pairs:
                f.write('%s = "%s"\nurl = "%s"\n' % (key, value, url))
        return os.path.abspath(path)

    def mget(self, r, work, remote_dir, names):
        cfg = self.config(work, [("output", os.path.join(work, n), self.url(remote_dir + "/" + n))
                                 for n in names])
        try:
            return r.run(["curl", "-sS", "-K", cfg])
        finally:
            os.unlink(cfg)

    def mput(self, r, local_dir, remote_dir, names):
        cfg = self.config(local_dir, [("upload-file", os.path.join(local_dir, n),
                                       self.url(remote_dir + "/" + n)) for n in names])
        try:
            return r.run(["curl", "-sS", "-K", cfg])
        finally:
            os.unlink(cfg)

    def get(self, r, name):
        return r.run(["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-o", "/dev/null",
                      self.url(name)])

    def put(self, r, local, name):
        return r.run(["curl", "-sS", "-u", "%s:%s" % (USER, PASSWORD), "-T", local, self.url(name)])


class Lftp:
    label = "lftp"

    def __init__(self, home):
        self.env = dict(os.environ, HOME=home)  # no user's rc file

    def run(self, r, commands, cwd=None):
        setup = ("set ftp:ssl-allow no; set ftp:passive-mode on; set net:max-retries 1; "
                 "set net:timeout 30; set cmd:fail-exit yes; set xfer:clobber on; ")
        return r.run(["lftp", "-u", "%s,%s" % (USER, PASSWORD), "-e", setup + commands + "; quit",
                      SERVER_ADDR], cwd=cwd, env=self.env)

    def mget(self, r, work, remote_dir):
        return self.run(r, "cd %s; mget *" % remote_dir, cwd=work)

    def mput(self, r, local_dir, remote_dir):
        return self.run(r, "cd %s; mput *" % remote_dir, cwd=local_dir)

    def get(self, r, name):
        return self.run(r, "get %s -o /dev/null" % name)

    def put(self, r, local, name):
        return self.run(r, "put %s -o %s" % (local, name))


# -- the measurements --------------------------------------------------------------------------

def make_files(directory, count, size):
    names = []
    for i in range(count):
        name = "f%05d.dat" % i
        with open(os.path.join(directory, name), "wb") as f:
            f.write(bytes((i * 7 + j) % 251 for j in range(size)))
        names.append(name)
    return names


def same_files(a, b, names):
    for name in names:
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if not os.path.exists(pb):
            raise RuntimeError("%s missing after the transfer" % pb)
        with open(pa, "rb") as fa, open(pb, "rb") as fb:
            if fa.read() != fb.read():
                raise RuntimeError("%s differs after the transfer" % pb)


def per_file_commands(counts, n):
    """The verbs the server saw about once per file, e.g. 'PASV RETR'."""
    verbs = [v for v, c in counts.most_common() if c >= 0.9 * n]
    return " ".join(verbs), sum(counts.values()) / n


def pipeline_support(lab, cli, ftp, command):
    """The client's answer to the pipeline command, or None when it does not know it."""
    res = subprocess.run(["ip", "netns", "exec", cli, ftp, "-u", "-n", "-i"],
                         input=("%s\nquit\n" % command).encode(), capture_output=True, timeout=20)
    out = (res.stdout + res.stderr).decode(errors="replace").strip()
    if res.returncode != 0 or "invalid command" in out.lower() or "unknown" in out.lower():
        return None, out
    return out.splitlines()[0] if out else "", out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--ftp", default=os.path.join(HERE, "..", "build", "ftp"))
    ap.add_argument("--delay-ms", type=int, default=10, help="delay each way (round trip: twice)")
    ap.add_argument("--files", type=int, default=300)
    ap.add_argument("--size", type=int, default=4096)
    ap.add_argument("--bulk-mib", type=int, default=64)
    ap.add_argument("--rounds", type=int, default=1, help="runs of each case; the median counts")
    ap.add_argument("--pipeline", choices=("auto", "on", "off"), default="auto",
                    help="auto: add the send-ahead rows when the client has the mode; on: "
                         "require it; off: leave it out")
    ap.add_argument("--pipeline-cmd", default="pipeline",
                    help="what is typed to turn the send-ahead mode on (default: pipeline)")
    ap.add_argument("--timeout", type=int, default=600, help="bound on each client run (s)")
    args = ap.parse_args()
    if os.geteuid() != 0:
        sys.exit("needs root (network namespaces, vsftpd)")
    ftp = os.path.abspath(args.ftp)
    if not os.access(ftp, os.X_OK):
        sys.exit("%s missing: build it with scripts/build.sh build" % ftp)
    install_missing()

    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, on_signal)
    lab = Lab("%d" % (os.getpid() % 100000))
    try:
        results, notes = measure_all(lab, args, ftp)
    except (KeyboardInterrupt, Interrupted) as e:
        sys.exit("interrupted (%s); cleaned up" % (str(e) or "Ctrl-C"))
    except (RuntimeError, OSError, subprocess.SubprocessError) as e:
        sys.exit("failed: %s; cleaned up" % e)
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        lab.cleanup()
        signal.signal(signal.SIGINT, signal.default_int_handler)
    report(results, notes, args)


def measure_all(lab, args, ftp):
    notes = []
    print("building the link ...", flush=True)
    srv, cli, logs = build_link(lab, args.delay_ms)
    base = "/dev/shm" if os.path.isdir("/dev/shm") else None
    root = lab.mkdtemp("ftpbench-root-", base)
    local = lab.mkdtemp("ftpbench-local-", base)
    work = lab.mkdtemp("ftpbench-work-", base)
    protolog = os.path.join(logs, "vsftpd-protocol.log")
    open(protolog, "w").close()
    os.makedirs(os.path.join(root, "small"))
    names = make_files(os.path.join(root, "small"), args.files, args.size)
    small_local = os.path.join(local, "small")
    shutil.copytree(os.path.join(root, "small"), small_local)
    bulk = args.bulk_mib << 20
    with open(os.path.join(root, "bulk.bin"), "wb") as f, \
            open(os.path.join(local, "bulk.bin"), "wb") as g:
        chunk = os.urandom(1 << 20)
        for _ in range(args.bulk_mib):
            f.write(chunk)
            g.write(chunk)
    for dirpath, dirnames, filenames in os.walk(root):
        for n in dirnames:
            os.chmod(os.path.join(dirpath, n), 0o777)
        for n in filenames:
            os.chmod(os.path.join(dirpath, n), 0o644)

    lab.server = LinkVsftpd(srv, cli, root, protolog)
    lab.server.start()
    rtt_before = probe(cli, "rtt", 20)
    notes.append("round trip (refused TCP connects, median of %d): %.2f ms before" % (
        len(rtt_before), 1000 * statistics.median(rtt_before)))
    r = Runner(lab, cli, protolog, args.timeout)

    clients = [Ours(ftp, True, None), Ours(ftp, False, None)]
    if args.pipeline != "off":
        answer, out = pipeline_support(lab, cli, ftp, args.pipeline_cmd)
        if answer is None:
            msg = "send-ahead mode not available: the client answers %r to %r" % (
                out.splitlines()[0] if out else out, args.pipeline_cmd)
            if args.pipeline == "on":
                raise RuntimeError(msg)
            notes.append(msg)
        else:
            notes.append("send-ahead mode: %r answers %r" % (args.pipeline_cmd, answer))
            clients += [Ours(ftp, True, args.pipeline_cmd), Ours(ftp, False, args.pipeline_cmd)]
    home = lab.mkdtemp("ftpbench-home-")
    clients += [Curl(), Lftp(home)]

    samples = {c.label: collections.defaultdict(list) for c in clients}
    cmds = {c.label: {} for c in clients}
    seq = 0
    for rnd in range(args.rounds):
        order = clients if rnd % 2 == 0 else list(reversed(clients))
        for c in order:
            s = samples[c.label]
            # mget into an empty directory
            dest = os.path.join(work, "get%d" % seq)
            os.mkdir(dest)
            if isinstance(c, Curl):
                t, _, counts = c.mget(r, dest, "small", names)
            else:
                t, _, counts = c.mget(r, dest, "small")
            same_files(os.path.join(root, "small"), dest, names)
            shutil.rmtree(dest)
            s["mget"].append(t)
            cmds[c.label]["mget"] = per_file_commands(counts, args.files)
            # mput into an empty directory on the server
            remote = "up%d" % seq
            os.mkdir(os.path.join(root, remote))
            os.chmod(os.path.join(root, remote), 0o777)
            if isinstance(c, Curl):
                t, _, counts = c.mput(r, small_local, remote, names)
            else:
                t, _, counts = c.mput(r, small_local, remote)
            same_files(small_local, os.path.join(root, remote), names)
            shutil.rmtree(os.path.join(root, remote))
            s["mput"].append(t)
            cmds[c.label]["mput"] = per_file_commands(counts, args.files)
            # bulk
            t, _, _ = c.get(r, "bulk.bin")
            s["get"].append(t)
            name = "bulk-up%d.bin" % seq
            t, _, _ = c.put(r, os.path.join(local, "bulk.bin"), name)
            got = os.path.getsize(os.path.join(root, name))
            if got != bulk:
                raise RuntimeError("%s: upload has %d bytes, not %d" % (c.label, got, bulk))
            os.unlink(os.path.join(root, name))
            s["put"].append(t)
            seq += 1
            print("  round %d: %s done" % (rnd + 1, c.label), flush=True)
    rtt_after = probe(cli, "rtt", 20)
    notes.append("round trip after: %.2f ms" % (1000 * statistics.median(rtt_after)))
    rtt = statistics.median(rtt_before + rtt_after)
    return {"clients": [c.label for c in clients], "samples": samples, "cmds": cmds,
            "rtt": rtt, "bulk": bulk}, notes


def report(res, notes, args):
    n, rtt, bulk = args.files, res["rtt"], res["bulk"]
    med = {label: {k: statistics.median(v) for k, v in s.items()} for label, s in res["samples"].items()}
    ref = med["lftp"]
    print()
    print("%d files of %d bytes; bulk %d MiB; %d ms each way; %d round(s), median" % (
        n, args.size, args.bulk_mib, args.delay_ms, args.rounds))
    for note in notes:
        print(note)
    print("round trips per file = elapsed / files / round trip (%.2f ms), login included" % (1000 * rtt))
    print()
    head = ("| client | mget files/s | vs lftp | RT/file | commands/file (per-file verbs) "
            "| mput files/s | vs lftp | RT/file | commands/file (per-file verbs) "
            "| get MB/s | vs lftp | put MB/s | vs lftp |")
    print(head)
    print("|" + "---|" * (head.count("|") - 1))
    for label in res["clients"]:
        m, c = med[label], res["cmds"][label]
        cells = [label]
        for kind in ("mget", "mput"):
            verbs, total = c[kind]
            cells += ["%.1f" % (n / m[kind]), "%.2fx" % (ref[kind] / m[kind]),
                      "%.2f" % (m[kind] / n / rtt), "%.1f (%s)" % (total, verbs)]
        for kind in ("get", "put"):
            cells += ["%.1f" % (bulk / m[kind] / 1e6), "%.2fx" % (ref[kind] / m[kind])]
        print("| " + " | ".join(cells) + " |")


if __name__ == "__main__":
    main()
