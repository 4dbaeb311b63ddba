"""A throwaway Kerberos realm on loopback for end-to-end tests.

`Krb5Realm` builds a complete Kerberos realm in a temporary directory: its own
krb5.conf and kdc.conf, a database, a user principal and the service principals
ftp/localhost and host/localhost (and ftp/::1, host/::1 for IPv6) with keytabs, a KDC on 127.0.0.1 at a free port
(TCP and UDP), and a credential cache holding the user's ticket-granting ticket.
Nothing outside the directory is touched; processes see the realm only through the
environment that `env()` returns.

    with Krb5Realm() as realm:
        subprocess.run([...], env={**os.environ, **realm.client_env()})

The pytest fixture lives in lib/krb_fixtures.py.
"""

import atexit
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

KDC_BIN = "/usr/sbin/krb5kdc"
KDB5_UTIL = "/usr/sbin/kdb5_util"
KADMIN_LOCAL = "/usr/sbin/kadmin.local"
KINIT = "/usr/bin/kinit"
KLIST = "/usr/bin/klist"
KDESTROY = "/usr/bin/kdestroy"

# The "::1" names are what a client asks for after `open ::1`: the resolver's canonical
# name of a literal address is the address itself, and localhost is IPv4 only here.
DEFAULT_SERVICES = ("ftp/localhost", "host/localhost", "ftp/::1", "host/::1")


class Krb5RealmError(RuntimeError):
    """The realm could not be built or started; the message carries the tool output."""


def _free_port():
    """A port that is free for both TCP and UDP on 127.0.0.1 at the time of the call."""
    for _ in range(50):
        tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            tcp.bind(("127.0.0.1", 0))
            port = tcp.getsockname()[1]
            udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            try:
                udp.bind(("127.0.0.1", port))
            except OSError:
                continue
            finally:
                udp.close()
            return port
        finally:
            tcp.close()
    raise Krb5RealmError("no free port for the KDC")


