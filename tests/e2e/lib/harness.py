"""Running the client under test: piped (run_client) or on a pseudo-terminal (PtySession).

The program is $FTP_BIN. Every wait is bounded; a run that does not end in time is killed
and the test fails with what the program printed so far.
"""

import codecs
import fcntl
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import tempfile
import termios
import time

import pytest

# Variables passed through from the test environment (sanitizer builds need theirs).
_PASSTHROUGH = ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TMPDIR")

DEFAULT_USER = "tester"


def ftp_bin():
    """Absolute path of the client under test, from $FTP_BIN; fails the test if unusable."""
    path = os.environ.get("FTP_BIN")
    if not path:
        pytest.fail("FTP_BIN is not set: run the e2e tests through ctest, or set "
                    "FTP_BIN=/path/to/build/ftp", pytrace=False)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.fail("FTP_BIN=%r is not an executable file" % path, pytrace=False)
    return path


def client_env(overrides=None, home=None):
    """A minimal clean environment for the client.

    PATH, LANG=C, LOGNAME/USER=tester, HOME=`home`, sanitizer options passed through,
    then `overrides` applied (a value of None removes the variable, e.g. {"LOGNAME": None}).
    """
    env = {
        "PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
        "LANG": "C",
        "LC_ALL": "C",
        "LOGNAME": DEFAULT_USER,
        "USER": DEFAULT_USER,
        "TERM": "dumb",
    }
    for name in _PASSTHROUGH:
        if name in os.environ:
            env[name] = os.environ[name]
    if home is not None:
        env["HOME"] = str(home)
    for key, value in (overrides or {}).items():
        if value is None:
            env.pop(key, None)
        else:
            env[key] = str(value)
    return env


def _program_argv(program, args):
    if program is None:
        prefix = [ftp_bin()]
    elif isinstance(program, (list, tuple)):
        prefix = [str(p) for p in program]
    else:
        prefix = [str(program)]
    return prefix + [str(a) for a in args]


class _TempHome:
    """A fresh HOME unless the caller's env names one; removed by cleanup()."""

    def __init__(self, env):
        self.path = None
        if env is None or "HOME" not in env:
            self.path = tempfile.mkdtemp(prefix="ftp-home-")

    def cleanup(self):
        if self.path:
            shutil.rmtree(self.path, ignore_errors=True)
            self.path = None


def _decode(data):
    return data.decode("utf-8", errors="replace")


class ClientResult:
    """Outcome of run_client: .stdout/.stderr (bytes), .out/.err (str), .returncode."""

    def __init__(self, argv, returncode, stdout, stderr):
        self.argv = argv
        self.returncode = returncode
        self.stdout = stdout
        self.stderr = stderr

    @property
    def out(self):
        return _decode(self.stdout)

    @property
    def err(self):
        return _decode(self.stderr)

    def __repr__(self):
        return ("ClientResult(argv=%r, returncode=%r)\n--- stdout ---\n%s\n--- stderr ---\n%s"
                % (self.argv, self.returncode, self.out, self.err))


