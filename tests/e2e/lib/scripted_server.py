"""A scripted FTP server on 127.0.0.1 (or ::1: ScriptedServer(host="::1")) for exact
replies and faults.

It runs in threads of the test process (one per control connection) and records every byte
the client sends. Configure it through attributes before (or while) the client talks to it:

    srv.greeting = b"220-first\\r\\n220 second\\r\\n"
    srv.replies["USER"] = b"331 Password please.\\r\\n"       # exact bytes
    srv.replies["PASV"] = Sequence([b"500 No.\\r\\n", BUILTIN])  # per use; then built-in
    srv.replies["CWD"] = lambda ctx, cmd: b"250 In %s\\r\\n" % cmd.arg.encode()
    srv.replies["NOOP"] = Delay(2, b"200 Late.\\r\\n")
    srv.replies["PASS"] = CLOSE                                # drop without a reply
    srv.files["a.txt"] = b"data"                               # served by RETR
    srv.files["big"] = Stream(b"x" * 4096, interval=0.01)      # endless, slow

A reply action is one of:
  bytes/str          sent exactly (str is encoded as latin-1);
  None / NO_REPLY    nothing is sent;
  CLOSE              the control connection is closed without a reply;
  BUILTIN            the built-in handling of the verb (see below);
  Delay(s, action)     wait s seconds, then action;
  Steps(a, b, ...)   several actions in order, e.g. Steps(b"421 Bye.\\r\\n", CLOSE); a tuple
                     works the same;
  Sequence([...])    one element per use of the verb (a list works the same); when the
                     list is used up the built-in handling takes over;
  callable(ctx, cmd) called with the Session and the Command; its result is a action. It may
                     use ctx.send(), ctx.builtin(cmd), ctx.open_data() etc.

Built-in handling (for verbs without a configured reply; `builtins=False` turns it off):
USER 331, PASS 230, ACCT 230, SYST "215 UNIX Type: L8", TYPE/MODE/STRU/NOOP/SITE 200,
PWD 257, CWD/CDUP/DELE/RMD 250, MKD 257, RNFR 350, RNTO 250, QUIT 221 and close,
PASV/PORT/EPSV/EPRT/RETR/LIST/NLST/STOR/APPE/STOU/REST/ABOR with a real data channel;
any other verb gets `default_reply`.

IPv6 and RFC 2428: on host="::1" the listeners are IPv6; PASV there gets `pasv_v6_reply`
(a 227 reply cannot name an IPv6 address) unless `pasv_announce_host` is set. EPSV (either
family) opens a listener on `epsv_bind_host` (default: the server's host) and sends
`epsv_reply_format` with {port} = the listener's port, or `epsv_announce_port` if set (any
value, e.g. 0, 65536 or "12ab"). EPSV_MALFORMED holds ready-made bad formats:

    srv.epsv_reply_format = EPSV_MALFORMED["address"]   # (|2|::1|port|), listener is real

A real listener stays open behind a malformed reply, so srv.data_connections shows
whether the client connected anyway. EPRT |1|a.b.c.d|port| or |2|ipv6|port| sets the
active address and sends `eprt_reply`; refuse it with srv.replies["EPRT"] = b"522 ...".

Foreign data connections (the client must refuse them): `port_source` binds the server's
end of an active connection, e.g. "127.0.0.2" for IPv4 (any 127/8 address works on
loopback). IPv6 loopback has only ::1, so no foreign IPv6 source exists there; instead
`port_connect_host` = "127.0.0.1" connects over IPv4 to the port the client named in
EPRT |2|::1|port|: a client listening on the dual-stack "::" sees the foreign peer
::ffff:127.0.0.1 and must drop it, a client listening on ::1 alone refuses it at once
(the server then answers 425). In passive mode the test itself can connect to the
listener first, from 127.0.0.2 or (IPv6) from ::1 with a second socket.

Data transfers: `prelim_reply` (150), then the data connection (accepted on the PASV
listener or connected to the PORT address, from `port_source` if set), the data, close,
`complete_reply` (226). A prelim reply that is not 1xx is sent alone and ends the command.
ABOR during a transfer: `abort_mode` "reply" (close data, send each of `abort_replies`,
default 426 then 226), "ignore" (no reaction at all, the transfer goes on), "late" (read
only once the transfer is over, as with no transfer: the transfer goes on until it ends or
the client closes the data connection, which gets 426) or "stall" (stop sending data, keep
everything open, answer nothing). ABOR with no transfer: `abort_idle_reply`.

Recording (per Session in srv.sessions, aggregated on srv): every byte received in order
(session.received), the urgent byte positions (session.urgent_offsets), the parsed command
lines (srv.commands, Telnet sequences removed), the Telnet sequences the client sent
(session.telnet), uploads (srv.uploads) and data connections (srv.data_connections).

TLS (AUTH TLS, RFC 4217): srv.enable_tls(certkey) (a lib.tls_ca.CertKey) lets the built-in
AUTH TLS answer 234 and run a real TLS handshake on the control connection; then PBSZ
("200 PBSZ=0"), PROT C/P and CCC (200, then a TLS close and plain text again) are built in,
and data connections under PROT P are TLS servers of their own. Switches:
`tls_require_reuse` (a data connection that does not resume the control connection's TLS
session gets "522 SSL connection failed: session reuse required", as vsftpd's default),
`tls_data_close` "notify" (end data with a TLS close) or "cut" (close the TCP connection
without it, as a truncated transfer looks); `tls_quit_wait` (seconds, 0 by default): after
QUIT's reply under TLS, wait that long for the client's TLS close before closing, recorded in
session.quit_tls_close (True, False for an end without it, None if nothing came). Without enable_tls, AUTH gets `default_reply`
as before. Faults for "AUTH TLS" as reply actions:
  srv.replies["AUTH"] = b"534 No TLS here.\r\n"        # refused (500, 502, 534 ...)
  srv.replies["AUTH"] = TlsFault("close")                # 234, read the ClientHello, close
  TlsFault("close_at_once")  234 and close at once;  TlsFault("garbage", data=b"...")
  234, then plain bytes where the handshake should be; TlsFault("silent") 234, then
  nothing (until the client gives up or the server stops).
After a fault nothing the client sends is parsed as a command: its bytes go to
session.handshake_bytes. Recorded: session.tls_version / tls_cipher (None before a
handshake), session.tls_error (why a handshake or TLS read failed), cmd.tls (the command
came inside TLS), srv.data_tls ([{"mode", "reused", "version", "error"}] per TLS data
connection), upload.tls_clean_close (True: ended by a TLS close; False: cut; None: not TLS).

TCP urgent data marks one byte: for the abort sequence IAC IP IAC sent with MSG_OOB, the
last IAC is the urgent byte, so session.segments() reads
[(False, b"\\xff\\xf4"), (True, b"\\xff"), (False, b"\\xf2ABOR\\r\\n")].
"""

