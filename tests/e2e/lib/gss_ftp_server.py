#!/usr/bin/python3
"""An FTP server with the RFC 2228 GSSAPI security extension, for end-to-end tests.

It serves one directory on 127.0.0.1 (or ::1 with --host ::1) and speaks AUTH GSSAPI / ADAT as a GSS-API
acceptor (keys from the service keytab), protected commands MIC / ENC / CONF with the
protected replies 631 / 632 / 633, PBSZ, PROT C / S / P with sealed data blocks, and CCC,
besides the ordinary commands a client needs for logging in and moving files.

On an IPv6 control connection the channel bindings carry GSS_C_AF_INET6 and the 16-byte
addresses, and the data connection is set up with EPSV or EPRT (RFC 2428); PASV is
refused there. EPSV and EPRT work on IPv4 as well; PASV and PORT there are unchanged.

Run it as a program (it prints the port it listens on as the first line of stdout):

    /usr/bin/python3 gss_ftp_server.py --port 0 --root DIR --log FILE [fault switches]

or through the `GssFtpServer` class at the end of this file. Every command, reply,
authentication and transfer is written to the log as one JSON object per line; see
`GssFtpServer` for the fields. Fault switches (see `--help`) make the server misbehave in
the ways a client must cope with.
"""

import argparse
import base64
import binascii
import datetime
import fnmatch
import json
import os
import posixpath
import select
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

GSS_C_AF_INET = 2
GSS_C_AF_INET6 = 24
KRB5_MECH = "1.2.840.113554.1.2.2"

IAC, DONT, DO, WONT, WILL = 255, 254, 253, 252, 251

# Reply code for each protected command form.
REPLY_CODE_FOR = {"MIC": "631", "ENC": "632", "CONF": "633"}

MAX_CONTROL_LINE = 1 << 20
MAX_TRANSFER_WAIT = 30.0
CHUNK = 65536

# Commands that may be used before the login.
BEFORE_LOGIN = {"USER", "PASS", "ACCT", "AUTH", "ADAT", "PBSZ", "PROT", "CCC", "QUIT",
                "SYST", "FEAT", "HELP", "NOOP", "ABOR", "STAT"}


# ----------------------------------------------------------------------------------------
# Log


class EventLog:
    """Appends one JSON object per event to a file (or stderr); safe across threads."""

    def __init__(self, path):
        self._lock = threading.Lock()
        self._file = open(path, "a", buffering=1) if path else sys.stderr

    def write(self, **event):
        event["t"] = round(time.time(), 3)
        line = json.dumps(event, ensure_ascii=True)
        with self._lock:
            self._file.write(line + "\n")
            self._file.flush()


# ----------------------------------------------------------------------------------------
# Control connection input