def run_client(args=(), input=b"", env=None, timeout=30, cwd=None, program=None):
    """Run the client with piped stdin/stdout/stderr (no terminal) and wait for it to end.

    args: command-line arguments. input: bytes or str fed to stdin, then stdin is closed.
    env: overrides on top of client_env(); without "HOME" a fresh empty HOME is made (so no
    user .netrc is read) and removed afterwards. program: replaces $FTP_BIN (str or argv
    list), for self-tests. On timeout the process group is killed and the test fails.
    Returns a ClientResult.
    """
    argv = _program_argv(program, args)
    if isinstance(input, str):
        input = input.encode()
    home = _TempHome(env)
    full_env = client_env(env, home=home.path)
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, env=full_env, cwd=cwd,
                                start_new_session=True)
        try:
            out, err = proc.communicate(input, timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(proc)
            out, err = proc.communicate(timeout=10)
            pytest.fail("client did not finish within %ss: %r\n--- stdout ---\n%s\n"
                        "--- stderr ---\n%s" % (timeout, argv, _decode(out or b""),
                                                _decode(err or b"")), pytrace=False)
        return ClientResult(argv, proc.returncode, out, err)
    finally:
        home.cleanup()


def wait_for(predicate, timeout):
    """Polls predicate() until it is true (returns True) or `timeout` seconds pass (False)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.02)
    return False


class BackgroundClient:
    """The client with piped stdin/stdout/stderr, running while the test acts.

    Use when input must be timed against server events: send() lines, wait_output() for
    text on stdout or stderr, then finish() (closes stdin, waits, returns a ClientResult).
    Same args/env/cwd/program as run_client. A context manager; close() kills it.
    """

    def __init__(self, args=(), env=None, cwd=None, program=None):
        import threading
        self.argv = _program_argv(program, args)
        self._home = _TempHome(env)
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=client_env(env, self._home.path),
                                     cwd=cwd, start_new_session=True)
        self._out, self._err = bytearray(), bytearray()
        self._cond = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(f, buf), daemon=True)
                         for f, buf in ((self.proc.stdout, self._out),
                                        (self.proc.stderr, self._err))]
        for t in self._readers:
            t.start()

    def _pump(self, f, buf):
        while True:
            data = f.read1(65536)
            with self._cond:
                if not data:
                    self._cond.notify_all()
                    return
                buf += data
                self._cond.notify_all()

    @property
    def out(self):
        with self._cond:
            return _decode(bytes(self._out))

    @property
    def err(self):
        with self._cond:
            return _decode(bytes(self._err))

    def send(self, text):
        """Write `text` (str or bytes) to the client's stdin."""
        if isinstance(text, str):
            text = text.encode()
        try:
            self.proc.stdin.write(text)
            self.proc.stdin.flush()
        except BrokenPipeError:
            pytest.fail("client stdin closed (exited with %r)\n--- stdout ---\n%s\n"
                        "--- stderr ---\n%s" % (self.proc.poll(), self.out, self.err),
                        pytrace=False)

    def wait_output(self, text, timeout=10, stream="both"):
        """Wait until `text` has appeared on stdout/stderr ("out", "err" or "both")."""
        def seen():
            out = bytes(self._out) if stream in ("out", "both") else b""
            err = bytes(self._err) if stream in ("err", "both") else b""
            return text.encode() in out or text.encode() in err
        with self._cond:
            if not self._cond.wait_for(seen, timeout):
                pytest.fail("no %r within %ss\n--- stdout ---\n%s\n--- stderr ---\n%s"
                            % (text, timeout, _decode(bytes(self._out)),
                               _decode(bytes(self._err))), pytrace=False)

    def finish(self, input=b"", timeout=30):
        """Send `input`, close stdin and wait for the end; returns a ClientResult."""
        if input:
            self.send(input)
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.close()
            pytest.fail("client did not finish within %ss: %r\n--- stdout ---\n%s\n"
                        "--- stderr ---\n%s" % (timeout, self.argv, self.out, self.err),
                        pytrace=False)
        for t in self._readers:
            t.join(timeout=10)
        self._home.cleanup()
        return ClientResult(self.argv, self.proc.returncode, bytes(self._out), bytes(self._err))

    def close(self):
        """Kill the client if it still runs."""
        if self.proc.poll() is None:
            _kill_group(self.proc)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        for f in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                f.close()
            except OSError:
                pass
        self._home.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def write_netrc(home, text, mode=0o600):
    """Write `text` as HOME/.netrc with permission bits `mode`; returns the path."""
    path = os.path.join(str(home), ".netrc")
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)
    return path


def _kill_group(proc):
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except (ProcessLookupError, PermissionError):
        pass
    try:
        proc.kill()
    except ProcessLookupError:
        pass


# Runs in the child before the real program: makes the pty (stdin) the controlling
# terminal of the new session, so /dev/tty works and ^C raises SIGINT.
_CTTY_WRAPPER = (
    "import fcntl, os, sys, termios\n"
    "fcntl.ioctl(0, termios.TIOCSCTTY, 0)\n"
    "os.execvp(sys.argv[1], sys.argv[1:])\n"
)


