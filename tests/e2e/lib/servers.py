"""Real FTP servers for end-to-end tests, each started on 127.0.0.1 and a free port.

    with VsftpdServer() as srv:              # any login (e.g. anonymous), uploads allowed
        (srv.root / "f.txt").write_bytes(b"hi")
        ... client connects to srv.host, srv.port, logs in as "anonymous" ...

    with PyftpdlibServer() as srv:           # user srv.user / srv.password, or anonymous
        ...

    with ProftpdServer() as srv:             # anonymous with any password, uploads allowed
        ...

All: .host, .port, .root (pathlib.Path of the served directory), .log() (server output),
start()/stop() or a context manager. start() waits (bounded) for the greeting; stop() kills
the server's whole process group. Fixtures `vsftpd_server` and `pyftpdlib_server` in
conftest.py give a started default instance.
"""

import fcntl
import os
import pathlib
import random
import shutil
import signal
import socket
import subprocess
import tempfile
import textwrap
import time

START_TIMEOUT = 10


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago (the kernel's choice)."""
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_port_range(count, host="127.0.0.1", attempts=200):
    """(first, last) of `count` consecutive ports that were all free a moment ago."""
    for _ in range(attempts):
        base = random.randrange(20000, 60000 - count)
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket()
                socks.append(s)
                s.bind((host, p))
            return base, base + count - 1
        except OSError:
            continue
        finally:
            for s in socks:
                s.close()
    raise RuntimeError("no free range of %d ports" % count)


def wait_for_greeting(host, port, proc=None, timeout=START_TIMEOUT):
    """Wait until host:port accepts a connection and sends a 220 greeting.

    Returns True, or False when `proc` ended or the time ran out.
    """
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            return False
        try:
            with socket.create_connection((host, port), timeout=2) as s:
                data = b""
                while b"\n" not in data:
                    chunk = s.recv(1024)
                    if not chunk:
                        break
                    data += chunk
                if data.startswith(b"220"):
                    return True
        except OSError:
            pass
        time.sleep(0.05)
    return False


def _descendants(pid):
    """Process ids of all descendants of `pid` (from /proc)."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        ppid = int(stat.rsplit(")", 1)[1].split()[1])
        children.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            out.append(child)
            todo.append(child)
    return out


def _running(pid):
    """True while `pid` exists and is not a zombie."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class _ServerProcess:
    """Common life cycle: a subprocess in its own process group, logging to a file."""

    host = "127.0.0.1"

    def __init__(self, root=None):
        self._workdir = pathlib.Path(tempfile.mkdtemp(prefix="ftp-%s-" % self.name))
        self._owns_root = root is None
        self.root = pathlib.Path(root) if root else self._workdir / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        self.port = None
        self.proc = None
        self._logfile = self._workdir / "server.log"

    def log(self):
        """What the server printed so far (for failure messages)."""
        try:
            return self._logfile.read_text(errors="replace")
        except OSError:
            return ""

    def _spawn(self, argv, env=None):
        with open(self._logfile, "ab") as log:
            self.proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=log,
                                         stderr=subprocess.STDOUT, env=env,
                                         start_new_session=True, cwd=str(self._workdir))

    def _kill(self):
        # Servers fork session processes that start sessions of their own, so a process
        # group does not hold them: freeze the server, kill its whole tree, then reap it.
        if self.proc is None:
            return
        pid = self.proc.pid
        try:
            os.kill(pid, signal.SIGSTOP)
        except ProcessLookupError:
            pass
        killed = set()
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            victims = [p for p in _descendants(pid) if _running(p)]
            if not victims and pid in killed:
                break
            for victim in victims + [pid]:
                try:
                    os.kill(victim, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                killed.add(victim)
            time.sleep(0.01)
        while time.monotonic() < deadline and any(_running(p) for p in killed - {pid}):
            time.sleep(0.01)
        try:
            self.proc.wait(timeout=max(0.1, deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            pass
        self.proc = None

    def _start_configured(self, conf, argv):
        """Start a server whose configuration file names its port and passive range:
        written afresh with new ports for each attempt, since one may be taken meanwhile."""
        for attempt in range(3):
            self.port = free_port()
            self.pasv_range = free_port_range(16)
            conf.write_text(self._config())
            self._spawn(argv)
            if wait_for_greeting(self.host, self.port, self.proc):
                return self
            self._kill()
        log = self.log()
        self.stop()
        raise RuntimeError("%s did not start:\n%s" % (self.name, log))

    def stop(self):
        """Stop the server and its session processes; remove its temporary files."""
        self._kill()
        shutil.rmtree(self._workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# -- vsftpd ---------------------------------------------------------------------------

LOCAL_USER = "ftptest"
LOCAL_PASSWORD = "ftptest-pw"

# vsftpd refuses an anonymous login whose chroot is writable, so the default instance maps
# every login to the unprivileged "ftp" account as a guest, through a PAM service that
# accepts any password and that only these test servers name.
GUEST_PAM_SERVICE = "vsftpd-e2e-guest"
_GUEST_PAM = ("auth required pam_permit.so\naccount required pam_permit.so\n"
              "session required pam_permit.so\n")


def _locked(fn):
    def run(*args, **kw):
        with open("/tmp/.ftp-e2e-setup.lock", "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            return fn(*args, **kw)
    return run


@_locked
def ensure_guest_pam_service():
    """Install the PAM service of the guest logins (idempotent)."""
    path = pathlib.Path("/etc/pam.d") / GUEST_PAM_SERVICE
    if not path.exists() or path.read_text() != _GUEST_PAM:
        tmp = path.with_name(path.name + ".tmp%d" % os.getpid())
        tmp.write_text(_GUEST_PAM)
        os.replace(tmp, path)


@_locked
def ensure_local_user(name=LOCAL_USER, password=LOCAL_PASSWORD):
    """Create the system user for local logins if missing and set its password."""
    if subprocess.run(["getent", "passwd", name], stdout=subprocess.DEVNULL).returncode:
        subprocess.run(["useradd", "-m", "-s", "/bin/bash", name], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT, timeout=30)
    subprocess.run(["chpasswd"], input=("%s:%s\n" % (name, password)).encode(),
                   check=True, timeout=30)


class VsftpdServer(_ServerProcess):
    """Debian's vsftpd in the foreground with its own configuration (needs root).

    Default: every login is accepted ("anonymous" with any password, or any other name) and
    works as the "ftp" account chrooted in `root`, which is writable (upload, mkdir,
    delete, rename); PWD shows "/". local_user=True instead checks real passwords: only
    the system user LOCAL_USER/LOCAL_PASSWORD (created if missing) logs in, chrooted in
    `root`; a wrong password gets 530. ASCII transfers are honoured; passive ports come
    from a free range on 127.0.0.1. promiscuous=True lets PORT and PASV name other
    addresses (server-to-server transfers). extra: further settings {name: value}.
    .user/.password: a login that works.
    """

    name = "vsftpd"
    binary = "/usr/sbin/vsftpd"

    def __init__(self, root=None, promiscuous=False, local_user=False, extra=None):
        super().__init__(root)
        self.promiscuous = promiscuous
        self.local_user = local_user
        self.user, self.password = ((LOCAL_USER, LOCAL_PASSWORD) if local_user
                                    else ("anonymous", "guest@"))
        self.extra = dict(extra or {})
        self.pasv_range = None

    def _config(self):
        lo, hi = self.pasv_range
        settings = {
            "listen": "YES", "listen_ipv6": "NO", "listen_address": self.host,
            "listen_port": self.port, "background": "NO",
            "anonymous_enable": "NO", "local_enable": "YES", "write_enable": "YES",
            "local_root": self.root, "local_umask": "022",
            "chroot_local_user": "YES", "allow_writeable_chroot": "YES",
            "pasv_enable": "YES", "pasv_address": self.host,
            "pasv_min_port": lo, "pasv_max_port": hi,
            "ascii_download_enable": "YES", "ascii_upload_enable": "YES",
            "xferlog_enable": "NO", "syslog_enable": "NO", "seccomp_sandbox": "NO",
            "dirmessage_enable": "NO", "connect_from_port_20": "NO",
            "secure_chroot_dir": self._workdir / "empty",
        }
        if self.local_user:
            settings["pam_service_name"] = "vsftpd"
        else:
            settings.update({"pam_service_name": GUEST_PAM_SERVICE, "guest_enable": "YES",
                             "guest_username": "ftp", "virtual_use_local_privs": "YES"})
        if self.promiscuous:
            settings.update({"port_promiscuous": "YES", "pasv_promiscuous": "YES"})
        settings.update(self.extra)
        return "".join("%s=%s\n" % (k, v) for k, v in settings.items())

    def start(self):
        if os.geteuid() != 0:
            raise RuntimeError("vsftpd tests must run as root")
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError("%s missing: run scripts/install-deps.sh" % self.binary)
        (self._workdir / "empty").mkdir(exist_ok=True)
        os.chmod(self._workdir, 0o755)
        os.chmod(self.root, 0o777)
        if self.local_user:
            ensure_local_user()
        else:
            ensure_guest_pam_service()
        conf = self._workdir / "vsftpd.conf"
        return self._start_configured(conf, [self.binary, str(conf)])


# -- pyftpdlib ------------------------------------------------------------------------

_PYFTPDLIB_MAIN = textwrap.dedent("""
    import logging, sys
    from pyftpdlib.authorizers import DummyAuthorizer
    from pyftpdlib.handlers import FTPHandler
    from pyftpdlib.servers import FTPServer

    host, root, user, password, promiscuous = sys.argv[1:6]
    logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
    auth = DummyAuthorizer()
    auth.add_user(user, password, root, perm="elradfmwMT")
    auth.add_anonymous(root, perm="elradfmw")
    handler = FTPHandler
    handler.authorizer = auth
    handler.permit_foreign_addresses = promiscuous == "1"
    server = FTPServer((host, 0), handler)
    print("PORT %d" % server.socket.getsockname()[1], flush=True)
    server.serve_forever(timeout=0.5)
""")


class PyftpdlibServer(_ServerProcess):
    """Debian's pyftpdlib in a /usr/bin/python3 subprocess.

    User `user`/`password` (full rights) and anonymous (read and write) share `root`.
    promiscuous=True accepts PORT to other addresses (server-to-server transfers).
    """

    name = "pyftpdlib"

    def __init__(self, root=None, user="alice", password="secret", promiscuous=False):
        super().__init__(root)
        self.user = user
        self.password = password
        self.promiscuous = promiscuous

    def start(self):
        os.chmod(self.root, 0o777)
        self._spawn(["/usr/bin/python3", "-c", _PYFTPDLIB_MAIN, self.host, str(self.root),
                     self.user, self.password, "1" if self.promiscuous else "0"])
        deadline = time.monotonic() + START_TIMEOUT
        while time.monotonic() < deadline and self.port is None:
            for line in self.log().splitlines():
                if line.startswith("PORT "):
                    self.port = int(line.split()[1])
            if self.proc.poll() is not None:
                break
            time.sleep(0.05)
        left = max(0.5, deadline - time.monotonic())
        if self.port is None or not wait_for_greeting(self.host, self.port, self.proc, left):
            log = self.log()
            self.stop()
            raise RuntimeError("pyftpdlib did not start:\n" + log)
        return self


# -- proftpd --------------------------------------------------------------------------

class ProftpdServer(_ServerProcess):
    """Debian's proftpd, unpacked rather than installed (its package conflicts with
    vsftpd's), in the foreground with its own configuration (needs root).

    Anonymous logins ("anonymous" or "ftp", any password) work as the "ftp" account
    chrooted in `root`, which is writable (upload, overwrite, restarted stores, delete,
    rename); ASCII transfers are translated by the server; passive ports come from a free
    range on 127.0.0.1. .user/.password: a login that works.
    """

    name = "proftpd"
    binary = "/opt/ftp-e2e/proftpd/usr/sbin/proftpd"   # unpacked by install-deps.sh
    user, password = "anonymous", "guest@"

    def _config(self):
        lo, hi = self.pasv_range
        w = self._workdir
        return textwrap.dedent("""\
            ServerType standalone
            ServerName "e2e"
            DefaultAddress {host}
            SocketBindTight on
            Port {port}
            UseIPv6 off
            User nobody
            Group nogroup
            PidFile {w}/proftpd.pid
            ScoreboardFile {w}/proftpd.scoreboard
            DelayTable none
            WtmpLog off
            UseReverseDNS off
            TransferLog none
            RequireValidShell off
            PassivePorts {lo} {hi}
            AllowOverwrite on
            AllowStoreRestart on
            AllowRetrieveRestart on
            Umask 022
            <Anonymous {root}>
              User ftp
              Group nogroup
              UserAlias anonymous ftp
              RequireValidShell off
              <Limit ALL>
                AllowAll
              </Limit>
            </Anonymous>
            """).format(host=self.host, port=self.port, w=w, lo=lo, hi=hi, root=self.root)

    def start(self):
        if os.geteuid() != 0:
            raise RuntimeError("proftpd tests must run as root")
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError("%s missing: run scripts/install-deps.sh" % self.binary)
        os.chmod(self._workdir, 0o755)
        os.chmod(self.root, 0o777)
        conf = self._workdir / "proftpd.conf"
        return self._start_configured(conf, [self.binary, "-n", "-c", str(conf)])