import fcntl
import select
import socket
import ssl
import struct
import threading
import time

SIOCATMARK = 0x8905
IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251

WAIT_LIMIT = 10          # seconds for any wait on the peer

# EPSV replies that a client must reject; {port} is the real listener's port.
EPSV_MALFORMED = {
    "delimiters differ": "229 Entering Extended Passive Mode (|||{port}!)\r\n",
    "other delimiter count": "229 Entering Extended Passive Mode (||{port}|)\r\n",
    "no parentheses": "229 Entering Extended Passive Mode |||{port}|\r\n",
    "port 0": "229 Entering Extended Passive Mode (|||0|)\r\n",
    "port 65536": "229 Entering Extended Passive Mode (|||65536|)\r\n",
    "letters": "229 Entering Extended Passive Mode (|||{port}ab|)\r\n",
    "empty port": "229 Entering Extended Passive Mode (||||)\r\n",
    "address": "229 Entering Extended Passive Mode (|2|::1|{port}|)\r\n",
    "ipv4 address": "229 Entering Extended Passive Mode (|1|127.0.0.1|{port}|)\r\n",
}


def _family(host):
    return socket.AF_INET6 if ":" in host else socket.AF_INET


class _Sentinel:
    def __init__(self, name):
        self.name = name

    def __repr__(self):
        return self.name


CLOSE = _Sentinel("CLOSE")
BUILTIN = _Sentinel("BUILTIN")
NO_REPLY = None


class Delay:
    """Wait `seconds` (bounded by server stop), then act on `action`."""

    def __init__(self, seconds, action):
        self.seconds = seconds
        self.action = action


class Steps:
    """Several actions carried out in order for one use."""

    def __init__(self, *actions):
        self.actions = actions


class Sequence:
    """One action per use of a verb; after the last one the built-in handling applies."""

    def __init__(self, actions):
        self.actions = list(actions)
        self.used = 0
        self.lock = threading.Lock()

    def next(self):
        with self.lock:
            if self.used < len(self.actions):
                self.used += 1
                return self.actions[self.used - 1]
            return BUILTIN


class Stream:
    """Data sent in `chunk`s every `interval` seconds; `count` chunks, or endless if None."""

    def __init__(self, chunk=b"x" * 4096, interval=0.01, count=None):
        self.chunk = chunk
        self.interval = interval
        self.count = count


class TlsFault:
    """AUTH TLS accepted with `reply` (234), then the handshake fails on purpose: `mode`
    "close" (read the ClientHello, then close), "close_at_once", "garbage" (send `data`
    instead of a handshake, then wait for the client to close), "silent" (say nothing) or
    "trickle" (send `data` one byte a second, as a server that holds a handshake open)."""

    MODES = ("close", "close_at_once", "garbage", "silent", "trickle")

    def __init__(self, mode="close", reply=b"234 AUTH TLS successful.\r\n",
                 data=b"220 This is not a TLS record.\r\n"):
        if mode not in self.MODES:
            raise ValueError("TlsFault mode %r" % (mode,))
        self.mode, self.reply, self.data = mode, reply, data


class Command:
    """One command line from the client: .verb (upper case), .arg, .line (str), .raw."""

    def __init__(self, raw, session):
        self.raw = raw
        self.line = raw.decode("latin-1")
        verb, _, arg = self.line.partition(" ")
        self.verb = verb.upper()
        self.arg = arg
        self.session = session
        self.tls = session.tls_version is not None

    def __repr__(self):
        return "Command(%r)" % self.line


class Upload:
    """Bytes received for STOR/APPE/STOU: .verb, .name, .data, .rest (REST offset or None)."""

    def __init__(self, verb, name, data, rest, tls_clean_close=None):
        self.verb, self.name, self.data, self.rest = verb, name, data, rest
        self.tls_clean_close = tls_clean_close

    def __repr__(self):
        return "Upload(%s %r, %d bytes)" % (self.verb, self.name, len(self.data))