class ControlReader:
    """Reads command lines from the control socket and removes Telnet sequences.

    The socket has SO_OOBINLINE set, so the urgent byte of a Telnet Synch arrives in the
    stream: IAC IP and IAC DM are dropped like every other IAC command, option requests
    lose their option byte as well, and IAC IAC stands for a data byte 255.
    """

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self._iac = 0
        self.eof = False

    def _feed(self, data):
        out = self.buf
        state = self._iac
        for b in data:
            if state == 0:
                if b == IAC:
                    state = 1
                else:
                    out.append(b)
            elif state == 1:
                if b in (WILL, WONT, DO, DONT):
                    state = 2
                else:
                    if b == IAC:
                        out.append(IAC)
                    state = 0
            else:
                state = 0
        self._iac = state
        if len(out) > MAX_CONTROL_LINE and b"\n" not in out:
            raise ConnectionError("control line too long")

    def _recv(self):
        data = self.sock.recv(CHUNK)
        if not data:
            self.eof = True
        else:
            self._feed(data)

    def has_line(self):
        return b"\n" in self.buf

    def poll(self):
        """Takes in whatever has arrived, without waiting."""
        while not self.eof:
            r, _, _ = select.select([self.sock], [], [], 0)
            if not r:
                return
            self._recv()

    def read_line(self, timeout):
        """The next line without its line end, or None at end of file or time-out."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buf:
            if self.eof:
                return None
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            r, _, _ = select.select([self.sock], [], [], remaining)
            if r:
                self._recv()
        pos = self.buf.index(b"\n")
        line = bytes(self.buf[:pos])
        del self.buf[:pos + 1]
        if line.endswith(b"\r"):
            line = line[:-1]
        return line


class Command:
    """One command as it arrived: its form, its plaintext and any protection problem."""

    def __init__(self, how, text, error=None, refused=False):
        self.how = how          # "plain", "MIC", "ENC" or "CONF"
        self.text = text        # plaintext command line (None when it could not be read)
        self.error = error      # why the protected form was rejected, or None
        self.refused = refused  # ENC refused by the fault switch
        verb, _, arg = (text or "").partition(" ")
        self.verb = verb.upper()
        self.arg = arg


def _strict_b64decode(text):
    return binascii.a2b_base64(text.encode("ascii"), strict_mode=True)


def _masked(text):
    if text[:5].upper() == "PASS ":
        return text[:5] + "****"
    return text


# ----------------------------------------------------------------------------------------
# Protected data stream


class DataAbort(Exception):
    """The transfer ends early; `reply` is what the client is told."""

    def __init__(self, reason, reply="426 Connection closed; transfer aborted."):
        super().__init__(reason)
        self.reason = reason
        self.reply = reply


class TransferStats:
    def __init__(self, level):
        self.level = level
        self.bytes = 0          # plaintext bytes on the data connection
        self.file_bytes = 0     # bytes read from or written to the file
        self.blocks = 0         # protected blocks, the end block included
        self.max_token = 0
        self.end = None         # "block" (empty sealed block), "eof" (close), None
        self.trailing = 0       # bytes that followed the end block

    def as_dict(self):
        return {"level": self.level, "bytes": self.bytes, "file_bytes": self.file_bytes,
                "blocks": self.blocks, "max_token": self.max_token, "end": self.end,
                "trailing": self.trailing}


def to_crlf(chunk, prev_cr):
    """Bare LF -> CR LF, for ASCII sending; `prev_cr` says the previous chunk ended in CR."""
    head = b""
    if prev_cr and chunk.startswith(b"\n"):
        head, chunk = b"\n", chunk[1:]
    parts = chunk.split(b"\r\n")
    return head + b"\r\n".join(p.replace(b"\n", b"\r\n") for p in parts)


class AsciiReceiver:
    """CR LF -> LF for ASCII receiving, with a CR held back across chunk boundaries."""

    def __init__(self):
        self.pending_cr = False

    def feed(self, chunk):
        if self.pending_cr:
            chunk = b"\r" + chunk
            self.pending_cr = False
        if chunk.endswith(b"\r"):
            chunk = chunk[:-1]
            self.pending_cr = True
        return chunk.replace(b"\r\n", b"\n")

    def finish(self):
        return b"\r" if self.pending_cr else b""


# ----------------------------------------------------------------------------------------
# Session


class Session:
    """One control connection."""

    def __init__(self, server, sock, number):
        self.server = server
        self.opt = server.opt
        self.log = server.log
        self.sock = sock
        self.num = number
        self.peer = sock.getpeername()
        self.local = sock.getsockname()
        self.reader = ControlReader(sock)
        self.queue = []
        # security state
        self.auth_started = False
        self.ctx = None
        self.principal = None
        self.cleared = False
        self.pbsz = None
        self.pbsz_asked = None
        self.prot = "C"
        # login and file state
        self.user = None
        self.logged_in = False
        self.cwd = "/"
        self.type = "A"
        self.rest = 0
        self.rename_from = None
        self.pasv_sock = None
        self.port_addr = None
        self.epsv_all = False

    # ----- helpers ---------------------------------------------------------

    @property
    def secure(self):
        return self.ctx is not None and self.ctx.complete

    def event(self, kind, **fields):
        self.log.write(conn=self.num, event=kind, **fields)

    @property
    def ipv6(self):
        return self.sock.family == socket.AF_INET6

    @staticmethod
    def show_address(addr):
        """host:port, with the host in brackets for IPv6."""
        host, port = addr[0], addr[1]
        return ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)

    def send_raw(self, data):
        self.sock.sendall(data)

    def reply(self, cmd, lines):
        """Sends a reply (a line or a list of lines) in the form the command asks for."""
        if isinstance(lines, str):
            lines = [lines]
        form = self.reply_form(cmd)
        if (form != "plain" and self.opt.unprotected_reply and cmd is not None
                and cmd.verb == self.opt.unprotected_reply.upper()):
            noise = "200 This reply is not protected."
            self.event("reply", how="plain", text=noise, injected=True)
            self.send_raw(noise.encode() + b"\r\n")
        out = bytearray()
        for i, line in enumerate(lines):
            if form == "plain":
                self.event("reply", how="plain", text=line)
                out += line.encode("utf-8", "surrogateescape") + b"\r\n"
                continue
            code = REPLY_CODE_FOR[form]
            if self.opt.reply_634 and cmd is not None and cmd.verb == self.opt.reply_634.upper():
                code = "634"
            if (self.opt.empty_protected_reply and cmd is not None
                    and cmd.verb == self.opt.empty_protected_reply.upper()):
                # The code alone, no token: the whole reply is this one line.
                self.event("reply", how=code, text="", empty=True)
                out = bytearray(code.encode() + b"\r\n")
                break
            if (self.opt.oversize_reply and cmd is not None
                    and cmd.verb == self.opt.oversize_reply.upper()):
                line += " " + "x" * 9000       # its base64 token passes 10,240 characters
            token = self.ctx.wrap(line.encode("utf-8", "surrogateescape"),
                                  form != "MIC").message
            sep = "-" if i < len(lines) - 1 else " "
            self.event("reply", how=code, text=line)
            text = base64.b64encode(token).decode()
            if self.fault_for(cmd, self.opt.bad_base64_reply):
                text = text[:8] + "*" + text[9:]
            out += ("%s%s%s\r\n" % (code, sep, text)).encode()
            if i == 0 and len(lines) > 1 and self.fault_for(cmd, self.opt.unprotected_inner_line):
                noise = "200 A plain line inside a protected reply."
                self.event("reply", how="plain", text=noise, injected=True)
                out += noise.encode() + b"\r\n"
        if self.opt.split_replies:
            # A few bytes per segment: the reader must join a line from many receives.
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            for at in range(0, len(out), 7):
                self.send_raw(bytes(out[at:at + 7]))
                time.sleep(0.002)
            return
        self.send_raw(bytes(out))

    @staticmethod
    def fault_for(cmd, verb):
        return bool(verb) and cmd is not None and cmd.verb == verb.upper()

    def reply_form(self, cmd):
        """plain, MIC, ENC or CONF: how the reply to `cmd` is protected."""
        if not self.secure:
            return "plain"
        if cmd is None:
            return "plain" if self.cleared else "MIC"
        if cmd.how in REPLY_CODE_FOR:
            return "MIC" if cmd.refused else cmd.how
        # A plain command: plain after CCC (and for AUTH and ADAT, which restart or
        # continue the exchange); otherwise it is refused under integrity protection.
        if self.cleared or cmd.verb in ("AUTH", "ADAT"):
            return "plain"
        return "MIC"

    # ----- command input ---------------------------------------------------

    def parse(self, raw):
        """Turns one received line into a Command, unsealing protected forms."""
        text = raw.decode("utf-8", "surrogateescape")
        verb, _, arg = text.partition(" ")
        uverb = verb.upper()
        if uverb not in REPLY_CODE_FOR:
            cmd = Command("plain", text)
            self.event("command", how="plain", text=_masked(text))
            return cmd
        if not self.secure:
            cmd = Command(uverb, None, error="no security context")
            self.event("command", how=uverb, text=None, error=cmd.error)
            return cmd
        try:
            token = _strict_b64decode(arg.strip())
        except (binascii.Error, ValueError, UnicodeEncodeError) as exc:
            cmd = Command(uverb, None, error="base64: %s" % exc)
            self.event("command", how=uverb, text=None, error=cmd.error)
            return cmd
        try:
            res = self.ctx.unwrap(token)
        except Exception as exc:  # any GSS failure is a failed security check
            cmd = Command(uverb, None, error="unwrap: %s" % exc)
            self.event("command", how=uverb, text=None, error=cmd.error)
            return cmd
        message = res.message
        if message.endswith(b"\0"):
            message, terminator = message[:-1], "NUL"
        elif message.endswith(b"\r\n"):
            message, terminator = message[:-2], "CRLF"
        else:
            terminator = "none"
        plain = message.decode("utf-8", "surrogateescape")
        error = None
        if uverb == "MIC" and res.encrypted:
            error = "MIC token carries confidentiality"
        elif uverb in ("ENC", "CONF") and not res.encrypted:
            error = "%s token without confidentiality" % uverb
        refused = uverb == "ENC" and self.opt.enc_533
        cmd = Command(uverb, plain, error=error, refused=refused)
        fields = {"how": uverb, "text": _masked(plain), "terminator": terminator,
                  "encrypted": bool(res.encrypted)}
        if error:
            fields["error"] = error
        if refused:
            fields["refused"] = True
        self.event("command", **fields)
        return cmd

    def next_command(self, timeout):
        if self.queue:
            return self.queue.pop(0)
        raw = self.reader.read_line(timeout)
        if raw is None:
            return None
        return self.parse(raw)

    def take_waiting_commands(self):
        """Reads commands that arrived during a transfer; returns the ABOR among them."""
        self.reader.poll()
        abort = None
        while self.reader.has_line():
            raw = self.reader.read_line(0)
            cmd = self.parse(raw)
            if cmd.verb == "ABOR" and cmd.error is None and abort is None:
                abort = cmd
            else:
                self.queue.append(cmd)
        return abort

    # ----- main loop -------------------------------------------------------

    def run(self):
        self.event("connect", peer=self.show_address(self.peer))
        try:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_OOBINLINE, 1)
            self.reply(None, "220 GSS-API test FTP server ready.")
            while True:
                cmd = self.next_command(self.opt.idle_timeout)
                if cmd is None:
                    break
                if not self.execute(cmd):
                    break
        except (ConnectionError, OSError) as exc:
            self.event("error", text=str(exc))
        finally:
            self.close_pasv()
            try:
                self.sock.close()
            except OSError:
                pass
            self.event("close")

    def execute(self, cmd):
        """Carries out one command; returns False when the session ends."""
        if cmd.how in REPLY_CODE_FOR:
            if cmd.text is None and not self.secure:
                self.reply(cmd, "503 Security data exchange not complete.")
                return True
            if cmd.text is None:
                self.reply(cmd, "535 Failed security check.")
                return True
            if cmd.error:
                self.reply(cmd, "535 Failed security check: %s." % cmd.error)
                return True
            if cmd.refused:
                self.reply(cmd, "533 ENC commands not supported; use MIC.")
                return True
        elif self.secure and not self.cleared and cmd.verb not in ("AUTH", "ADAT"):
            self.reply(cmd, "533 Command protection level denied for paranoid reasons.")
            return True
        if not cmd.verb:
            self.reply(cmd, "500 Empty command.")
            return True
        handler = getattr(self, "cmd_" + cmd.verb, None)
        if handler is None or not cmd.verb.isalpha():
            self.reply(cmd, "500 '%s': command not understood." % cmd.verb)
            return True
        if not self.logged_in and cmd.verb not in BEFORE_LOGIN:
            self.reply(cmd, "530 Please login with USER and PASS.")
            return True
        try:
            return handler(cmd) is not False
        except (ConnectionError, OSError):
            raise
        except Exception:
            # A fault of this server: record it where the tests look, keep the session.
            import traceback
            text = traceback.format_exc()
            self.event("error", text=text)
            sys.stderr.write(text)
            self.reply(cmd, "451 Internal error of the test server.")
            return True

    # ----- security commands -----------------------------------------------

    def reset_security(self):
        self.auth_started = False
        self.ctx = None
        self.principal = None
        self.cleared = False
        self.pbsz = None
        self.pbsz_asked = None
        self.prot = "C"

    def cmd_AUTH(self, cmd):
        mech = cmd.arg.strip().upper()
        if self.opt.refuse_auth:
            self.reply(cmd, "534 Authentication refused by policy.")
            return
        if mech != "GSSAPI":
            self.reply(cmd, "504 AUTH %s not supported." % mech)
            return
        old_form = self.reply_form(cmd)
        was = self.ctx
        self.reset_security()
        self.auth_started = True
        if old_form != "plain" and was is not None:
            # A protected AUTH gets its answer under the old context.
            self.ctx = was
            self.reply(cmd, "334 Using authentication type GSSAPI; ADAT must follow.")
            self.ctx = None
        else:
            self.reply(cmd, "334 Using authentication type GSSAPI; ADAT must follow.")

    def channel_bindings(self):
        from gssapi.raw import ChannelBindings
        if self.ipv6:
            return ChannelBindings(
                initiator_address_type=GSS_C_AF_INET6,
                initiator_address=socket.inet_pton(socket.AF_INET6, self.peer[0]),
                acceptor_address_type=GSS_C_AF_INET6,
                acceptor_address=socket.inet_pton(socket.AF_INET6, self.local[0]))
        return ChannelBindings(
            initiator_address_type=GSS_C_AF_INET,
            initiator_address=socket.inet_aton(self.peer[0]),
            acceptor_address_type=GSS_C_AF_INET,
            acceptor_address=socket.inet_aton(self.local[0]))

    def cmd_ADAT(self, cmd):
        import gssapi
        if self.secure:
            self.reply(cmd, "503 Security data exchange already complete.")
            return
        if not self.auth_started:
            self.reply(cmd, "503 ADAT must follow AUTH.")
            return
        try:
            token = _strict_b64decode(cmd.arg.strip())
        except (binascii.Error, ValueError, UnicodeEncodeError) as exc:
            self.event("auth", result="fail", reason="base64: %s" % exc)
            self.reply(cmd, "501 Couldn't decode ADAT (%s)." % exc)
            return
        bindings = None if self.opt.channel_bindings == "off" else self.channel_bindings()
        if self.ctx is None:
            self.ctx = gssapi.SecurityContext(creds=self.server.creds, usage="accept",
                                              channel_bindings=bindings)
        try:
            out = self.ctx.step(token)
            # A failure that produced an error token is raised on the next access.
            complete = self.ctx.complete
        except Exception as exc:
            self.ctx = None
            reason = "%s: %s" % (type(exc).__name__, exc)
            self.event("auth", result="fail", reason=reason)
            self.reply(cmd, "535 GSSAPI security data exchange failed.")
            return
        if not complete:
            self.reply(cmd, "335 ADAT=%s" % base64.b64encode(out or b"").decode())
            return
        bound = gssapi.RequirementFlag.channel_bound in self.ctx.actual_flags
        if self.opt.channel_bindings == "require" and not bound:
            self.ctx = None
            self.event("auth", result="fail", reason="no channel bindings")
            self.reply(cmd, "535 Channel bindings required.")
            return
        self.principal = str(self.ctx.initiator_name)
        flags = sorted(f.name for f in self.ctx.actual_flags)
        self.event("auth", result="ok", principal=self.principal,
                   target=str(self.ctx.target_name) if self.ctx.target_name else None,
                   channel_bound=bound, flags=flags)
        out = out or b""
        if self.opt.corrupt_adat and out:
            mid = len(out) // 2
            out = out[:mid] + bytes([out[mid] ^ 0xFF]) + out[mid + 1:]
        # The reply is plain (see reply_form): the client has not yet completed its side.
        if self.opt.oversize_adat:
            out = out + os.urandom(8000)         # its base64 form passes 10,240 characters
        if self.opt.adat_no_token or not out:
            self.reply(cmd, "235 Security data exchange complete.")
        else:
            self.reply(cmd, "235 ADAT=%s" % base64.b64encode(out).decode())

    def cmd_PBSZ(self, cmd):
        if not self.secure:
            self.reply(cmd, "503 PBSZ must follow the security data exchange.")
            return
        arg = cmd.arg.strip()
        if not arg.isdigit() or int(arg) > 0xFFFFFFFF:
            self.reply(cmd, "501 Bad PBSZ value.")
            return
        if self.opt.refuse_pbsz:
            self.reply(cmd, "534 PBSZ refused by policy.")
            return
        asked = int(arg)
        self.pbsz_asked = asked
        answer = self.opt.pbsz_reply
        if answer is None:
            size = min(asked, self.opt.pbsz_max)
            text = "200 PBSZ=%d" % size
        elif answer == "none":
            size = asked
            text = "200 PBSZ command successful."
        else:
            size = min(asked, int(answer))
            text = "200 PBSZ=%d" % int(answer)
        self.pbsz = size
        self.event("pbsz", asked=asked, size=size)
        self.reply(cmd, text)

    def cmd_PROT(self, cmd):
        level = cmd.arg.strip().upper()
        if not self.secure:
            self.reply(cmd, "503 PROT must follow the security data exchange.")
            return
        if self.pbsz is None:
            self.reply(cmd, "503 PBSZ must precede PROT.")
            return
        if level not in ("C", "S", "P", "E"):
            self.reply(cmd, "504 Unknown protection level.")
            return
        if self.opt.refuse_prot or level == "E":
            self.reply(cmd, "536 Requested PROT level not supported by mechanism.")
            return
        self.prot = level
        self.event("prot", level=level)
        self.reply(cmd, "200 Protection level set to %s." % level)

    def cmd_CCC(self, cmd):
        if not self.secure:
            self.reply(cmd, "533 CCC needs a protected command channel.")
            return
        if self.opt.refuse_ccc:
            self.reply(cmd, "534 CCC refused by policy.")
            return
        self.reply(cmd, "200 CCC command successful.")
        self.cleared = True
        self.event("ccc")

    # ----- login -----------------------------------------------------------

    def may_log_in(self, name):
        if not self.secure or not self.principal:
            return False
        for mapping in self.opt.authorize:
            user, _, princ = mapping.partition("=")
            if user == name and princ == self.principal:
                return True
        primary = self.principal.split("@", 1)[0]
        return "/" not in primary and primary == name and not self.opt.no_default_authorize

    def cmd_USER(self, cmd):
        name = cmd.arg.strip()
        if not name:
            self.reply(cmd, "501 USER needs a name.")
            return
        self.user = name
        self.logged_in = False
        if self.may_log_in(name):
            self.logged_in = True
            self.event("login", user=name, by="gssapi", principal=self.principal)
            self.reply(cmd, "232 User %s logged in, authorized by security data exchange."
                       % name)
        else:
            self.reply(cmd, "331 Password required for %s." % name)

    def cmd_PASS(self, cmd):
        if self.logged_in:
            if self.opt.refuse_pass_after_login:
                self.reply(cmd, "503 Already logged in.")
            else:
                self.reply(cmd, "230 User %s logged in." % self.user)
            return
        if self.user is None:
            self.reply(cmd, "503 Login with USER first.")
            return
        if self.opt.password is not None and cmd.arg != self.opt.password:
            self.user = None
            self.reply(cmd, "530 Login incorrect.")
            return
        self.logged_in = True
        self.event("login", user=self.user, by="password")
        self.reply(cmd, "230 User %s logged in." % self.user)

    def cmd_ACCT(self, cmd):
        self.reply(cmd, "202 ACCT not needed.")

    def cmd_QUIT(self, cmd):
        self.reply(cmd, "221 Goodbye.")
        return False

    def cmd_NOOP(self, cmd):
        self.reply(cmd, "200 NOOP command successful.")

    def cmd_SYST(self, cmd):
        self.reply(cmd, "215 UNIX Type: L8")

    def cmd_FEAT(self, cmd):
        self.reply(cmd, ["211-Features:", " AUTH GSSAPI", " PBSZ", " PROT", " CCC",
                         " SIZE", " MDTM", " REST STREAM", "211 End"])

    def cmd_HELP(self, cmd):
        names = sorted(n[4:] for n in dir(self) if n.startswith("cmd_"))
        lines = ["214-The following commands are recognized:"]
        for i in range(0, len(names), 8):
            lines.append(" " + " ".join("%-5s" % n for n in names[i:i + 8]))
        if self.opt.odd_inner_lines:
            # Inner lines that look like other replies' lines, or like none.
            lines += ["", "2", "21", "200 Not the end.", "214-Not the end either.",
                      "  214 Indented.", "631 Looks protected.", "\t", "x" * 300]
        lines.append("214 Help OK.")
        self.reply(cmd, lines)

    def cmd_STAT(self, cmd):
        arg = self.path_arg(cmd.arg)
        if not arg:
            lines = ["211-GSS-API test FTP server status:",
                     "     Connected to %s" % self.peer[0],
                     "     Logged in as %s" % (self.user if self.logged_in else "nobody"),
                     "     Security: %s, data protection %s" % (
                         ("GSSAPI" if self.secure else "none"), self.prot),
                     "     TYPE: %s" % ("ASCII" if self.type == "A" else "BINARY"),
                     "211 End of status"]
            self.reply(cmd, lines)
            return
        if not self.logged_in:
            self.reply(cmd, "530 Please login with USER and PASS.")
            return
        try:
            entries = self.listing(arg, long_form=True)
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (arg, exc.strerror))
            return
        self.reply(cmd, ["213-Status of %s:" % arg] + [" " + e for e in entries]
                   + ["213 End of status"])

    # ----- files and directories -------------------------------------------

    def virtual(self, arg):
        return posixpath.normpath(posixpath.join(self.cwd, arg or "."))

    def real(self, vpath):
        """The file system path of a virtual path; never outside the root."""
        root = self.server.root
        real = os.path.realpath(os.path.join(root, vpath.lstrip("/")))
        if real != root and not real.startswith(root + os.sep):
            raise PermissionError(13, "Permission denied")
        return real

    @staticmethod
    def path_arg(arg):
        """The path argument without ls-style options such as -l or -a."""
        words = arg.split(" ")
        while words and words[0].startswith("-"):
            words.pop(0)
        return " ".join(words).strip()

    def cmd_PWD(self, cmd):
        self.reply(cmd, '257 "%s" is the current directory.' % self.cwd)

    cmd_XPWD = cmd_PWD

    def cmd_CWD(self, cmd):
        vpath = self.virtual(cmd.arg)
        try:
            ok = os.path.isdir(self.real(vpath))
        except OSError:
            ok = False
        if not ok:
            self.reply(cmd, "550 %s: No such directory." % cmd.arg)
            return
        self.cwd = vpath
        self.reply(cmd, "250 CWD command successful.")

    def cmd_CDUP(self, cmd):
        cmd.arg = ".."
        self.cmd_CWD(cmd)

    def cmd_SITE(self, cmd):
        words = cmd.arg.split()
        what = words[0].upper() if words else ""
        if what == "CHMOD" and len(words) == 3:
            try:
                os.chmod(self.real(self.virtual(words[2])), int(words[1], 8))
            except (OSError, ValueError) as exc:
                self.reply(cmd, "550 %s: %s." % (words[2], getattr(exc, "strerror", exc)))
                return
            self.reply(cmd, "200 SITE CHMOD command successful.")
        elif what == "UMASK" and len(words) == 2:
            self.reply(cmd, "200 UMASK set to %s." % words[1])
        elif what == "IDLE" and len(words) == 2 and words[1].isdigit():
            self.reply(cmd, "200 Maximum idle time set to %s seconds." % words[1])
        elif what == "HELP":
            self.reply(cmd, ["214-The following SITE commands are recognized:",
                             " CHMOD UMASK IDLE HELP", "214 Help OK."])
        else:
            self.reply(cmd, "500 'SITE %s': command not understood." % what)

    def cmd_MKD(self, cmd):
        vpath = self.virtual(cmd.arg)
        try:
            os.mkdir(self.real(vpath))
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (cmd.arg, exc.strerror))
            return
        self.reply(cmd, '257 "%s" directory created.' % vpath)

    def cmd_RMD(self, cmd):
        try:
            os.rmdir(self.real(self.virtual(cmd.arg)))
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (cmd.arg, exc.strerror))
            return
        self.reply(cmd, "250 RMD command successful.")

    def cmd_DELE(self, cmd):
        try:
            real = self.real(self.virtual(cmd.arg))
            if os.path.isdir(real):
                raise IsADirectoryError(21, "Is a directory")
            os.unlink(real)
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (cmd.arg, exc.strerror))
            return
        self.reply(cmd, "250 DELE command successful.")

    def cmd_RNFR(self, cmd):
        try:
            real = self.real(self.virtual(cmd.arg))
            exists = os.path.lexists(real)
        except OSError:
            exists = False
        if not exists:
            self.reply(cmd, "550 %s: No such file or directory." % cmd.arg)
            return
        self.rename_from = real
        self.reply(cmd, "350 File exists, ready for destination name.")

    def cmd_RNTO(self, cmd):
        if self.rename_from is None:
            self.reply(cmd, "503 Bad sequence of commands.")
            return
        source, self.rename_from = self.rename_from, None
        try:
            os.rename(source, self.real(self.virtual(cmd.arg)))
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (cmd.arg, exc.strerror))
            return
        self.reply(cmd, "250 RNTO command successful.")

    def cmd_SIZE(self, cmd):
        try:
            st = os.stat(self.real(self.virtual(cmd.arg)))
        except OSError:
            st = None
        if st is None or not stat.S_ISREG(st.st_mode):
            self.reply(cmd, "550 %s: not a plain file." % cmd.arg)
            return
        self.reply(cmd, "213 %d" % st.st_size)

    def cmd_MDTM(self, cmd):
        try:
            st = os.stat(self.real(self.virtual(cmd.arg)))
        except OSError:
            st = None
        if st is None or not stat.S_ISREG(st.st_mode):
            self.reply(cmd, "550 %s: not a plain file." % cmd.arg)
            return
        when = datetime.datetime.fromtimestamp(st.st_mtime, datetime.timezone.utc)
        self.reply(cmd, "213 %s" % when.strftime("%Y%m%d%H%M%S"))

    def cmd_TYPE(self, cmd):
        words = cmd.arg.upper().split()
        if words[:1] == ["A"] and words[1:] in ([], ["N"]):
            self.type = "A"
        elif words == ["I"] or words == ["L", "8"]:
            self.type = "I"
        else:
            self.reply(cmd, "504 TYPE %s not supported." % cmd.arg)
            return
        self.reply(cmd, "200 Type set to %s." % self.type)

    def cmd_MODE(self, cmd):
        if cmd.arg.strip().upper() == "S":
            self.reply(cmd, "200 MODE S ok.")
        else:
            self.reply(cmd, "504 Only MODE S is supported.")

    def cmd_STRU(self, cmd):
        if cmd.arg.strip().upper() == "F":
            self.reply(cmd, "200 STRU F ok.")
        else:
            self.reply(cmd, "504 Only STRU F is supported.")

    def cmd_REST(self, cmd):
        arg = cmd.arg.strip()
        if not arg.isdigit():
            self.reply(cmd, "501 REST needs a byte offset.")
            return
        self.rest = int(arg)
        self.reply(cmd, "350 Restarting at %d. Send STORE or RETRIEVE to initiate transfer."
                   % self.rest)

    # ----- data connection set-up ------------------------------------------

    def close_pasv(self):
        if self.pasv_sock is not None:
            try:
                self.pasv_sock.close()
            except OSError:
                pass
            self.pasv_sock = None

    def listen_passive(self):
        """A new passive listener on the control connection's local address; its port."""
        self.close_pasv()
        self.port_addr = None
        lsock = socket.socket(self.sock.family, socket.SOCK_STREAM)
        lsock.bind((self.local[0], 0))
        lsock.listen(1)
        self.pasv_sock = lsock
        return lsock.getsockname()[1]

    def cmd_PASV(self, cmd):
        if self.epsv_all:
            self.reply(cmd, "503 PASV not allowed after EPSV ALL.")
            return
        if self.ipv6:
            # A 227 reply can only name an IPv4 address.
            self.reply(cmd, "522 PASV is not available on IPv6; use EPSV.")
            return
        port = self.listen_passive()
        numbers = self.local[0].split(".") + [str(port >> 8), str(port & 255)]
        self.reply(cmd, "227 Entering Passive Mode (%s)." % ",".join(numbers))

    def own_protocol(self):
        return "2" if self.ipv6 else "1"

    def cmd_EPSV(self, cmd):
        arg = cmd.arg.strip()
        if arg.upper() == "ALL":
            self.epsv_all = True
            self.reply(cmd, "200 EPSV ALL accepted.")
            return
        if arg and arg != self.own_protocol():
            self.reply(cmd, "522 Network protocol not supported, use (%s)."
                       % self.own_protocol())
            return
        port = self.listen_passive()
        self.reply(cmd, "229 Entering Extended Passive Mode (|||%d|)" % port)

    @staticmethod
    def parse_eprt(arg):
        """(protocol, host, port) of an EPRT argument, or None when it is malformed."""
        if len(arg) < 2 or not 33 <= ord(arg[0]) <= 126 or arg[-1] != arg[0]:
            return None
        fields = arg[1:-1].split(arg[0])
        if len(fields) != 3 or not fields[2].isdigit() or not fields[0].isdigit():
            return None
        return fields[0], fields[1], int(fields[2])

    def cmd_EPRT(self, cmd):
        if self.epsv_all:
            self.reply(cmd, "503 EPRT not allowed after EPSV ALL.")
            return
        parsed = self.parse_eprt(cmd.arg.strip())
        if parsed is None:
            self.reply(cmd, "501 Bad EPRT argument.")
            return
        proto, host, port = parsed
        family = {"1": socket.AF_INET, "2": socket.AF_INET6}.get(proto)
        if family is None:
            self.reply(cmd, "522 Network protocol not supported, use (%s)."
                       % self.own_protocol())
            return
        try:
            packed = socket.inet_pton(family, host)
        except (OSError, ValueError):
            self.reply(cmd, "501 Bad EPRT address.")
            return
        if not 1 <= port <= 65535:
            self.reply(cmd, "501 Bad EPRT port.")
            return
        peer = socket.inet_pton(self.sock.family, self.peer[0])
        same_peer = family == self.sock.family and packed == peer
        # Only the client's own address, and no privileged port: no bouncing elsewhere.
        if (not same_peer and not self.opt.port_promiscuous) or port < 1024:
            self.reply(cmd, "500 Illegal EPRT command.")
            return
        self.close_pasv()
        self.port_addr = (socket.inet_ntop(family, packed), port)
        self.reply(cmd, "200 EPRT command successful.")

    def cmd_PORT(self, cmd):
        if self.epsv_all:
            self.reply(cmd, "503 PORT not allowed after EPSV ALL.")
            return
        parts = cmd.arg.strip().split(",")
        try:
            numbers = [int(p) for p in parts]
        except ValueError:
            numbers = []
        if len(numbers) != 6 or any(n < 0 or n > 255 for n in numbers):
            self.reply(cmd, "501 Bad PORT argument.")
            return
        host = ".".join(str(n) for n in numbers[:4])
        port = numbers[4] * 256 + numbers[5]
        # Only the client's own address, and no privileged port: no bouncing elsewhere.
        if (host != self.peer[0] and not self.opt.port_promiscuous) or port < 1024:
            self.reply(cmd, "500 Illegal PORT command.")
            return
        self.close_pasv()
        self.port_addr = (host, port)
        self.reply(cmd, "200 PORT command successful.")

    def open_data(self):
        """The data connection of the coming transfer; raises DataAbort."""
        try:
            if self.pasv_sock is not None:
                lsock = self.pasv_sock
                lsock.settimeout(MAX_TRANSFER_WAIT)
                try:
                    conn, _ = lsock.accept()
                finally:
                    self.close_pasv()
            elif self.port_addr is not None:
                addr, self.port_addr = self.port_addr, None
                conn = socket.create_connection(addr, timeout=MAX_TRANSFER_WAIT)
            else:
                raise DataAbort("no PASV or PORT", "425 Use PORT or PASV first.")
        except OSError as exc:
            raise DataAbort("data connection: %s" % exc, "425 Can't open data connection.")
        conn.settimeout(None)
        return conn

    def data_ready_or_abort(self, dsock, want_write):
        """Waits until the data socket can be used; returns an ABOR command if one came."""
        deadline = time.monotonic() + MAX_TRANSFER_WAIT
        while True:
            abort = self.take_waiting_commands()
            if abort is not None:
                return abort
            if self.reader.eof:
                raise DataAbort("control connection closed")
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DataAbort("data connection stalled")
            r, w, _ = select.select([self.sock] + ([] if want_write else [dsock]),
                                    [dsock] if want_write else [], [], remaining)
            if (want_write and w) or (not want_write and dsock in r):
                return None

    # ----- protected data stream -------------------------------------------

    def block_limit(self, level):
        """The largest plaintext of one outgoing block at this level."""
        if self.opt.oversize_data_blocks:
            return self.pbsz + 1024
        limit = self.ctx.get_wrap_size_limit(self.pbsz, level == "P")
        if limit <= 0:
            raise DataAbort("PBSZ=%d leaves no room for data" % self.pbsz)
        return limit

    def send_stream(self, dsock, chunks, stats):
        """Sends the data (an iterable of byte strings), sealed at PROT S or P."""
        level = stats.level
        if level == "C":
            for chunk in chunks:
                abort = self._send_all(dsock, chunk)
                if abort is not None:
                    return abort
                stats.bytes += len(chunk)
            stats.end = "eof"
            return None
        limit = self.block_limit(level)
        pending = bytearray()

        def send_block(plain):
            token = self.ctx.wrap(bytes(plain), level == "P").message
            if self.opt.oversize_data_blocks and len(token) <= self.pbsz:
                # Too little data for a real oversized token: announce one anyway (with
                # filler), which a receiver must refuse on the length alone.
                token += b"\0" * (self.pbsz + 1 - len(token))
            stats.blocks += 1
            stats.max_token = max(stats.max_token, len(token))
            stats.bytes += len(plain)
            return self._send_all(dsock, struct.pack(">I", len(token)) + token)

        fault = self.opt.data_fault
        if self.opt.data_fault_file and posixpath.basename(stats.path) != self.opt.data_fault_file:
            fault = None

        def send_faulty_block(plain):
            """The second block of the data, spoilt as --data-fault says; None: not spoilt."""
            token = self.ctx.wrap(bytes(plain), level == "P").message
            head = struct.pack(">I", len(token))
            stats.blocks += 1
            if fault == "truncated":
                self._send_all(dsock, head + token[:len(token) // 2])
                raise DataAbort("fault: truncated block")
            if fault == "stall":
                # Half a block, then silence until the client gives up or aborts. An ABOR may
                # already come while the half block is being sent.
                abort = self._send_all(dsock, head + token[:len(token) // 2])
                if abort is None:
                    abort = self._recv_some(dsock, 1)
                if isinstance(abort, Command):
                    return abort
                raise DataAbort("fault: stalled block")
            if fault == "no-end":
                raise DataAbort("fault: closed before the end block")
            wire = {"zero-length": struct.pack(">I", 0),
                    "huge-length": struct.pack(">I", 0x80000001),
                    "max-length": struct.pack(">I", 0xFFFFFFFF),
                    "bad-token": head + token[:-1] + bytes([token[-1] ^ 0x55]),
                    "replayed": head + token + head + token,
                    "crafted": struct.pack(">I", len(self.opt.crafted_token)) +
                               self.opt.crafted_token}[fault]
            if fault.endswith("-length"):
                wire += token      # whatever follows, the length alone must be refused
            return self._send_all(dsock, wire)

        sent = 0
        for chunk in chunks:
            pending += chunk
            while len(pending) >= limit:
                if fault and fault != "trailing" and sent == 1:
                    abort = send_faulty_block(pending[:limit])
                else:
                    abort = send_block(pending[:limit])
                sent += 1
                del pending[:limit]
                if abort is not None:
                    return abort
        if pending:
            if fault and fault != "trailing" and sent == 1:
                abort = send_faulty_block(pending)
            else:
                abort = send_block(pending)
            sent += 1
            if abort is not None:
                return abort
        if fault and fault != "trailing" and sent <= 1:
            # Too little data for a second block: the end block itself is spoilt.
            abort = send_faulty_block(b"")
            if abort is not None:
                return abort
            stats.end = "fault"
            return None
        abort = send_block(b"")
        stats.end = "block"
        if abort is None and fault == "trailing":
            # Bytes after the end block: a receiver must stop at the end block (and may
            # have closed the connection already).
            try:
                self._send_all(dsock, struct.pack(">I", 8) + b"trailing")
            except (DataAbort, OSError):
                pass
        return abort

    def _send_all(self, dsock, data):
        view = memoryview(data)
        while view:
            abort = self.data_ready_or_abort(dsock, want_write=True)
            if abort is not None:
                return abort
            try:
                sent = dsock.send(view[:CHUNK])
            except OSError as exc:
                raise DataAbort("data send: %s" % exc)
            view = view[sent:]
        return None

    def _recv_some(self, dsock, want):
        """Up to `want` bytes; b"" at end of file; or an ABOR command."""
        abort = self.data_ready_or_abort(dsock, want_write=False)
        if abort is not None:
            return abort
        try:
            return dsock.recv(want)
        except OSError as exc:
            raise DataAbort("data receive: %s" % exc)

    def _recv_exact(self, dsock, count):
        """Exactly `count` bytes, or fewer at end of file, or an ABOR command."""
        buf = bytearray()
        while len(buf) < count:
            got = self._recv_some(dsock, min(CHUNK, count - len(buf)))
            if isinstance(got, Command):
                return got
            if not got:
                break
            buf += got
        return bytes(buf)

    def recv_stream(self, dsock, consume, stats):
        """Receives the data into `consume(bytes)`, unsealing at PROT S or P."""
        level = stats.level
        if level == "C":
            while True:
                got = self._recv_some(dsock, CHUNK)
                if isinstance(got, Command):
                    return got
                if not got:
                    stats.end = "eof"
                    return None
                stats.bytes += len(got)
                consume(got)
        while True:
            head = self._recv_exact(dsock, 4)
            if isinstance(head, Command):
                return head
            if len(head) < 4:
                stats.end = "eof"
                raise DataAbort("connection closed before the end block (%d of 4 length "
                                "bytes)" % len(head),
                                "426 Data connection closed before the end of the "
                                "protected data.")
            length = struct.unpack(">I", head)[0]
            if length > self.pbsz:
                raise DataAbort("block of %d bytes exceeds PBSZ=%d" % (length, self.pbsz),
                                "535 Protected block of %d bytes exceeds PBSZ=%d."
                                % (length, self.pbsz))
            token = self._recv_exact(dsock, length)
            if isinstance(token, Command):
                return token
            if len(token) < length:
                raise DataAbort("connection closed inside a block (%d of %d bytes)"
                                % (len(token), length),
                                "426 Data connection closed inside a protected block.")
            stats.blocks += 1
            stats.max_token = max(stats.max_token, length)
            try:
                res = self.ctx.unwrap(token)
            except Exception as exc:
                raise DataAbort("unwrap: %s" % exc, "535 Failed to unseal a data block.")
            if res.encrypted != (level == "P"):
                raise DataAbort("block at PROT %s %s confidentiality" % (
                    level, "with" if res.encrypted else "without"),
                    "535 Data block protection does not match PROT %s." % level)
            if not res.message:
                stats.end = "block"
                stats.trailing = self._trailing_bytes(dsock)
                return None
            stats.bytes += len(res.message)
            consume(res.message)

    @staticmethod
    def _trailing_bytes(dsock):
        """Counts bytes that have already arrived after the end block (without waiting)."""
        count = 0
        try:
            while True:
                r, _, _ = select.select([dsock], [], [], 0)
                if not r:
                    return count
                got = dsock.recv(CHUNK)
                if not got:
                    return count
                count += len(got)
        except OSError:
            return count

    # ----- transfers -------------------------------------------------------

    def transfer(self, cmd, direction, opening, body, path, file_bytes=lambda: 0):
        """Runs one transfer: preliminary reply, data connection, data, final reply.

        `body(dsock, stats)` moves the data and returns an ABOR command or None.
        """
        level = self.prot
        if level in ("S", "P") and not self.pbsz:
            self.reply(cmd, "534 PBSZ=0 leaves no room for protected data.")
            return
        stats = TransferStats(level)
        stats.path = path
        record = {"verb": cmd.verb, "path": path, "type": self.type,
                  "direction": direction, "rest": self.rest}
        self.rest = 0
        dsock = None
        abort = None
        try:
            if self.pasv_sock is None and self.port_addr is None:
                raise DataAbort("no PASV or PORT", "425 Use PORT or PASV first.")
            self.reply(cmd, opening)
            dsock = self.open_data()
            abort = body(dsock, stats)
            if abort is None and direction == "send":
                try:
                    dsock.shutdown(socket.SHUT_WR)
                except OSError:
                    # The receiver closed first, with bytes after the end block unread (the
                    # trailing fault): its reset is no fault of the transfer.
                    pass
        except DataAbort as exc:
            stats.file_bytes = file_bytes()
            self.event("transfer", status="error", error=exc.reason, **record,
                       **stats.as_dict())
            if dsock is not None:
                dsock.close()
            self.reply(cmd, exc.reply)
            return
        finally:
            self.close_pasv()
        stats.file_bytes = file_bytes()
        dsock.close()
        if abort is not None:
            self.event("transfer", status="aborted", **record, **stats.as_dict())
            self.reply(cmd, "426 Transfer aborted. Data connection closed.")
            self.reply(abort, "226 Abort successful.")
            return
        self.event("transfer", status="ok", **record, **stats.as_dict())
        self.reply(cmd, "226 Transfer complete.")

    def cmd_ABOR(self, cmd):
        self.reply(cmd, "226 ABOR command successful; no transfer in progress.")

    def cmd_RETR(self, cmd):
        vpath = self.virtual(cmd.arg)
        try:
            real = self.real(vpath)
            f = open(real, "rb")
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (cmd.arg, exc.strerror or exc))
            return
        with f:
            if not stat.S_ISREG(os.fstat(f.fileno()).st_mode):
                self.reply(cmd, "550 %s: not a plain file." % cmd.arg)
                return
            size = os.fstat(f.fileno()).st_size
            f.seek(min(self.rest, size))
            mode = "ASCII" if self.type == "A" else "BINARY"
            counted = [0]

            def chunks():
                prev_cr = False
                while True:
                    data = f.read(CHUNK)
                    if not data:
                        return
                    counted[0] += len(data)
                    if self.type == "A":
                        out = to_crlf(data, prev_cr)
                        prev_cr = data.endswith(b"\r")
                        yield out
                    else:
                        yield data

            self.transfer(cmd, "send", "150 Opening %s mode data connection for %s (%d bytes)."
                          % (mode, cmd.arg, size),
                          lambda d, s: self.send_stream(d, chunks(), s), vpath,
                          lambda: counted[0])

    def store(self, cmd, append, unique=False):
        vpath = self.virtual(cmd.arg)
        rest = self.rest
        try:
            real = self.real(vpath)
            if os.path.isdir(real):
                raise IsADirectoryError(21, "Is a directory")
            if append:
                f = open(real, "ab")
            elif rest:
                f = open(real, "r+b" if os.path.exists(real) else "wb")
                f.seek(rest)
                f.truncate()
            else:
                f = open(real, "wb")
        except OSError as exc:
            self.reply(cmd, "553 %s: %s." % (cmd.arg, exc.strerror or exc))
            return
        with f:
            ascii_in = AsciiReceiver() if self.type == "A" else None
            mode = "ASCII" if self.type == "A" else "BINARY"
            written = [0]

            def consume(data):
                if ascii_in is not None:
                    data = ascii_in.feed(data)
                f.write(data)
                written[0] += len(data)

            def body(dsock, stats):
                abort = self.recv_stream(dsock, consume, stats)
                if ascii_in is not None:
                    tail = ascii_in.finish()
                    f.write(tail)
                    written[0] += len(tail)
                f.flush()
                return abort

            opening = ("150 FILE: %s" % cmd.arg if unique else
                       "150 Opening %s mode data connection for %s." % (mode, cmd.arg))
            self.transfer(cmd, "receive", opening, body, vpath, lambda: written[0])

    def cmd_STOR(self, cmd):
        self.store(cmd, append=False)

    def cmd_STOU(self, cmd):
        base = cmd.arg.strip() or "stou"
        name, n = base, 0
        try:
            while os.path.lexists(self.real(self.virtual(name))):
                n += 1
                name = "%s.%d" % (base, n)
        except OSError as exc:
            self.reply(cmd, "553 %s: %s." % (base, exc.strerror or exc))
            return
        self.rest = 0
        cmd.arg = name
        self.store(cmd, append=False, unique=True)

    def cmd_APPE(self, cmd):
        self.store(cmd, append=True)

    def listing(self, arg, long_form):
        """Lines of a listing of `arg` (a directory, a file or a wildcard pattern)."""
        vpath = self.virtual(arg)
        real = self.real(vpath)
        if any(c in posixpath.basename(arg) for c in "*?[") and not os.path.exists(real):
            parent = self.real(posixpath.dirname(vpath))
            pattern = posixpath.basename(arg)
            names = sorted(n for n in os.listdir(parent) if fnmatch.fnmatchcase(n, pattern))
            base_prefix = posixpath.dirname(arg)
            base_prefix = base_prefix + "/" if base_prefix else ""
            if not names:
                raise FileNotFoundError(2, "No such file or directory")
            return [self.list_line(os.path.join(parent, n), base_prefix + n, long_form)
                    for n in names]
        st = os.stat(real)
        if stat.S_ISDIR(st.st_mode):
            names = sorted(os.listdir(real))
            return [self.list_line(os.path.join(real, n), n, long_form) for n in names]
        return [self.list_line(real, arg, long_form)]

    @staticmethod
    def list_line(real, shown, long_form):
        if not long_form:
            return shown
        st = os.lstat(real)
        when = datetime.datetime.fromtimestamp(st.st_mtime)
        if abs(time.time() - st.st_mtime) < 180 * 86400:
            stamp = when.strftime("%b %d %H:%M")
        else:
            stamp = when.strftime("%b %d  %Y")
        return "%s %3d %-8s %-8s %8d %s %s" % (stat.filemode(st.st_mode), st.st_nlink,
                                              "ftp", "ftp", st.st_size, stamp, shown)

    def send_listing(self, cmd, long_form):
        arg = self.path_arg(cmd.arg)
        try:
            lines = self.listing(arg, long_form)
        except OSError as exc:
            self.reply(cmd, "550 %s: %s." % (arg or ".", exc.strerror or exc))
            return
        data = "".join(line + "\r\n" for line in lines).encode("utf-8", "surrogateescape")
        self.transfer(cmd, "send", "150 Opening ASCII mode data connection for file list.",
                      lambda d, s: self.send_stream(d, [data], s), self.virtual(arg),
                      lambda: len(data))

    def cmd_LIST(self, cmd):
        self.send_listing(cmd, long_form=True)

    def cmd_NLST(self, cmd):
        self.send_listing(cmd, long_form=False)


Session.cmd_XCWD = Session.cmd_CWD
Session.cmd_XCUP = Session.cmd_CDUP
Session.cmd_XMKD = Session.cmd_MKD
Session.cmd_XRMD = Session.cmd_RMD


# ----------------------------------------------------------------------------------------
# Server


class Server:
    def __init__(self, opt):
        import gssapi
        self.opt = opt
        self.log = EventLog(opt.log)
        self.root = os.path.realpath(opt.root)
        if opt.keytab:
            self.creds = gssapi.Credentials(usage="accept", store={"keytab": opt.keytab})
        else:
            self.creds = None  # the default acceptor credential: KRB5_KTNAME
        family = socket.AF_INET6 if ":" in opt.host else socket.AF_INET
        self.lsock = socket.socket(family, socket.SOCK_STREAM)
        self.lsock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        if family == socket.AF_INET6:
            # IPv6 peers only: no IPv4-mapped addresses in the bindings.
            self.lsock.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        self.lsock.bind((opt.host, opt.port))
        self.lsock.listen(16)
        self.port = self.lsock.getsockname()[1]
        self.count = 0

    def serve(self):
        self.log.write(event="listen", port=self.port, root=self.root,
                       argv=sys.argv[1:])
        while True:
            sock, _ = self.lsock.accept()
            self.count += 1
            session = Session(self, sock, self.count)
            threading.Thread(target=session.run, daemon=True).start()


def parse_args(argv=None):
    p = argparse.ArgumentParser(description="RFC 2228 GSSAPI FTP test server")
    p.add_argument("--host", default="127.0.0.1",
                   help="address to listen on (127.0.0.1, or ::1 for IPv6)")
    p.add_argument("--port", type=int, default=0, help="port (0: any free port)")
    p.add_argument("--root", required=True, help="directory to serve")
    p.add_argument("--log", help="event log file (JSON lines); default stderr")
    p.add_argument("--keytab", help="service keytab (default: KRB5_KTNAME)")
    p.add_argument("--channel-bindings", choices=("require", "check", "off"),
                   default="require",
                   help="require: the initiator must send bindings matching the "
                        "connection's addresses (IPv4 or IPv6); "
                        "check: bindings, if sent, must match; off: not examined")
    p.add_argument("--password", help="the only password PASS accepts (default: any)")
    p.add_argument("--authorize", action="append", default=[], metavar="USER=PRINCIPAL",
                   help="let PRINCIPAL log in as USER without a password")
    p.add_argument("--no-default-authorize", action="store_true",
                   help="do not let user@REALM log in as user without a password")
    p.add_argument("--refuse-pass-after-login", action="store_true",
                   help="answer PASS after a 232 login with 503 instead of 230")
    p.add_argument("--port-promiscuous", action="store_true",
                   help="allow PORT and EPRT to addresses other than the client's")
    p.add_argument("--pbsz-max", type=int, default=0xFFFFFFFF,
                   help="largest PBSZ granted (answers PBSZ=min(asked, this))")
    p.add_argument("--idle-timeout", type=float, default=300.0)
    f = p.add_argument_group("fault switches")
    f.add_argument("--enc-533", action="store_true",
                   help="answer every ENC command with 533 (under MIC protection)")
    f.add_argument("--unprotected-reply", metavar="VERB",
                   help="before each protected reply to a VERB command, send one plain "
                        "reply line")
    f.add_argument("--reply-634", metavar="VERB",
                   help="send the replies to VERB with the code 634 (token still valid)")
    f.add_argument("--pbsz-reply", metavar="N|none",
                   help="answer PBSZ with exactly 'PBSZ=N' (e.g. smaller, larger or 0), "
                        "or, with 'none', without a PBSZ= value")
    f.add_argument("--refuse-pbsz", action="store_true", help="answer PBSZ with 534")
    f.add_argument("--refuse-prot", action="store_true", help="answer every PROT with 536")
    f.add_argument("--refuse-ccc", action="store_true", help="answer CCC with 534")
    f.add_argument("--refuse-auth", action="store_true", help="answer AUTH with 534")
    f.add_argument("--corrupt-adat", action="store_true",
                   help="flip a byte of the acceptor's final ADAT token")
    f.add_argument("--adat-no-token", action="store_true",
                   help="complete ADAT with 235 but without an ADAT= token")
    f.add_argument("--oversize-adat", action="store_true",
                   help="pad the acceptor's final ADAT token past what base64 fits in "
                        "10,240 characters")
    f.add_argument("--empty-protected-reply", metavar="VERB",
                   help="answer VERB with one protected line that carries only its code "
                        "(with --reply-634 the code 634)")
    f.add_argument("--oversize-reply", metavar="VERB",
                   help="pad the protected replies to VERB past 10,240 base64 characters")
    f.add_argument("--oversize-data-blocks", action="store_true",
                   help="send protected data blocks whose length exceeds PBSZ (real "
                        "oversized tokens, or a small token padded past PBSZ)")
    f.add_argument("--data-fault", choices=("truncated", "stall", "no-end", "zero-length",
                                            "huge-length", "max-length", "bad-token",
                                            "replayed", "trailing", "crafted"),
                   help="spoil the protected data this server sends: its second block (or "
                        "the end block of shorter data) is cut short and the connection "
                        "closed (truncated), half sent and then silence (stall), left out "
                        "with the connection closed (no-end), given a length of 0, "
                        "0x80000001 or 0xFFFFFFFF, given a corrupt token (bad-token) or "
                        "sent twice (replayed), replaced by the --crafted-token block "
                        "(crafted); trailing: a sealed block follows the end block")
    f.add_argument("--crafted-token", metavar="HEX", type=binascii.unhexlify,
                   default=binascii.unhexlify("0101" + "00" * 14),
                   help="the token of --data-fault crafted (default: 0101 and 14 zero bytes)")
    f.add_argument("--split-replies", action="store_true",
                   help="send every reply a few bytes per TCP segment")
    f.add_argument("--bad-base64-reply", metavar="VERB",
                   help="put a character outside base64 into the protected replies to VERB")
    f.add_argument("--unprotected-inner-line", metavar="VERB",
                   help="after the first line of a protected multi-line reply to VERB, send "
                        "one plain reply line")
    f.add_argument("--odd-inner-lines", action="store_true",
                   help="add inner lines to HELP that look like other reply lines")
    f.add_argument("--data-fault-file", metavar="NAME",
                   help="spoil only the sending of files called NAME (default: all data)")
    opt = p.parse_args(argv)
    if opt.pbsz_reply not in (None, "none") and not opt.pbsz_reply.isdigit():
        p.error("--pbsz-reply takes a number or 'none'")
    return opt


def main(argv=None):
    opt = parse_args(argv)
    if opt.keytab is None and not os.environ.get("KRB5_KTNAME"):
        print("warning: neither --keytab nor KRB5_KTNAME is set", file=sys.stderr)
    server = Server(opt)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    print(server.port, flush=True)
    try:
        server.serve()
    except KeyboardInterrupt:
        pass


# ----------------------------------------------------------------------------------------
# Test wrapper


class GssFtpServer:
    """Runs gss_ftp_server.py as a subprocess for one test.

    GssFtpServer(realm=None, root=None, args=(), keytab=None, env=None,
                 python="/usr/bin/python3", start_timeout=15.0, host="127.0.0.1")

    realm   a started Krb5Realm; its server_env() (config, KRB5_KTNAME) is passed on
    root    directory to serve; default: a new temporary directory removed on stop()
    args    further command-line options, e.g. ["--enc-533", "--pbsz-reply", "4096"]
    keytab  service keytab (--keytab); default: the realm's service keytab
    env     extra environment variables for the server
    host    "127.0.0.1", or "::1" for IPv6 (EPSV/EPRT, GSS_C_AF_INET6 bindings)

    After start(): `host`, `port`, `root`, `log_path`.
    Log access: log_lines() (raw JSON lines), events(kind) (parsed dicts), commands()
    [(how, text)], replies() [(how, text)], transfers() [dict], wait_for(pred, timeout).

    Log events (one JSON object per line; every one has "event", "t" and, per session,
    "conn"):
      listen    port, root, argv
      connect   peer (host:port; [host]:port for IPv6)     close
      command   how: plain|MIC|ENC|CONF; text: plaintext ("PASS ****" masked; None if
                unreadable); for protected forms also terminator (NUL|CRLF|none),
                encrypted, and error / refused when rejected
      reply     how: plain|631|632|633|634; text: the plaintext line; injected (fault)
      auth      result ok|fail; ok: principal, target, channel_bound, flags; fail: reason
      pbsz      asked, size (the limit in force)       prot  level        ccc
      login     user, by (gssapi|password)
      transfer  verb, path, type, direction (send|receive), rest, status
                (ok|aborted|error), error, level (C|S|P), bytes (plaintext on the
                wire), file_bytes, blocks (end block included), max_token, end
                (block|eof), trailing (bytes after the end block)
      error     text (a fault of this server or of the connection)
    """

    SCRIPT = os.path.abspath(__file__)

    def __init__(self, realm=None, root=None, args=(), keytab=None, env=None,
                 python="/usr/bin/python3", start_timeout=15.0, host="127.0.0.1"):
        self.realm = realm
        self.args = list(args)
        self.keytab = keytab
        self.extra_env = dict(env or {})
        self.python = python
        self.start_timeout = start_timeout
        self.host = host
        self.port = None
        self._own_root = root is None
        self.root = root
        self._dir = None
        self.proc = None

    def start(self):
        self._dir = tempfile.mkdtemp(prefix="gssftpd-")
        if self.root is None:
            self.root = os.path.join(self._dir, "root")
            os.mkdir(self.root)
        self.log_path = os.path.join(self._dir, "server.log")
        self.stderr_path = os.path.join(self._dir, "server.stderr")
        env = dict(os.environ)
        if self.realm is not None:
            env.update(self.realm.server_env())
        env.update(self.extra_env)
        cmd = [self.python, self.SCRIPT, "--port", "0", "--root", self.root,
               "--log", self.log_path]
        if self.host != "127.0.0.1":
            cmd += ["--host", self.host]
        if self.keytab:
            cmd += ["--keytab", self.keytab]
        cmd += self.args
        with open(self.stderr_path, "wb") as err:
            self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.PIPE, stderr=err, env=env)
        try:
            ready, _, _ = select.select([self.proc.stdout], [], [], self.start_timeout)
            line = self.proc.stdout.readline() if ready else b""
            if not line.strip().isdigit():
                raise RuntimeError("GSS FTP server did not start: %r\n%s"
                                   % (line, self.stderr_text()))
            self.port = int(line)
        except BaseException:
            self.stop()
            raise
        return self

    def stop(self):
        proc, self.proc = self.proc, None
        if proc is not None:
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait(timeout=5)
            proc.stdout.close()

    def cleanup(self):
        """stop() and remove the log and, if it was created here, the served directory."""
        self.stop()
        if self._dir:
            import shutil
            shutil.rmtree(self._dir, ignore_errors=True)
            self._dir = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.cleanup()
        return False

    @property
    def address(self):
        return (self.host, self.port)

    def stderr_text(self):
        try:
            with open(self.stderr_path, errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def log_lines(self):
        try:
            with open(self.log_path, errors="replace") as f:
                return [line.rstrip("\n") for line in f if line.strip()]
        except OSError:
            return []

    def events(self, kind=None, conn=None):
        out = []
        for line in self.log_lines():
            try:
                ev = json.loads(line)
            except ValueError:
                continue
            if (kind is None or ev.get("event") == kind) and (conn is None
                                                                or ev.get("conn") == conn):
                out.append(ev)
        return out

    def commands(self, conn=None):
        """[(how, text)] of every command received, in order."""
        return [(e["how"], e["text"]) for e in self.events("command", conn)]

    def replies(self, conn=None):
        """[(how, text)] of every reply line sent: how is "plain" or "631".."634"."""
        return [(e["how"], e["text"]) for e in self.events("reply", conn)]

    def transfers(self, conn=None):
        return self.events("transfer", conn)

    def wait_for(self, predicate, timeout=10.0):
        """Waits until predicate(events) is true; returns the events, or raises."""
        deadline = time.monotonic() + timeout
        while True:
            evs = self.events()
            if predicate(evs):
                return evs
            if time.monotonic() > deadline:
                raise TimeoutError("server log condition not met; log:\n"
                                   + "\n".join(self.log_lines()[-30:]))
            time.sleep(0.05)


if __name__ == "__main__":
    main()