class PtySession:
    """The client running on a pseudo-terminal that is its controlling terminal.

    stdin, stdout and stderr are all the terminal, so the transcript mixes both outputs and
    the terminal echoes what is typed (unless the program turns echo off). Output is kept
    with CR LF turned into LF. The terminal has NOFLSH set, so ^C discards neither
    pending output nor typed-ahead input. Use as a context manager or call close().

    args: command-line arguments; env: overrides on top of client_env() (a fresh HOME unless
    given); program: replaces $FTP_BIN (str or argv list), for self-tests.
    """

    def __init__(self, args=(), env=None, cwd=None, program=None):
        self.argv = _program_argv(program, args)
        self._home = _TempHome(env)
        full_env = client_env(env, home=self._home.path)
        master, slave = os.openpty()
        self._master = master
        # Without NOFLSH the line discipline flushes pending output after sending SIGINT
        # for ^C, racing with what the program prints in answer to it (a new prompt).
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.NOFLSH
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
        try:
            self.proc = subprocess.Popen(
                ["/usr/bin/python3", "-I", "-S", "-c", _CTTY_WRAPPER] + self.argv,
                stdin=slave, stdout=slave, stderr=slave, env=full_env, cwd=cwd,
                start_new_session=True, close_fds=True)
        except Exception:
            os.close(master)
            self._home.cleanup()
            raise
        finally:
            os.close(slave)
        self._decoder = codecs.getincrementaldecoder("utf-8")(errors="replace")
        self._carry_cr = False
        self._buffer = ""          # read but not yet consumed by expect()
        self.transcript = ""       # everything read, CR LF as LF
        self.raw = b""             # everything read, as bytes
        self._eof = False
        self.returncode = None

    # -- output -------------------------------------------------------------------------

    def _read_some(self, timeout):
        """Read what is available within `timeout` seconds; False at end of output."""
        if self._eof:
            return False
        r, _, _ = select.select([self._master], [], [], max(0.0, timeout))
        if not r:
            return True
        try:
            data = os.read(self._master, 65536)
        except OSError:            # EIO: the slave side is closed
            data = b""
        if not data:
            self._eof = True
            self._add_text(self._decoder.decode(b"", final=True) + ("\r" if self._carry_cr else ""))
            self._carry_cr = False
            return False
        self.raw += data
        if self._carry_cr:
            data = b"\r" + data
            self._carry_cr = False
        if data.endswith(b"\r"):
            data = data[:-1]
            self._carry_cr = True
        self._add_text(self._decoder.decode(data))
        return True

    def _add_text(self, text):
        text = text.replace("\r\n", "\n")
        self._buffer += text
        self.transcript += text

    def expect(self, pattern, timeout=10):
        """Wait for `pattern` (str: literal text; re.Pattern: regex) in the unread output.

        Returns the re.Match; output up to the end of the match is consumed. Fails the
        test on timeout or end of output, showing the transcript.
        """
        regex = pattern if isinstance(pattern, re.Pattern) else re.compile(re.escape(pattern))
        deadline = time.monotonic() + timeout
        while True:
            m = regex.search(self._buffer)
            if m:
                self._buffer = self._buffer[m.end():]
                return m
            left = deadline - time.monotonic()
            if left <= 0 or self._eof:
                why = "end of output" if self._eof else "timeout %ss" % timeout
                pytest.fail("expected %r, got %s\n--- transcript ---\n%s"
                            % (regex.pattern, why, self.transcript), pytrace=False)
            self._read_some(min(left, 0.2))

    def read_for(self, seconds):
        """Collect output for `seconds` (or until end of output); returns and consumes it."""
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and self._read_some(min(0.1, deadline - time.monotonic())):
            pass
        text, self._buffer = self._buffer, ""
        return text

    # -- input --------------------------------------------------------------------------

    def send(self, text):
        """Type `text` (str or bytes) on the terminal."""
        if isinstance(text, str):
            text = text.encode()
        while text:
            _, w, _ = select.select([], [self._master], [], 10)
            if not w:
                pytest.fail("terminal input blocked\n--- transcript ---\n%s" % self.transcript,
                            pytrace=False)
            n = os.write(self._master, text)
            text = text[n:]

    def sendline(self, text=""):
        """Type `text` and Return."""
        self.send((text.encode() if isinstance(text, str) else text) + b"\n")

    def send_intr(self):
        """Type the terminal's interrupt character (^C); the line discipline sends SIGINT."""
        try:
            ch = termios.tcgetattr(self._master)[6][termios.VINTR]
        except termios.error:
            ch = b"\x03"
        self.send(ch if isinstance(ch, bytes) else bytes([ch]))

    def echo_on(self):
        """Whether the terminal currently echoes typed input."""
        return bool(termios.tcgetattr(self._master)[3] & termios.ECHO)

    def wait_echo(self, on, timeout=10):
        """Wait until the program has turned echo on or off (e.g. before typing a
        password after its prompt); fails the test on timeout."""
        deadline = time.monotonic() + timeout
        while self.echo_on() != on:
            if time.monotonic() >= deadline:
                pytest.fail("terminal echo still %s after %ss\n--- transcript ---\n%s"
                            % ("off" if on else "on", timeout, self.transcript),
                            pytrace=False)
            self._read_some(0.02)

    def send_eof(self):
        """Type the end-of-file character (^D) at the start of a line."""
        self.send(b"\x04")

    def set_window_size(self, rows, cols):
        """Resize the terminal; the program gets SIGWINCH."""
        fcntl.ioctl(self._master, termios.TIOCSWINSZ, struct.pack("HHHH", rows, cols, 0, 0))

    # -- process ------------------------------------------------------------------------

    def wait_exit(self, timeout=10):
        """Wait for the program to end (reading its output meanwhile); returns its status
        (negative: killed by that signal). Fails the test on timeout."""
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None:
            if time.monotonic() >= deadline:
                pytest.fail("program did not exit within %ss\n--- transcript ---\n%s"
                            % (timeout, self.transcript), pytrace=False)
            if not self._read_some(0.05):
                time.sleep(0.02)
        end = time.monotonic() + 2
        while not self._eof and time.monotonic() < end:
            self._read_some(0.1)
        self.returncode = self.proc.returncode
        return self.returncode

    def alive(self):
        return self.proc.poll() is None

    def close(self):
        """Kill the program if it still runs and release the terminal and temp HOME."""
        if self.proc.poll() is None:
            _kill_group(self.proc)
        try:
            self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass
        if self._master is not None:
            os.close(self._master)
            self._master = None
        self._home.cleanup()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