class _Closed(Exception):
    """The control connection ended (peer closed, CLOSE action or server stop)."""


def _as_bytes(data):
    return data.encode("latin-1") if isinstance(data, str) else bytes(data)


def _send_tls_close(sock, limit=2):
    """Send a TLS close on `sock` without waiting for the peer's (bounded by `limit` while
    the socket cannot take it); False if it could not be sent."""
    deadline = time.monotonic() + limit
    try:
        sock.setblocking(False)
    except OSError:
        return False
    while True:
        try:
            sock.unwrap()
            return True
        except ssl.SSLWantReadError:     # ours is sent; the peer's is not waited for
            return True
        except ssl.SSLWantWriteError:
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            select.select([], [sock], [], min(left, 0.2))
        except (ssl.SSLError, OSError, ValueError):
            return False


class Session:
    """One control connection. Passed as `ctx` to callable reply actions."""

    def __init__(self, server, sock, index):
        self.server = server
        self.sock = sock
        self.index = index
        self.peer = sock.getpeername()
        self.received = bytearray()      # every byte in arrival order
        self.urgent_offsets = []         # offsets in `received` of urgent bytes
        self.telnet = []                 # Telnet sequences sent by the client, exact bytes
        self.commands = []
        self.closed = threading.Event()
        self._pending = []               # complete command lines not yet handled
        self._line = bytearray()
        self._telnet_state = None        # parser state inside an IAC sequence
        self._send_lock = threading.Lock()
        self.pasv_listener = None
        self.port_address = None
        self.rest = None
        self.data_sock = None
        self.tls_version = None          # set while the control connection is TLS
        self.tls_cipher = None
        self.tls_error = None
        self.quit_tls_close = None       # with tls_quit_wait: did the client close TLS after QUIT
        self.handshake_bytes = bytearray()
        self.prot = "C"
        self._data_error = None

    # -- recording and parsing -----------------------------------------------------------

    def segments(self):
        """The received bytes as [(urgent, bytes), ...], urgent bytes in their own items."""
        out, start = [], 0
        for off in self.urgent_offsets:
            if off > start:
                out.append((False, bytes(self.received[start:off])))
            out.append((True, bytes(self.received[off:off + 1])))
            start = off + 1
        if start < len(self.received):
            out.append((False, bytes(self.received[start:])))
        return out

    def _feed(self, data):
        """Split control bytes into Telnet sequences and command lines."""
        for b in data:
            st = self._telnet_state
            if st is not None:
                st.append(b)
                if len(st) == 2 and st[1] in (WILL, WONT, DO, DONT):
                    continue
                self._telnet_state = None
                if len(st) == 2 and st[1] == IAC:
                    self._line.append(IAC)       # IAC IAC is a data byte 255
                else:
                    self.telnet.append(bytes(st))
                continue
            if b == IAC:
                self._telnet_state = bytearray([IAC])
            elif b == 10:
                raw = bytes(self._line[:-1] if self._line.endswith(b"\r") else self._line)
                self._line = bytearray()
                cmd = Command(raw, self)
                self._pending.append(cmd)
                self.commands.append(cmd)
                self.server._record_command(cmd)
            else:
                self._line.append(b)

    def _read_control(self, timeout):
        """Receive what arrives within `timeout`; urgent bytes are noted. Raises _Closed."""
        if self.server._stopping.is_set():
            raise _Closed()
        tls = self.tls_version is not None
        if not (tls and self.sock.pending()):
            r, _, x = select.select([self.sock], [], [self.sock], timeout)
            if not r and not x:
                return
        try:
            mark = struct.unpack("i", fcntl.ioctl(self.sock.fileno(), SIOCATMARK,
                                                  struct.pack("i", 0)))[0]
            if tls:
                # urgent data inside a TLS stream corrupts it: the read below fails
                mark = 0
                with self._send_lock:
                    data = self.sock.recv(4096)
            else:
                data = self.sock.recv(1 if mark else 4096)
        except ssl.SSLError as e:
            self.tls_error = "read: %s" % e          # e.g. an end without a TLS close
            data = tls = b""
        except OSError:
            data = tls = b""
        if not data:
            if tls:                                   # the client's TLS close: answer it
                _send_tls_close(self.sock)
            raise _Closed()
        with self.server._lock:
            if mark:
                self.urgent_offsets.append(len(self.received))
            self.received += data
        self._feed(data)

    def next_command(self):
        """Block until the next command line arrives (stops with the server)."""
        while not self._pending:
            self._read_control(0.2)
        return self._pending.pop(0)

    # -- sending ------------------------------------------------------------------------

    def send(self, data):
        """Send raw bytes (or latin-1 str) on the control connection."""
        data = _as_bytes(data)
        with self._send_lock:
            try:
                self.sock.sendall(data)
            except OSError:
                raise _Closed()

    def close(self):
        """Close the control connection (and any data sockets)."""
        self._close_data()
        try:
            socket.socket.shutdown(self.sock, socket.SHUT_RDWR)   # TCP, also under TLS
        except OSError:
            pass
        self.sock.close()
        self.closed.set()

    def _sleep(self, seconds):
        if self.server._stopping.wait(seconds):
            raise _Closed()

    def act(self, action, cmd=None):
        """Carry out a reply action."""
        if action is None:
            return
        if action is CLOSE:
            self.close()
            raise _Closed()
        if action is BUILTIN:
            return self.builtin(cmd)
        if isinstance(action, (bytes, bytearray, str)):
            return self.send(action)
        if isinstance(action, Delay):
            self._sleep(action.seconds)
            return self.act(action.action, cmd)
        if isinstance(action, Steps):
            for s in action.actions:
                self.act(s, cmd)
            return
        if isinstance(action, tuple):
            for s in action:
                self.act(s, cmd)
            return
        if isinstance(action, Sequence):
            return self.act(action.next(), cmd)
        if isinstance(action, TlsFault):
            return self._tls_fault(action)
        if callable(action):
            return self.act(action(self, cmd), cmd)
        raise TypeError("bad reply action %r" % (action,))

    # -- the conversation ---------------------------------------------------------------

    def run(self):
        srv = self.server
        try:
            self.act(srv._spec_for_greeting())
            while True:
                cmd = self.next_command()
                self.act(srv._spec_for(cmd.verb), cmd)
        except _Closed:
            pass
        except Exception as e:           # a fault in the fixture itself: keep it visible
            srv.errors.append(e)
        finally:
            if not self.closed.is_set():
                self.close()

    def builtin(self, cmd):
        """The default handling of `cmd` (see the module docstring)."""
        srv = self.server
        if cmd is None:                  # the greeting
            return self.send(b"220 ready\r\n")
        simple = srv.simple_replies.get(cmd.verb)
        if simple is not None:
            self.send(simple)
            if cmd.verb == "QUIT":
                if self.tls_version is not None and srv.tls_quit_wait:
                    self.quit_tls_close = self._await_tls_close(srv.tls_quit_wait)
                self.close()
                raise _Closed()
            return
        handler = getattr(self, "_do_" + cmd.verb, None)
        if handler is None:
            return self.send(srv.default_reply)
        return handler(cmd)

    # -- TLS ----------------------------------------------------------------------------

    def _await_tls_close(self, limit):
        """After QUIT's reply: True when the client's TLS close arrives within `limit`
        seconds, False when the connection ends without it, None when nothing comes."""
        self.sock.suppress_ragged_eofs = False      # an end without the close raises
        deadline = time.monotonic() + limit
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            if not self.sock.pending():
                r, _, _ = select.select([self.sock], [], [], min(left, 0.2))
                if not r:
                    continue
            try:
                self.sock.setblocking(False)
                if not self.sock.recv(4096):
                    return True
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError):
                continue
            except (ssl.SSLError, OSError):
                return False

    def start_tls(self, reply=b"234 AUTH TLS successful.\r\n"):
        """Send `reply`, then run the server side of a TLS handshake on the control
        connection. A failed handshake is recorded in tls_error and ends the session."""
        srv = self.server
        if srv.tls_context is None:
            raise RuntimeError("start_tls without enable_tls()")
        self.send(reply)
        raw = self.sock
        raw.settimeout(srv.handshake_timeout)
        try:
            tls = srv.tls_context.wrap_socket(raw, server_side=True,
                                              do_handshake_on_connect=False)
            self.sock = tls
            tls.do_handshake()
        except (ssl.SSLError, OSError) as e:
            self.tls_error = "handshake: %s" % e
            self.close()
            raise _Closed()
        self.sock.settimeout(WAIT_LIMIT)
        self.tls_version = tls.version()
        self.tls_cipher = tls.cipher()[0]

    def _tls_fault(self, fault):
        self.send(fault.reply)
        if fault.mode == "close_at_once":
            self.close()
            raise _Closed()
        deadline = time.monotonic() + WAIT_LIMIT
        if fault.mode == "close":
            while not self.handshake_bytes and time.monotonic() < deadline:
                self._raw_handshake_read(0.2)
            self.close()
            raise _Closed()
        if fault.mode == "garbage":
            self.send(fault.data)
        if fault.mode == "trickle":
            for i in range(len(fault.data)):
                self.send(fault.data[i:i + 1])
                end = time.monotonic() + 1.0
                while time.monotonic() < end:
                    self._raw_handshake_read(0.2)   # _Closed when the client gives up
        while time.monotonic() < deadline or fault.mode == "silent":
            self._raw_handshake_read(0.2)       # until the client closes (or stop)
        self.close()
        raise _Closed()

    def _raw_handshake_read(self, timeout):
        """Bytes that came in place of commands after a TLS fault; _Closed at the end."""
        if self.server._stopping.is_set():
            raise _Closed()
        r, _, _ = select.select([self.sock], [], [], timeout)
        if not r:
            return
        try:
            data = self.sock.recv(4096)
        except OSError:
            data = b""
        if not data:
            raise _Closed()
        with self.server._lock:
            self.handshake_bytes += data

    def _do_AUTH(self, cmd):
        srv = self.server
        if srv.tls_context is None or self.tls_version is not None \
                or cmd.arg.strip().upper() not in ("TLS", "TLS-C", "SSL"):
            return self.send(srv.default_reply)
        self.start_tls()

    def _do_PBSZ(self, cmd):
        if self.tls_version is None:
            return self.send(self.server.default_reply)
        self.send(b"200 PBSZ=0\r\n")

    def _do_PROT(self, cmd):
        if self.tls_version is None:
            return self.send(self.server.default_reply)
        level = cmd.arg.strip().upper()
        if level not in ("C", "P"):
            return self.send(b"536 PROT %s not supported.\r\n" % level.encode("latin-1"))
        self.prot = level
        self.send(b"200 PROT now %s.\r\n" % (b"Private" if level == "P" else b"Clear"))

    def _do_CCC(self, cmd):
        if self.tls_version is None:
            return self.send(self.server.default_reply)
        self.send(b"200 Clearing control channel.\r\n")
        try:
            with self._send_lock:
                self.sock.settimeout(WAIT_LIMIT)
                self.sock = self.sock.unwrap()
        except (ssl.SSLError, OSError) as e:
            self.tls_error = "ccc: %s" % e
            self.close()
            raise _Closed()
        self.sock.settimeout(None)
        self.tls_version = self.tls_cipher = None

    def _wrap_data(self, sock, mode):
        """The TLS server side of a data connection under PROT P; None on failure (the
        reply for it is left in self._data_error)."""
        srv = self.server
        sock.settimeout(srv.handshake_timeout)
        try:
            ds = srv.tls_context.wrap_socket(sock, server_side=True,
                                             suppress_ragged_eofs=False)
        except (ssl.SSLError, OSError) as e:
            sock.close()
            self._data_error = b"522 SSL connection failed: %s\r\n" % str(e).encode()
            with srv._lock:
                srv.data_tls.append({"mode": mode, "reused": None, "version": None,
                                     "error": str(e)})
            return None
        with srv._lock:
            srv.data_tls.append({"mode": mode, "reused": ds.session_reused,
                                 "version": ds.version(), "error": None})
        if srv.tls_require_reuse and not ds.session_reused:
            _send_tls_close(ds)
            ds.close()
            self._data_error = b"522 SSL connection failed: session reuse required\r\n"
            return None
        ds.settimeout(WAIT_LIMIT)
        return ds

    # -- data channel -------------------------------------------------------------------

    def _close_data(self):
        for s in (self.data_sock, self.pasv_listener):
            if s is not None:
                try:
                    if isinstance(s, ssl.SSLSocket):
                        socket.socket.shutdown(s, socket.SHUT_RDWR)
                    s.close()
                except OSError:
                    pass
        self.data_sock = self.pasv_listener = None

    def _do_PASV(self, cmd):
        srv = self.server
        if self.sock.family == socket.AF_INET6 and srv.pasv_announce_host is None:
            return self.send(srv.pasv_v6_reply)
        self._close_data()
        self.port_address = None
        lst = socket.socket(_family(srv.pasv_bind_host), socket.SOCK_STREAM)
        lst.bind((srv.pasv_bind_host, 0))
        lst.listen(1)
        self.pasv_listener = lst
        port = lst.getsockname()[1]
        host = srv.pasv_announce_host or srv.pasv_bind_host
        if srv.pasv_announce_port is not None:
            port = srv.pasv_announce_port
        addr = "%s,%d,%d" % (host.replace(".", ","), port >> 8, port & 255)
        self.send(srv.pasv_reply_format.format(addr=addr))

    def _do_EPSV(self, cmd):
        srv = self.server
        self._close_data()
        self.port_address = None
        host = srv.epsv_bind_host or srv.host
        lst = socket.socket(_family(host), socket.SOCK_STREAM)
        lst.bind((host, 0))
        lst.listen(1)
        self.pasv_listener = lst
        port = lst.getsockname()[1]
        if srv.epsv_announce_port is not None:
            port = srv.epsv_announce_port
        self.send(srv.epsv_reply_format.format(port=port))

    def _do_EPRT(self, cmd):
        arg = cmd.arg
        fields = arg[1:-1].split(arg[0]) if len(arg) > 2 and arg[-1] == arg[0] else []
        family = {"1": socket.AF_INET, "2": socket.AF_INET6}.get(fields[0] if fields else "")
        try:
            if len(fields) != 3 or family is None or not fields[2].isdigit():
                raise ValueError
            socket.inet_pton(family, fields[1])
            port = int(fields[2])
            if not 0 < port < 65536:
                raise ValueError
        except (OSError, ValueError):
            return self.send(b"501 Illegal EPRT command.\r\n")
        self._close_data()
        self.port_address = (fields[1], port)
        self.send(self.server.eprt_reply)

    def _do_PORT(self, cmd):
        try:
            nums = [int(x) for x in cmd.arg.split(",")]
            if len(nums) != 6 or not all(0 <= n <= 255 for n in nums):
                raise ValueError
        except ValueError:
            return self.send(b"501 Illegal PORT command.\r\n")
        self._close_data()
        self.port_address = ("%d.%d.%d.%d" % tuple(nums[:4]), nums[4] * 256 + nums[5])
        self.send(self.server.port_reply)

    def _do_REST(self, cmd):
        try:
            self.rest = int(cmd.arg)
        except ValueError:
            return self.send(b"501 Bad restart offset.\r\n")
        self.server.rest_offsets.append(self.rest)
        self.send(b"350 Restarting at %d. Send STORE or RETRIEVE.\r\n" % self.rest)

    def open_data(self):
        """Establish the data connection from the last PASV/PORT; returns the socket or
        None (the caller then replies 425). Bounded by WAIT_LIMIT."""
        srv = self.server
        sock = None
        try:
            if self.pasv_listener is not None:
                lst, self.pasv_listener = self.pasv_listener, None
                lst.settimeout(0.2)
                deadline = time.monotonic() + WAIT_LIMIT
                try:
                    while True:
                        try:
                            sock, peer = lst.accept()
                            break
                        except socket.timeout:
                            if srv._stopping.is_set() or time.monotonic() > deadline:
                                return None
                finally:
                    lst.close()
                mode = "passive"
            elif self.port_address is not None:
                addr, self.port_address = self.port_address, None
                if srv.port_connect_host:
                    addr = (srv.port_connect_host, addr[1])
                sock = socket.socket(_family(addr[0]), socket.SOCK_STREAM)
                sock.settimeout(WAIT_LIMIT)
                if srv.port_source:
                    sock.bind((srv.port_source, 0))
                sock.connect(addr)
                peer = addr
                mode = "active"
            else:
                return None
        except OSError:
            if sock is not None:
                sock.close()
            return None
        sock.settimeout(None)
        with srv._lock:
            srv.data_connections.append((mode, peer))
        if self.prot == "P" and self.tls_version is not None:
            sock = self._wrap_data(sock, mode)
            if sock is None:
                return None
        self.data_sock = sock
        return sock

    def _start_transfer(self):
        """Preliminary reply and data connection; None if the transfer cannot go on."""
        prelim = _as_bytes(self.server.prelim_reply)
        self.send(prelim)
        if not prelim.startswith(b"1"):
            self._close_data()
            return None
        self._data_error = None
        sock = self.open_data()
        if sock is None:
            self.send(self._data_error or b"425 Can't open data connection.\r\n")
        return sock

    def _finish_data(self):
        if self.data_sock is not None:
            if isinstance(self.data_sock, ssl.SSLSocket) \
                    and self.server.tls_data_close == "notify":
                _send_tls_close(self.data_sock)
            try:
                socket.socket.shutdown(self.data_sock, socket.SHUT_RDWR)
            except OSError:
                pass
            self.data_sock.close()
            self.data_sock = None

    def _serve(self, payload):
        """Send `payload` (bytes or Stream) on a new data connection, watching for ABOR."""
        rest, self.rest = self.rest, None
        sock = self._start_transfer()
        if sock is None:
            return
        if isinstance(payload, Stream):
            chunks, interval, count = None, payload.interval, payload.count
            chunk = payload.chunk
        else:
            data = bytes(payload)[rest or 0:]
            chunk, interval, count = None, 0, None
            chunks = [data[i:i + 65536] for i in range(0, len(data), 65536)]
        sock.setblocking(False)
        pending = b""
        sent_chunks = 0
        next_time = time.monotonic()
        while True:
            if not pending:
                if chunks is not None:
                    if not chunks:
                        break
                    pending = chunks.pop(0)
                else:
                    if count is not None and sent_chunks >= count:
                        break
                    wait = next_time - time.monotonic()
                    if wait > 0:
                        if self._watch_abort(wait):
                            return
                        continue
                    pending = chunk
                    sent_chunks += 1
                    next_time = time.monotonic() + interval
            r, w, _ = select.select([self.sock], [sock], [], 0.2)
            if (r or self._control_pending()) and self._watch_abort(0):
                return
            if w:
                try:
                    n = sock.send(pending)
                    pending = pending[n:]
                except (BlockingIOError, ssl.SSLWantWriteError, ssl.SSLWantReadError):
                    pass
                except OSError:          # the client closed the data connection
                    self._finish_data()
                    self.send(b"426 Connection closed; transfer aborted.\r\n")
                    return
        self._finish_data()
        self.send(self.server.complete_reply)

    def _control_pending(self):
        return self.tls_version is not None and self.sock.pending() > 0

    def _watch_abort(self, timeout):
        """Read control input for up to `timeout`; True if an ABOR was handled."""
        self._read_control(timeout)
        abor = [c for c in self._pending if c.verb == "ABOR"]
        if not abor:
            return False
        mode = self.server.abort_mode
        if mode == "late":
            return False
        self._pending.remove(abor[0])
        if mode == "ignore":
            return False
        if mode == "stall":
            while True:
                self._read_control(0.2)
        self._finish_data()
        for reply in self.server.abort_replies:
            self.act(reply)
        return True

    def _receive(self, verb, name):
        rest, self.rest = self.rest, None
        sock = self._start_transfer()
        if sock is None:
            return
        data = bytearray()
        tls = isinstance(sock, ssl.SSLSocket)
        clean = None
        while True:
            if tls and sock.pending():
                r = [sock]
            else:
                r, _, _ = select.select([self.sock, sock], [], [], 0.2)
            if (self.sock in r or self._control_pending()) and self._watch_abort(0):
                break
            if sock in r:
                try:
                    chunk = sock.recv(65536)
                    if tls and not chunk:
                        clean = True
                except ssl.SSLWantReadError:
                    continue
                except ssl.SSLError as e:          # e.g. the TCP end without a TLS close
                    chunk, clean = b"", False
                    self.tls_error = "data: %s" % e
                except OSError:
                    chunk = b""
                if not chunk:
                    self._finish_data()
                    self.send(self.server.complete_reply)
                    break
                data += chunk
            if self.server._stopping.is_set():
                raise _Closed()
        srv = self.server
        with srv._lock:
            srv.uploads.append(Upload(verb, name, bytes(data), rest,
                                      clean if tls else None))
            if verb == "APPE" and isinstance(srv.files.get(name), (bytes, bytearray)):
                srv.files[name] = bytes(srv.files[name]) + bytes(data)
            else:
                srv.files[name] = bytes(data)

    def _do_RETR(self, cmd):
        payload = self.server.files.get(cmd.arg)
        if payload is None:
            self.rest = None
            return self.send(self.server.missing_file_reply)
        self._serve(payload)

    def _listing(self, source, cmd):
        payload = source(cmd.arg) if callable(source) else source
        if payload is None:
            return self.send(self.server.missing_file_reply)
        self._serve(payload)

    def _do_LIST(self, cmd):
        self._listing(self.server.list_data, cmd)

    def _do_NLST(self, cmd):
        self._listing(self.server.nlst_data, cmd)

    def _do_STOR(self, cmd):
        self._receive("STOR", cmd.arg)

    def _do_APPE(self, cmd):
        self._receive("APPE", cmd.arg)

    def _do_STOU(self, cmd):
        srv = self.server
        base = cmd.arg or "stou"
        n = 1
        while "%s.%d" % (base, n) in srv.files:
            n += 1
        self._receive("STOU", "%s.%d" % (base, n))

    def _do_ABOR(self, cmd):
        if self.server.abort_mode in ("ignore", "stall"):
            return
        self.send(self.server.abort_idle_reply)


