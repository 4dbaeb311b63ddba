"""A small RFC 2228 GSSAPI FTP client in Python (a GSS-API initiator).

It exists to check the test server and realm independently of the program under
test, and to let a test drive a server into a state by hand. Run it with Debian's
/usr/bin/python3 (python3-gssapi). Every wait is bounded by `timeout`.

    c = GssFtpClient("127.0.0.1", port)
    c.connect()
    c.auth()                       # AUTH GSSAPI + ADAT with this connection's bindings
    c.level = "S"                  # commands as MIC from now on ("P": ENC, "CONF": CONF)
    c.command("USER tester")       # -> Reply(code=232, ...)
    c.pbsz(1048576); c.command("PROT P")
    data = c.retr("file")

On an IPv6 connection (GssFtpClient("::1", port)) the bindings carry GSS_C_AF_INET6 and
16-byte addresses, and transfers use EPSV instead of PASV.
"""

import base64
import binascii
import socket
import struct
import time

KRB5_MECH = "1.2.840.113554.1.2.2"
GSS_C_AF_INET = 2
GSS_C_AF_INET6 = 24
VERB_FOR_LEVEL = {"S": "MIC", "P": "ENC", "CONF": "CONF"}


class Reply:
    """A reply: its code, its plaintext lines and, per line, how it came (plain, 631...)."""

    def __init__(self):
        self.code = 0
        self.lines = []
        self.forms = []
        self.encrypted = []
        self.raw = []

    @property
    def text(self):
        return "\n".join(self.lines)

    def __repr__(self):
        return "Reply(%d, %r, %r)" % (self.code, self.lines, self.forms)


class FtpError(Exception):
    pass