class Krb5Realm:
    """One realm with its KDC; start() builds and starts it, stop() removes everything.

    realm          realm name (upper case by convention)
    user           primary name of the user principal (user@REALM)
    services       service principals to create, all placed in `service_keytab`
    extra_principals  further principals (created with random keys, no keytab)
    base_dir       parent of the temporary directory (default: the system's temp dir)
    start_timeout  seconds within which the KDC must answer, for each start attempt
    trace          write the library trace (KRB5_TRACE) of every process to trace.log
    keep           leave the directory in place after stop() (for debugging)
    """

    def __init__(self, realm="E2E.TEST", user="tester", services=DEFAULT_SERVICES,
                 extra_principals=(), base_dir=None, start_timeout=20.0, trace=False,
                 keep=False):
        self.realm = realm
        self.user = user
        self.services = tuple(services)
        self.extra_principals = tuple(extra_principals)
        self.base_dir = base_dir
        self.start_timeout = start_timeout
        self.trace = trace
        self.keep = keep
        self.dir = None
        self.port = None
        self._kdc = None
        self._started = False

    # ----- names and paths -------------------------------------------------

    def principal(self, name):
        """The full principal name of `name` in this realm."""
        return name if "@" in name else "%s@%s" % (name, self.realm)

    @property
    def user_principal(self):
        return self.principal(self.user)

    def _path(self, name):
        return os.path.join(self.dir, name)

    @property
    def krb5_conf(self):
        return self._path("krb5.conf")

    @property
    def kdc_conf(self):
        return self._path("kdc.conf")

    @property
    def ccache(self):
        return self._path("ccache")

    @property
    def user_keytab(self):
        return self._path("user.keytab")

    @property
    def service_keytab(self):
        return self._path("service.keytab")

    @property
    def kdc_log(self):
        return self._path("kdc.log")

    @property
    def kdc_pid(self):
        return self._kdc.pid if self._kdc else None

    # ----- environment -----------------------------------------------------

    def env(self):
        """Variables for any process that takes part in the realm (client or server)."""
        env = {
            "KRB5_CONFIG": self.krb5_conf,
            "KRB5_KDC_PROFILE": self.kdc_conf,
            "KRB5CCNAME": "FILE:" + self.ccache,
            "KRB5_KTNAME": "FILE:" + self.service_keytab,
            # Replay caches stay inside the realm directory, not in /var/tmp.
            "KRB5RCACHEDIR": self.dir,
        }
        if self.trace:
            env["KRB5_TRACE"] = self._path("trace.log")
        return env

    def client_env(self):
        """Variables for the initiator: configuration and the user's credential cache."""
        env = self.env()
        del env["KRB5_KTNAME"]
        return env

    def server_env(self, keytab=None):
        """Variables for the acceptor: configuration and the service keytab."""
        env = self.env()
        del env["KRB5CCNAME"]
        if keytab:
            env["KRB5_KTNAME"] = "FILE:" + keytab
        return env

    def _tool_env(self):
        env = dict(os.environ)
        env.update(self.env())
        return env

    def _run(self, args, input_text=None, timeout=30, check=True):
        try:
            res = subprocess.run(args, input=input_text, capture_output=True, text=True,
                                 env=self._tool_env(), timeout=timeout)
        except subprocess.TimeoutExpired as exc:
            raise Krb5RealmError("%s timed out after %ss" % (args[0], timeout)) from exc
        if check and res.returncode != 0:
            raise Krb5RealmError("%s failed (%d):\n%s%s" % (
                " ".join(args), res.returncode, res.stdout, res.stderr))
        return res

    # ----- building --------------------------------------------------------

    def _write_configs(self):
        with open(self.krb5_conf, "w") as f:
            f.write("""[libdefaults]
    default_realm = {realm}
    dns_lookup_kdc = false
    dns_lookup_realm = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    forwardable = true
    ticket_lifetime = 10h

[realms]
    {realm} = {{
        kdc = 127.0.0.1:{port}
    }}

[domain_realm]
    localhost = {realm}
    .localhost = {realm}
""".format(realm=self.realm, port=self.port))
        with open(self.kdc_conf, "w") as f:
            f.write("""[kdcdefaults]
    kdc_listen = 127.0.0.1:{port}
    kdc_tcp_listen = 127.0.0.1:{port}

[realms]
    {realm} = {{
        database_name = {dir}/principal
        key_stash_file = {dir}/stash
        acl_file = {dir}/kadm5.acl
        admin_keytab = FILE:{dir}/kadm5.keytab
        kdc_listen = 127.0.0.1:{port}
        kdc_tcp_listen = 127.0.0.1:{port}
        max_life = 10h 0m 0s
        max_renewable_life = 1d 0h 0m 0s
    }}

[logging]
    kdc = FILE:{dir}/kdc.log
    default = FILE:{dir}/kdc.log
""".format(realm=self.realm, port=self.port, dir=self.dir))
        with open(self._path("kadm5.acl"), "w"):
            pass

    def _kadmin(self, commands):
        """Runs kadmin.local queries, one per line, in one process."""
        script = "".join(c + "\n" for c in commands) + "quit\n"
        res = self._run([KADMIN_LOCAL, "-r", self.realm], input_text=script)
        # kadmin.local reports failed queries on stderr but exits 0.
        for line in res.stderr.splitlines():
            low = line.lower()
            if ("error" in low or "failed" in low or "cannot" in low) \
                    and "no policy specified" not in low:
                raise Krb5RealmError("kadmin.local: %s\n%s" % (line, res.stderr))
        return res

    def _create_database(self):
        self._run([KDB5_UTIL, "-r", self.realm, "create", "-s", "-P",
                   "realm-master-" + os.urandom(6).hex()], timeout=60)
        cmds = ["addprinc -randkey %s" % self.user_principal]
        cmds += ["addprinc -randkey %s" % self.principal(s) for s in self.services]
        cmds += ["addprinc -randkey %s" % self.principal(p) for p in self.extra_principals]
        cmds.append("ktadd -norandkey -k %s %s" % (self.user_keytab, self.user_principal))
        for s in self.services:
            cmds.append("ktadd -norandkey -k %s %s" % (self.service_keytab, self.principal(s)))
        self._kadmin(cmds)

    def add_principal(self, name, keytab=None):
        """Creates a principal with a random key; with `keytab`, exports its key there."""
        cmds = ["addprinc -randkey %s" % self.principal(name)]
        if keytab:
            cmds.append("ktadd -norandkey -k %s %s" % (keytab, self.principal(name)))
        self._kadmin(cmds)
        return self.principal(name)

    def delete_principal(self, name):
        self._kadmin(["delprinc -force %s" % self.principal(name)])

    def keytab_for(self, *names, path=None):
        """A new keytab holding the current keys of just the given principals."""
        if path is None:
            path = self._path("keytab-%s" % os.urandom(4).hex())
        self._kadmin(["ktadd -norandkey -k %s %s" % (path, self.principal(n)) for n in names])
        return path

    # ----- KDC -------------------------------------------------------------

    def _start_kdc(self):
        log = open(self._path("kdc.stderr"), "ab")
        try:
            self._kdc = subprocess.Popen(
                [KDC_BIN, "-n", "-r", self.realm, "-P", self._path("kdc.pid")],
                stdin=subprocess.DEVNULL, stdout=log, stderr=log, env=self._tool_env(),
                start_new_session=True)
        finally:
            log.close()

    def _stop_kdc(self):
        proc, self._kdc = self._kdc, None
        if proc is None or proc.poll() is not None:
            return
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=5)

    def kinit(self, principal=None, keytab=None, ccache=None, timeout=10, check=True):
        """Gets a ticket-granting ticket from a keytab (default: the user's) into a cache."""
        env_cc = ccache or self.ccache
        args = [KINIT, "-k", "-t", keytab or self.user_keytab, "-c", "FILE:" + env_cc,
                principal or self.user_principal]
        return self._run(args, timeout=timeout, check=check)

    def klist(self, ccache=None):
        return self._run([KLIST, "-c", "FILE:" + (ccache or self.ccache)], check=False)

    def kdestroy(self, ccache=None):
        self._run([KDESTROY, "-q", "-c", "FILE:" + (ccache or self.ccache)], check=False)

    def _wait_for_kdc(self):
        """kinit until the KDC answers; returns the last failure text, or None on success."""
        deadline = time.monotonic() + self.start_timeout
        last = "no attempt"
        while time.monotonic() < deadline:
            if self._kdc.poll() is not None:
                return "KDC exited with status %s" % self._kdc.returncode
            res = self.kinit(timeout=max(1.0, min(5.0, deadline - time.monotonic())),
                             check=False)
            if res.returncode == 0:
                return None
            last = res.stderr.strip()
            time.sleep(0.1)
        return "KDC did not answer within %ss: %s" % (self.start_timeout, last)

    # ----- life cycle ------------------------------------------------------

    def start(self):
        """Builds the realm and starts the KDC; returns self. Raises Krb5RealmError."""
        if self._started:
            return self
        for tool in (KDC_BIN, KDB5_UTIL, KADMIN_LOCAL, KINIT):
            if not os.access(tool, os.X_OK):
                raise Krb5RealmError("%s is missing (run scripts/install-deps.sh)" % tool)
        self.dir = tempfile.mkdtemp(prefix="krb5realm-", dir=self.base_dir)
        self._started = True
        atexit.register(self.stop)
        try:
            failure = None
            # The port is chosen before the KDC binds it; another process may take it in
            # between, so a KDC that cannot serve is retried on a fresh port.
            for _attempt in range(3):
                self.port = _free_port()
                self._write_configs()
                if not os.path.exists(self._path("principal")):
                    self._create_database()
                self._start_kdc()
                failure = self._wait_for_kdc()
                if failure is None:
                    return self
                self._stop_kdc()
            raise Krb5RealmError("%s\n%s" % (failure, self._read(self.kdc_log)))
        except BaseException:
            self.stop()
            raise

    def _read(self, path):
        try:
            with open(path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def stop(self):
        """Stops the KDC and removes the directory (unless `keep`); safe to call twice."""
        self._stop_kdc()
        if self._started:
            atexit.unregister(self.stop)
            self._started = False
            if self.dir and not self.keep:
                shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()
        return False