class ScriptedServer:
    """The scripted FTP server. Use `with ScriptedServer() as srv:` or the fixture.

    Key attributes: host, port; greeting; replies (verb -> action); default_reply; builtins;
    simple_replies (verb -> bytes for the simple built-ins); files (name -> bytes|Stream);
    list_data / nlst_data (bytes|Stream|callable(arg)); prelim_reply, complete_reply,
    missing_file_reply, port_reply; pasv_reply_format ("{addr}" = h1,h2,h3,h4,p1,p2),
    pasv_bind_host, pasv_announce_host, pasv_announce_port, pasv_v6_reply; EPSV/EPRT:
    epsv_reply_format ("{port}"), epsv_bind_host, epsv_announce_port, eprt_reply;
    port_source (source address of active data connections), port_connect_host (connect
    there instead of the PORT/EPRT host, same port); abort_mode, abort_replies,
    abort_idle_reply; tls_context (enable_tls), tls_require_reuse, tls_data_close,
    handshake_timeout. host="::1" listens on IPv6 (see the module docstring).
    Records: sessions, commands, verbs, uploads, rest_offsets, data_connections, data_tls,
    errors.
    """

    def __init__(self, greeting=b"220 ready\r\n", replies=None,
                 default_reply=b"502 Command not implemented.\r\n", builtins=True,
                 host="127.0.0.1"):
        self.host = host
        self.greeting = greeting
        self.replies = dict(replies or {})
        self.default_reply = default_reply
        self.builtins = builtins
        self.simple_replies = {
            "USER": b"331 Password required.\r\n",
            "PASS": b"230 Logged in.\r\n",
            "ACCT": b"230 Account accepted.\r\n",
            "SYST": b"215 UNIX Type: L8\r\n",
            "TYPE": b"200 Type set.\r\n",
            "MODE": b"200 Mode set.\r\n",
            "STRU": b"200 Structure set.\r\n",
            "NOOP": b"200 NOOP ok.\r\n",
            "SITE": b"200 SITE ok.\r\n",
            "PWD": b'257 "/" is the current directory.\r\n',
            "CWD": b"250 Directory changed.\r\n",
            "CDUP": b"250 Directory changed.\r\n",
            "DELE": b"250 Deleted.\r\n",
            "RMD": b"250 Removed.\r\n",
            "MKD": b'257 "dir" created.\r\n',
            "RNFR": b"350 Ready for RNTO.\r\n",
            "RNTO": b"250 Renamed.\r\n",
            "QUIT": b"221 Goodbye.\r\n",
        }
        self.files = {}
        self.list_data = b""
        self.nlst_data = b""
        self.prelim_reply = b"150 Opening data connection.\r\n"
        self.complete_reply = b"226 Transfer complete.\r\n"
        self.missing_file_reply = b"550 No such file or directory.\r\n"
        self.port_reply = b"200 PORT command successful.\r\n"
        self.pasv_reply_format = "227 Entering Passive Mode ({addr}).\r\n"
        self.pasv_bind_host = host
        self.pasv_announce_host = None
        self.pasv_announce_port = None
        self.port_source = None
        self.port_connect_host = None
        self.pasv_v6_reply = b"522 PASV is not available on IPv6; use EPSV.\r\n"
        self.epsv_reply_format = "229 Entering Extended Passive Mode (|||{port}|)\r\n"
        self.epsv_bind_host = None
        self.epsv_announce_port = None
        self.eprt_reply = b"200 EPRT command successful.\r\n"
        self.abort_mode = "reply"
        self.abort_replies = [b"426 Connection closed; transfer aborted.\r\n",
                              b"226 Abort successful.\r\n"]
        self.abort_idle_reply = b"226 No transfer to abort.\r\n"
        self.tls_context = None
        self.tls_require_reuse = False
        self.tls_data_close = "notify"
        self.tls_quit_wait = 0
        self.handshake_timeout = WAIT_LIMIT
        self.data_tls = []

        self.sessions = []
        self.commands = []
        self.uploads = []
        self.rest_offsets = []
        self.data_connections = []
        self.errors = []

        self._lock = threading.Lock()
        self._cond = threading.Condition(self._lock)
        self._stopping = threading.Event()
        self._listener = None
        self._threads = []
        self._greetings_used = 0

    # -- life cycle ---------------------------------------------------------------------

    def start(self):
        """Listen on a free port of `host` and accept connections in a thread."""
        lst = socket.socket(_family(self.host), socket.SOCK_STREAM)
        lst.bind((self.host, 0))
        lst.listen(8)
        lst.settimeout(0.2)
        self._listener = lst
        self.port = lst.getsockname()[1]
        t = threading.Thread(target=self._accept_loop, name="scripted-ftp", daemon=True)
        t.start()
        self._threads.append(t)
        return self

    def enable_tls(self, certkey, require_reuse=False):
        """Serve AUTH TLS with the certificate `certkey` (lib.tls_ca.CertKey), TLS 1.2 or
        later; require_reuse sets tls_require_reuse. Returns self."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
        # Python sets this by default; without it an upload cut short is told apart
        ctx.options &= ~getattr(ssl, "OP_IGNORE_UNEXPECTED_EOF", 0)
        ctx.load_cert_chain(str(certkey.cert), str(certkey.key))
        self.tls_context = ctx
        self.tls_require_reuse = require_reuse
        return self

    def stop(self):
        """Close every connection and join the threads (bounded)."""
        self._stopping.set()
        if self._listener is not None:
            try:
                self._listener.shutdown(socket.SHUT_RDWR)   # wakes the accept call
            except OSError:
                pass
        for s in list(self.sessions):
            if not s.closed.is_set():
                try:
                    socket.socket.shutdown(s.sock, socket.SHUT_RDWR)
                except OSError:
                    pass
        for t in self._threads:
            t.join(timeout=WAIT_LIMIT)
        if self._listener is not None:
            self._listener.close()
            self._listener = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def _accept_loop(self):
        while not self._stopping.is_set():
            try:
                sock, _ = self._listener.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            sock.setblocking(True)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
            with self._cond:
                try:
                    session = Session(self, sock, len(self.sessions))
                except OSError:              # the client went away at once
                    sock.close()
                    continue
                self.sessions.append(session)
                self._cond.notify_all()
            t = threading.Thread(target=session.run, name="scripted-ftp-%d" % session.index,
                                 daemon=True)
            t.start()
            self._threads.append(t)

    # -- configuration lookup -----------------------------------------------------------

    def _spec_for_greeting(self):
        if isinstance(self.greeting, list):          # one greeting per connection
            self.greeting = Sequence(self.greeting)
        return self.greeting

    def _spec_for(self, verb):
        if verb in self.replies:
            action = self.replies[verb]
            if isinstance(action, list):               # a plain list is a Sequence
                action = self.replies[verb] = Sequence(action)
            return action
        return BUILTIN if self.builtins else self.default_reply

    def _record_command(self, cmd):
        with self._cond:
            self.commands.append(cmd)
            self._cond.notify_all()

    # -- for tests ----------------------------------------------------------------------

    @property
    def address(self):
        return (self.host, self.port)

    @property
    def verbs(self):
        """The verbs of all commands received so far, in order."""
        with self._lock:
            return [c.verb for c in self.commands]

    @property
    def lines(self):
        """All command lines received so far (str, Telnet sequences removed)."""
        with self._lock:
            return [c.line for c in self.commands]

    @property
    def session(self):
        """The first control connection (waits for it, bounded)."""
        return self.wait_session(0)

    @property
    def received(self):
        """All control bytes of all sessions, in session order."""
        with self._lock:
            return b"".join(bytes(s.received) for s in self.sessions)

    def wait_session(self, index=0, timeout=WAIT_LIMIT):
        """Wait until control connection number `index` (from 0) exists; return it."""
        with self._cond:
            if not self._cond.wait_for(lambda: len(self.sessions) > index, timeout):
                raise AssertionError("no control connection #%d within %ss" % (index, timeout))
            return self.sessions[index]

    def wait_command(self, verb, timeout=WAIT_LIMIT, count=1):
        """Wait until `count` commands with `verb` have arrived; return the last of them."""
        verb = verb.upper()
        with self._cond:
            ok = self._cond.wait_for(
                lambda: sum(c.verb == verb for c in self.commands) >= count, timeout)
            if not ok:
                raise AssertionError("no %s within %ss; got %r"
                                     % (verb, timeout, [c.line for c in self.commands]))
            return [c for c in self.commands if c.verb == verb][count - 1]

    def wait_closed(self, index=0, timeout=WAIT_LIMIT):
        """Wait until control connection `index` has ended; AssertionError if not."""
        if not self.wait_session(index, timeout).closed.wait(timeout):
            raise AssertionError("control connection #%d still open after %ss"
                                 % (index, timeout))

    def send_unsolicited(self, data, index=-1):
        """Send raw bytes now on control connection `index` (default: the latest)."""
        with self._lock:
            session = self.sessions[index]
        session.send(data)
