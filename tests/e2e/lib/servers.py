"""Real FTP servers for end-to-end tests, each started on 127.0.0.1 (or, with host="::1",
on IPv6 loopback) and a free port.

    with VsftpdServer() as srv:              # any login (e.g. anonymous), uploads allowed
        (srv.root / "f.txt").write_bytes(b"hi")
        ... client connects to srv.host, srv.port, logs in as "anonymous" ...

    with PyftpdlibServer() as srv:           # user srv.user / srv.password, or anonymous
        ...

    with ProftpdServer() as srv:             # anonymous with any password, uploads allowed
        ...

    with PureftpdServer() as srv:            # anonymous with any password, uploads allowed
        ...

    with VsftpdServer(host="::1") as srv:    # the same servers on IPv6 (EPSV/EPRT)
        ...

IPv6: every class takes host="::1" (VsftpdServer, ProftpdServer, PyftpdlibServer,
PureftpdServer). Tests skip without IPv6 on loopback through ipv6_available() /
skip_without_ipv6 (see there). .url_host is the host as written in a URL ("[::1]").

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


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


_ipv6 = None


def ipv6_available():
    """True when a TCP socket can listen on ::1 and be reached there (checked once)."""
    global _ipv6
    if _ipv6 is None:
        try:
            with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as lst:
                lst.bind(("::1", 0))
                lst.listen(1)
                with socket.create_connection(lst.getsockname()[:2], timeout=2):
                    pass
            _ipv6 = True
        except OSError:
            _ipv6 = False
    return _ipv6


IPV6_SKIP_REASON = "no IPv6 on loopback (::1 cannot be bound): IPv6 tests skipped"


def skip_without_ipv6():
    """A pytest mark: `@skip_without_ipv6()` on a test or `pytestmark = skip_without_ipv6()`
    in a module skips with IPV6_SKIP_REASON when ::1 is not usable."""
    import pytest
    return pytest.mark.skipif(not ipv6_available(), reason=IPV6_SKIP_REASON)


def free_port(host="127.0.0.1"):
    """A port that was free a moment ago (the kernel's choice)."""
    with socket.socket(_family(host)) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def free_port_range(count, host="127.0.0.1", attempts=200):
    """(first, last) of `count` consecutive ports that were all free a moment ago."""
    for _ in range(attempts):
        base = random.randrange(20000, 60000 - count)
        socks = []
        try:
            for p in range(base, base + count):
                s = socket.socket(_family(host))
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

    def __init__(self, root=None, host=None):
        if host is not None:
            self.host = host
        self._workdir = pathlib.Path(tempfile.mkdtemp(prefix="ftp-%s-" % self.name))
        self._owns_root = root is None
        self.root = pathlib.Path(root) if root else self._workdir / "root"
        self.root.mkdir(parents=True, exist_ok=True)
        self.port = None
        self.proc = None
        self._logfile = self._workdir / "server.log"

    @property
    def ipv6(self):
        return ":" in self.host

    @property
    def url_host(self):
        """The host as written in a URL or an "ftp://" address: [::1] for IPv6."""
        return "[%s]" % self.host if self.ipv6 else self.host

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
            self.port = free_port(self.host)
            self.pasv_range = free_port_range(16, self.host)
            if conf is not None:
                conf.write_text(self._config())
            self._spawn(argv() if callable(argv) else argv)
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

    host="::1": listen_ipv6 on ::1 alone (listen=NO, listen_address6=::1); the client
    uses EPSV/EPRT (vsftpd refuses PASV and PORT on IPv6), the rest is as above.
    """

    name = "vsftpd"
    binary = "/usr/sbin/vsftpd"

    def __init__(self, root=None, promiscuous=False, local_user=False, extra=None,
                 host=None):
        super().__init__(root, host)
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
        if self.ipv6:
            for k in ("listen_address", "pasv_address"):
                del settings[k]
            settings.update({"listen": "NO", "listen_ipv6": "YES",
                             "listen_address6": self.host})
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
    host="::1": listens on IPv6 loopback (EPSV/EPRT), otherwise the same.
    """

    name = "pyftpdlib"

    def __init__(self, root=None, user="alice", password="secret", promiscuous=False,
                 host=None):
        super().__init__(root, host)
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

    host="::1": UseIPv6 on, bound to ::1 alone; EPSV/EPRT as the client sends them.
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
            UseIPv6 {ipv6}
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
            """).format(host=self.host, port=self.port, w=w, lo=lo, hi=hi, root=self.root,
                        ipv6="on" if self.ipv6 else "off")

    def start(self):
        if os.geteuid() != 0:
            raise RuntimeError("proftpd tests must run as root")
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError("%s missing: run scripts/install-deps.sh" % self.binary)
        os.chmod(self._workdir, 0o755)
        os.chmod(self.root, 0o777)
        conf = self._workdir / "proftpd.conf"
        return self._start_configured(conf, [self.binary, "-n", "-c", str(conf)])


# -- pure-ftpd ------------------------------------------------------------------------

class PureftpdServer(_ServerProcess):
    """Debian's pure-ftpd, unpacked rather than installed (its package conflicts with
    vsftpd's), in the foreground with options on its command line only (needs root).

    Anonymous logins only: every user name ("anonymous", "ftp" or any other, any
    password) logs in as anonymous, chrooted in `root` (PWD "/"). Uploads of new files and
    mkdir are allowed; overwriting, deleting and renaming get 550 (pure-ftpd's rules for
    anonymous users); files uploaded by anonymous belong to the "ftp" account. Passive ports come
    from a free range. promiscuous=True allows PORT/EPRT to other addresses (FXP).
    host="::1" listens on IPv6 loopback alone (EPSV/EPRT). .user/.password: a login that
    works.

    pure-ftpd chroots anonymous users into the home directory of the "ftp" account, so the
    server runs in a mount namespace of its own (unshare -m) where `root` is bind-mounted
    on that directory: nothing changes outside it, and servers running together each see
    their own root. Its messages go to syslog, so .log() shows only start-up errors.
    """

    name = "pure-ftpd"
    binary = "/opt/ftp-e2e/pure-ftpd/usr/sbin/pure-ftpd"   # unpacked by install-deps.sh
    user, password = "anonymous", "guest@"

    def __init__(self, root=None, promiscuous=False, host=None, extra_args=()):
        super().__init__(root, host)
        self.promiscuous = promiscuous
        self.extra_args = list(extra_args)
        self.pasv_range = None

    def _argv(self):
        import pwd
        home = pwd.getpwnam("ftp").pw_dir
        lo, hi = self.pasv_range
        server = [self.binary, "--bind", "%s,%d" % (self.host, self.port),
                  "--anonymousonly", "--anonymouscancreatedirs", "--dontresolve",
                  "--syslogfacility", "none", "--passiveportrange", "%d:%d" % (lo, hi),
                  "--maxclientsnumber", "50", "--maxclientsperip", "50",
                  "--umask", "133:022", "--maxidletime", "10"]
        if self.promiscuous:
            server.append("--allowanonymousfxp")
        server += self.extra_args
        # The bind mount exists only in the new namespace and ends with the server.
        script = 'mount --bind "$1" "$2" && shift 2 && exec "$@"'
        return ["unshare", "--mount", "--propagation", "private", "sh", "-c", script,
                "sh", str(self.root), home] + server

    def start(self):
        import pwd
        if os.geteuid() != 0:
            raise RuntimeError("pure-ftpd tests must run as root")
        if not os.access(self.binary, os.X_OK):
            raise RuntimeError("%s missing: run scripts/install-deps.sh" % self.binary)
        try:
            home = pwd.getpwnam("ftp").pw_dir
        except KeyError:
            raise RuntimeError("pure-ftpd needs the system account 'ftp' (from vsftpd)")
        if not os.path.isdir(home):
            raise RuntimeError("home of the 'ftp' account (%s) is missing" % home)
        os.chmod(self._workdir, 0o755)
        os.chmod(self.root, 0o777)
        return self._start_configured(None, self._argv)