class GssFtpClient:
    def __init__(self, host, port, timeout=10.0):
        self.host = host
        self.port = port
        self.timeout = timeout
        self.sock = None
        self.buf = b""
        self.ctx = None
        self.level = "C"        # command protection: C, S, P or CONF
        self.prot = "C"         # data protection
        self.pbsz_size = None
        self.greeting = None

    # ----- control connection ---------------------------------------------

    def connect(self):
        self.sock = socket.create_connection((self.host, self.port), timeout=self.timeout)
        self.greeting = self.read_reply()
        return self.greeting

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None

    def __enter__(self):
        self.connect()
        return self

    def __exit__(self, *exc):
        self.close()
        return False

    def _read_line(self):
        while b"\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise FtpError("control connection closed")
            self.buf += data
        line, _, self.buf = self.buf.partition(b"\n")
        return line.rstrip(b"\r").decode("utf-8", "surrogateescape")

    def _unseal_line(self, line):
        """The plaintext of a protected reply line and whether it was encrypted."""
        token = binascii.a2b_base64(line[4:].encode(), strict_mode=True)
        res = self.ctx.unwrap(token)
        text = res.message.decode("utf-8", "surrogateescape")
        return text.split("\n", 1)[0], res.encrypted

    def read_reply(self, protected=None):
        """Reads one reply. Protected lines (6xx) are unsealed when a context exists.

        `protected` False reads 6xx lines as plain text (before the context is complete).
        """
        if protected is None:
            protected = self.ctx is not None and self.ctx.complete
        reply = Reply()
        first_code = None
        while True:
            raw = self._read_line()
            reply.raw.append(raw)
            form = "plain"
            enc = False
            text = raw
            if protected and raw[:1] == "6" and len(raw) >= 4:
                form = raw[:3]
                text, enc = self._unseal_line(raw)
            reply.lines.append(text)
            reply.forms.append(form)
            reply.encrypted.append(enc)
            code = text[:3]
            if first_code is None:
                if len(text) >= 4 and text[3] == "-":
                    first_code = code
                    continue
                break
            if code == first_code and text[3:4] == " ":
                break
        reply.code = int(reply.lines[-1][:3]) if reply.lines[-1][:3].isdigit() else 0
        return reply

    def seal_command(self, text, level=None):
        """The protected command line ("MIC ...", "ENC ...", "CONF ...") for `text`."""
        level = level or self.level
        verb = VERB_FOR_LEVEL[level]
        token = self.ctx.wrap(text.encode() + b"\0", level != "S").message
        return "%s %s" % (verb, base64.b64encode(token).decode())

    def send_line(self, line):
        self.sock.sendall(line.encode("utf-8", "surrogateescape") + b"\r\n")

    def send(self, text, level=None):
        """Sends a command at the given (or the current) protection level, no reply read."""
        level = level or self.level
        if level == "C" or self.ctx is None:
            self.send_line(text)
        else:
            self.send_line(self.seal_command(text, level))

    def command(self, text, level=None):
        self.send(text, level)
        return self.read_reply()

    # ----- authentication --------------------------------------------------

    def channel_bindings(self, initiator=None, acceptor=None, family=None):
        """Channel bindings of this connection (or of the given addresses), in the form of
        the connection's address family unless `family` (AF_INET or AF_INET6) is given."""
        from gssapi.raw import ChannelBindings
        local = initiator or self.sock.getsockname()[0]
        peer = acceptor or self.sock.getpeername()[0]
        family = family or self.sock.family
        if family == socket.AF_INET6:
            return ChannelBindings(
                initiator_address_type=GSS_C_AF_INET6,
                initiator_address=socket.inet_pton(socket.AF_INET6, local),
                acceptor_address_type=GSS_C_AF_INET6,
                acceptor_address=socket.inet_pton(socket.AF_INET6, peer))
        return ChannelBindings(initiator_address_type=GSS_C_AF_INET,
                               initiator_address=socket.inet_aton(local),
                               acceptor_address_type=GSS_C_AF_INET,
                               acceptor_address=socket.inet_aton(peer))

    def auth(self, service="ftp", hostname="localhost", bindings="ipv4", flags=6,
             send_auth=True):
        """AUTH GSSAPI and the ADAT exchange; returns the last reply.

        bindings: "ipv4" (this connection's addresses, IPv6 form on an IPv6 connection),
        None (no bindings) or a ChannelBindings object. On success `self.ctx` is the complete context.
        """
        import gssapi
        if send_auth:
            reply = self.command("AUTH GSSAPI", level="C")
            if reply.code != 334:
                return reply
        cb = self.channel_bindings() if bindings == "ipv4" else bindings
        name = gssapi.Name("%s@%s" % (service, hostname), gssapi.NameType.hostbased_service)
        ctx = gssapi.SecurityContext(name=name, mech=gssapi.OID.from_int_seq(KRB5_MECH),
                                     usage="initiate", flags=flags, channel_bindings=cb)
        token = ctx.step()
        while True:
            self.send_line("ADAT " + base64.b64encode(token).decode())
            reply = self.read_reply(protected=False)
            if reply.code not in (235, 335):
                return reply
            text = reply.lines[-1]
            incoming = None
            if "ADAT=" in text:
                value = text.split("ADAT=", 1)[1].split(" ", 1)[0]
                incoming = base64.b64decode(value)
            if not ctx.complete:
                if incoming is None:
                    raise FtpError("no ADAT token while the context is incomplete")
                token = ctx.step(incoming)
            if reply.code == 235:
                if not ctx.complete:
                    raise FtpError("235 but the initiator context is incomplete")
                self.ctx = ctx
                return reply
            if not token:
                raise FtpError("335 but nothing more to send")

    # ----- data protection -------------------------------------------------

    def pbsz(self, size):
        reply = self.command("PBSZ %d" % size)
        if reply.code // 100 == 2:
            text = reply.lines[-1]
            if "PBSZ=" in text:
                value = int(text.split("PBSZ=", 1)[1].split()[0].rstrip("."))
                self.pbsz_size = min(value, size)
            else:
                self.pbsz_size = size
        return reply

    def set_prot(self, level):
        reply = self.command("PROT %s" % level)
        if reply.code // 100 == 2:
            self.prot = level
        return reply

    def block_limit(self):
        return self.ctx.get_wrap_size_limit(self.pbsz_size, self.prot == "P")

    def encode_blocks(self, data, limit=None, end_block=True):
        """The wire form of `data` at the current PROT level: length + token blocks."""
        if self.prot == "C":
            return data
        limit = limit or self.block_limit()
        out = bytearray()
        pieces = [data[i:i + limit] for i in range(0, len(data), limit)]
        if end_block:
            pieces.append(b"")
        for piece in pieces:
            token = self.ctx.wrap(piece, self.prot == "P").message
            out += struct.pack(">I", len(token)) + token
        return bytes(out)

    def decode_blocks(self, wire):
        """Plaintext and per-block facts of received protected data (until the end block)."""
        if self.prot == "C":
            return wire, {"blocks": 0, "end": "eof"}
        pos = 0
        plain = bytearray()
        blocks = 0
        max_token = 0
        while True:
            if len(wire) - pos < 4:
                return bytes(plain), {"blocks": blocks, "end": "eof", "max_token": max_token}
            length = struct.unpack(">I", wire[pos:pos + 4])[0]
            if self.pbsz_size is not None and length > self.pbsz_size:
                raise FtpError("block of %d bytes exceeds PBSZ=%d" % (length, self.pbsz_size))
            token = wire[pos + 4:pos + 4 + length]
            if len(token) < length:
                raise FtpError("short block")
            pos += 4 + length
            blocks += 1
            max_token = max(max_token, length)
            res = self.ctx.unwrap(token)
            if res.encrypted != (self.prot == "P"):
                raise FtpError("block protection does not match PROT %s" % self.prot)
            if not res.message:
                return bytes(plain), {"blocks": blocks, "end": "block",
                                      "max_token": max_token, "trailing": len(wire) - pos}
            plain += res.message

    # ----- transfers -------------------------------------------------------

    def _pasv(self):
        if self.sock.family == socket.AF_INET6:
            reply = self.command("EPSV")
            if reply.code != 229:
                raise FtpError("EPSV: %r" % reply)
            text = reply.lines[-1]
            inner = text[text.index("(") + 1:text.index(")")]
            port = int(inner.split(inner[0])[3])
            host = self.sock.getpeername()[0]
            return socket.create_connection((host, port), timeout=self.timeout)
        reply = self.command("PASV")
        if reply.code != 227:
            raise FtpError("PASV: %r" % reply)
        text = reply.lines[-1]
        numbers = text[text.index("(") + 1:text.index(")")].split(",")
        host = ".".join(numbers[:4])
        port = int(numbers[4]) * 256 + int(numbers[5])
        return socket.create_connection((host, port), timeout=self.timeout)

    @staticmethod
    def _recv_all(sock, timeout):
        deadline = time.monotonic() + timeout
        chunks = []
        while True:
            sock.settimeout(max(0.1, deadline - time.monotonic()))
            data = sock.recv(65536)
            if not data:
                return b"".join(chunks)
            chunks.append(data)

    def retr_raw(self, verb_line):
        """Runs a receiving transfer; returns (wire bytes, preliminary, final reply)."""
        data = self._pasv()
        try:
            first = self.command(verb_line)
            if first.code // 100 != 1:
                return None, first, None
            wire = self._recv_all(data, self.timeout)
        finally:
            data.close()
        return wire, first, self.read_reply()

    def retr(self, name, verb="RETR"):
        wire, first, final = self.retr_raw("%s %s" % (verb, name) if name else verb)
        if final is None or final.code != 226:
            raise FtpError("%s %s: %r %r" % (verb, name, first, final))
        plain, info = self.decode_blocks(wire)
        self.last_transfer = info
        return plain

    def stor_raw(self, verb_line, wire):
        """Runs a sending transfer with the given wire bytes; returns (first, final)."""
        data = self._pasv()
        try:
            first = self.command(verb_line)
            if first.code // 100 != 1:
                return first, None
            data.sendall(wire)
        finally:
            data.close()
        return first, self.read_reply()

    def stor(self, name, payload, verb="STOR"):
        first, final = self.stor_raw("%s %s" % (verb, name), self.encode_blocks(payload))
        if final is None or final.code != 226:
            raise FtpError("%s %s: %r %r" % (verb, name, first, final))
        return final
