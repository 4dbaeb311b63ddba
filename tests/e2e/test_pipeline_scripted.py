# labels: scripted
"""The send-ahead mode of mget against the scripted server: what is on the wire and
when, refusals of commands sent ahead, a lost connection and Ctrl-C in the middle of a run."""

import re
import threading
import time

import pytest

from lib.harness import PtySession, run_client
from lib.scripted_server import CLOSE, ScriptedServer, Sequence
from lib.servers import skip_without_ipv6

# The exit status (1 after a failed command) is not what these tests look at.
OPTIONS = ["-u", "-n", "-i", "-v", "--no-exit-status"]
NAMES = ["f0", "f1", "f2", "f3"]


def content(name):
    return (name.encode() + b"\r\n\x00\xff") * 300


def serve_names(srv, names=NAMES, missing=()):
    for n in names:
        if n not in missing:
            srv.files[n] = content(n)
    srv.nlst_data = b"".join(n.encode() + b"\r\n" for n in names)


def run_script(srv, *lines, cwd=None, options=OPTIONS):
    text = ["open %s %d" % (srv.host, srv.port), "user u p", "binary"] + list(lines)
    return run_client(options, input="".join(l + "\n" for l in text), cwd=cwd, timeout=60)


def pwd_answered(res):
    """The reply read after the run (before the 221 of the end of input) is the PWD's 257."""
    lines = [l for l in res.out.rstrip("\n").splitlines() if not l.startswith("---> ")]
    return lines[-1].startswith("221 ") and lines[-2].startswith("257 ")


def mode_lines(pipeline, passive):
    return (["pipeline"] if pipeline else []) + (["passive"] if passive else [])


def received(tmp_path):
    return {p.name: p.read_bytes() for p in tmp_path.iterdir()}


def transfer_lines(srv):
    """The commands after the name listing (TYPE I, then the per-file commands)."""
    lines = srv.lines
    start = max(i for i, l in enumerate(lines) if l.startswith("NLST")) + 1
    return [l for l in lines[start:] if l != "QUIT" and not l.startswith("PWD")]


def lockstep_wait_retr(seen, wait, want):
    """A RETR that, after the data, waits up to `wait` s for `want` more command lines
    before its 226, and records which lines had arrived by then."""
    def retr(ctx, cmd):
        data = ctx.server.files.get(cmd.arg)
        if data is None:
            return ctx.server.missing_file_reply
        sock = ctx._start_transfer()
        if sock is None:
            return None
        sock.sendall(data)
        ctx._finish_data()
        deadline = time.monotonic() + wait
        while len(ctx._pending) < want and time.monotonic() < deadline:
            ctx._read_control(0.02)
        seen.append((cmd.arg, [c.line for c in ctx._pending]))
        return b"226 Transfer complete.\r\n"
    return retr


@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("::1", marks=skip_without_ipv6())],
                         ids=["ipv4", "ipv6"])
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_the_next_files_commands_reach_the_server_before_its_226(passive, host, tmp_path):
    setup = ("EPSV" if passive else "EPRT") if ":" in host else ("PASV" if passive else "PORT")
    with ScriptedServer(host=host) as srv:
        serve_names(srv)
        seen = []
        want = 1 if passive else 2
        srv.replies["RETR"] = lockstep_wait_retr(seen, 5, want)
        res = run_script(srv, *mode_lines(True, passive), "mget f*", "pwd", cwd=tmp_path)
        assert res.returncode == 0, res
        assert received(tmp_path) == {n: content(n) for n in NAMES}, res
        # Before the 226 of every file but the last, the server already had the next
        # file's set-up (and, active, its RETR).
        assert [s[0] for s in seen] == NAMES, seen
        for (name, early), nxt in zip(seen, NAMES[1:]):
            if passive:
                assert early == [setup], seen
            else:
                assert len(early) == 2 and early[0].startswith(setup + " ") and early[1] == "RETR " + nxt, seen
        assert seen[-1][1] == [], seen
        # The same commands as without the mode, in the same order.
        verbs = [l.split(" ")[0] for l in transfer_lines(srv)]
        assert verbs == ["TYPE"] + [setup, "RETR"] * len(NAMES), srv.lines
        # Every reply was matched: the one after the run is the PWD's.
        assert pwd_answered(res), res
        assert res.out.count("226 Transfer complete.") == len(NAMES), res


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_off_the_client_waits_for_each_226(passive, tmp_path):
    with ScriptedServer() as srv:
        serve_names(srv, NAMES[:2])
        seen = []
        srv.replies["RETR"] = lockstep_wait_retr(seen, 0.5, 1)
        res = run_script(srv, *mode_lines(False, passive), "mget f*", cwd=tmp_path)
        assert res.returncode == 0, res
        assert seen == [("f0", []), ("f1", [])], seen
        assert received(tmp_path) == {n: content(n) for n in NAMES[:2]}, res


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_mput_stays_in_lockstep_with_the_mode_on(passive, tmp_path):
    """Uploads are not sent ahead (servers that read commands during an upload would answer
    them before its 226): each file's set-up goes out only after the last 226 was read."""
    for n in NAMES:
        (tmp_path / n).write_bytes(content(n))
    with ScriptedServer() as srv:
        res = run_script(srv, *mode_lines(True, passive), "debug", "mput f*", "pwd", cwd=tmp_path)
        assert res.returncode == 0, res
        assert {u.name: u.data for u in srv.uploads} == {n: content(n) for n in NAMES}, res
        setup = "---> " + ("PASV" if passive else "PORT")
        out = res.out
        for n in NAMES[1:]:
            at = out.index("---> STOR " + n)
            assert out.rindex("226 Transfer complete.", 0, at) < out.rindex(setup, 0, at), res
        assert pwd_answered(res), res


# Refusals of a command that was sent ahead: (mode, verb refused, its replies per use).
REFUSALS = [
    # active: RETR f1 went out with f0's end; its 550 is f1's answer and the run goes on.
    ("active", "RETR", None),
    ("passive", "RETR", None),
    # passive: the PASV sent ahead for f1 is refused: passive mode is turned off and f1 is
    # fetched in active mode, as without send-ahead.
    ("passive", "PASV", Sequence([None, None, b"500 No passive today.\r\n"])),
    # active: the PORT sent ahead for f1 is refused; the RETR behind it is answered first.
    ("active", "PORT", Sequence([None, None, b"500 No port today.\r\n"])),
]


@pytest.mark.parametrize("mode,verb,replies", REFUSALS, ids=["-".join(r[:2]) for r in REFUSALS])
def test_a_refusal_in_the_middle_of_a_run(mode, verb, replies, tmp_path):
    passive = mode == "passive"
    with ScriptedServer() as srv:
        if verb == "RETR":
            serve_names(srv, missing=("f1",))
        else:
            serve_names(srv)
            # None in the Sequence: the built-in handling for that use.
            srv.replies[verb] = Sequence([a if a is not None else srv_builtin for a in replies.actions])
        res = run_script(srv, *mode_lines(True, passive), "mget f*", "pwd", cwd=tmp_path)
        assert res.returncode == 0, res
        expect = {n: content(n) for n in NAMES if not (verb == "RETR" and n == "f1")}
        assert received(tmp_path) == expect, res
        assert pwd_answered(res), res
        if verb == "RETR":
            assert "550 " in res.out, res
        if verb == "PASV":
            assert "Passive mode refused.  Turning off passive mode." in res.out, res
        # Each RETR was asked for once, f1 included; after a refused PORT sent ahead, f1 is
        # asked for again in lock-step once the RETR sent behind it has been answered.
        again = ["RETR f1"] if verb == "PORT" else []
        assert [l for l in srv.lines if l.startswith("RETR")] == \
            ["RETR f0", "RETR f1"] + again + ["RETR f2", "RETR f3"], srv.lines


def srv_builtin(ctx, cmd):
    return ctx.builtin(cmd)


@pytest.mark.parametrize("passive,verb", [(True, "PASV"), (False, "RETR")], ids=["passive", "active"])
def test_a_lost_connection_with_commands_sent_ahead(passive, verb, tmp_path):
    with ScriptedServer() as srv:
        serve_names(srv)
        # The listing and f0 as usual; the connection goes when f1's command sent ahead comes.
        srv.replies[verb] = Sequence([srv_builtin] * (2 if verb == "PASV" else 1) + [CLOSE])
        res = run_script(srv, *mode_lines(True, passive), "mget f*", "pwd", cwd=tmp_path)
        assert res.returncode == 0, res
        assert received(tmp_path) == {"f0": content("f0")}, res
        assert "421 Service not available, remote server has closed connection" in res.out, res
        assert "mget: connection lost; the remaining names were not tried" in res.err, res
        assert "Not connected." in res.out, res


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("go_on", [True, False], ids=["continue", "stop"])
def test_ctrl_c_while_commands_are_sent_ahead(passive, go_on, tmp_path):
    """^C while the 226 of f0 is awaited and f1's commands are already out: the owed replies
    are read, no data connection is taken, and on "continue" the rest goes in lock-step."""
    with ScriptedServer() as srv:
        serve_names(srv)
        arrived, release = threading.Event(), threading.Event()
        seen, later = [], []
        later_retr = lockstep_wait_retr(later, 0.3, 1)

        def retr(ctx, cmd):
            if cmd.arg != "f0":
                return later_retr(ctx, cmd)
            sock = ctx._start_transfer()
            sock.sendall(content("f0"))
            ctx._finish_data()
            deadline = time.monotonic() + 5
            while len(ctx._pending) < (1 if passive else 2) and time.monotonic() < deadline:
                ctx._read_control(0.02)
            seen.extend(c.line for c in ctx._pending)
            arrived.set()
            release.wait(10)
            return b"226 Transfer complete.\r\n"
        srv.replies["RETR"] = retr

        with PtySession(OPTIONS, cwd=tmp_path) as pty:
            pty.expect("ftp> ")
            for line in ["open 127.0.0.1 %d" % srv.port, "user u p", "binary"] + mode_lines(True, passive):
                pty.sendline(line)
                pty.expect("ftp> ")
            pty.sendline("mget f*")
            assert arrived.wait(10), pty.transcript
            pty.send_intr()
            time.sleep(0.3)
            release.set()
            pty.expect("226 Transfer complete.")
            pty.expect("Continue with mget? ")
            pty.sendline("y" if go_on else "n")
            pty.expect("ftp> ", timeout=20)
            pty.sendline("pwd")
            m = pty.expect(re.compile(r"\n(\d\d\d) [^\n]*\nftp> "))
            assert m.group(1) == "257", pty.transcript
            pty.sendline("quit")
            pty.wait_exit()
        if passive:
            assert seen == ["PASV"], seen
        else:
            assert len(seen) == 2 and seen[0].startswith("PORT ") and seen[1] == "RETR f1", seen
        # After the interrupt nothing more is sent ahead: no 226 found the next command in.
        assert all(early == [] for _, early in later), later
        got = received(tmp_path)
        if go_on:
            # f1 was given up at the interrupt or fetched again; f2 and f3 follow.
            assert got["f0"] == content("f0") and got["f2"] == content("f2") and got["f3"] == content("f3"), got
            assert got.get("f1", content("f1")) == content("f1"), got
        else:
            assert got == {"f0": content("f0")}, pty.transcript
            # Nothing was asked for after the interrupt but what was already out.
            retrs = [l for l in srv.lines if l.startswith("RETR")]
            assert retrs == ["RETR f0"] + ([] if passive else ["RETR f1"]), srv.lines


def port_answered_after_the_transfer(fail_connect, deferred):
    """PORT and RETR as a server answers them that makes the active data connection in its
    own time: a PORT with a RETR right behind it gets no reply at once; that RETR is answered
    150 first, then the PORT (200 once connected, or 425 when `fail_connect`: then nothing
    more comes for the RETR). `deferred` records the PORTs answered so."""
    state = {}

    def port(ctx, cmd):
        nums = [int(x) for x in cmd.arg.split(",")]
        ctx._close_data()
        ctx.port_address = ("%d.%d.%d.%d" % tuple(nums[:4]), nums[4] * 256 + nums[5])
        # Written together, the RETR is here at once; a PORT sent alone waits for its reply.
        deadline = time.monotonic() + 0.3
        while not ctx._pending and time.monotonic() < deadline:
            ctx._read_control(0.02)
        if ctx._pending and ctx._pending[0].verb == "RETR":
            state["late"] = cmd.line
            return None
        return b"200 PORT command successful.\r\n"

    def retr(ctx, cmd):
        late = state.pop("late", None)
        if late is None:
            return ctx.builtin(cmd)
        deferred.append((late, cmd.line))
        ctx.send(b"150 File status okay. About to open data connection.\r\n")
        if fail_connect:
            ctx.port_address = None
            return b"425 Can't connect to specified address.\r\n"
        sock = ctx.open_data()
        ctx.send(b"200 Active data connection established.\r\n")
        sock.sendall(ctx.server.files[cmd.arg])
        ctx._finish_data()
        return b"226 Transfer complete.\r\n"
    return port, retr


@pytest.mark.parametrize("fail_connect", [False, True], ids=["connected", "connect-failed"])
def test_a_port_answered_after_the_retr_sent_behind_it(fail_connect, tmp_path):
    """The RETR written behind a PORT is answered (150) before that PORT: the 150 is the
    transfer's, the PORT's reply follows, and the transfer goes on as asked, once; the rest
    of the command goes in lock-step. When the server then fails the PORT, that file fails
    with that reply and nothing more is awaited for it."""
    with ScriptedServer() as srv:
        serve_names(srv)
        deferred = []
        srv.replies["PORT"], srv.replies["RETR"] = port_answered_after_the_transfer(fail_connect, deferred)
        res = run_client(["-u", "-n", "-i", "-v", "-d"], cwd=tmp_path, timeout=60, input="".join(
            l + "\n" for l in ["open 127.0.0.1 %d" % srv.port, "user u p", "binary", "pipeline",
                               "mget f*", "pwd"]))
        # Only the PORT for f1 was written together with its RETR.
        assert [r for _, r in deferred] == ["RETR f1"], (deferred, res)
        expect = {n: content(n) for n in NAMES if not (fail_connect and n == "f1")}
        assert received(tmp_path) == expect, res
        assert pwd_answered(res), res
        # Each file asked for once, none twice; no 426 from a data connection thrown away.
        assert [l for l in srv.lines if l.startswith("RETR")] == ["RETR " + n for n in NAMES], srv.lines
        assert "426" not in res.out, res
        # No data connection was left for the server to make: one per RETR that got data.
        assert len(srv.data_connections) == 1 + len(expect), srv.data_connections
        if fail_connect:
            assert res.returncode == 1, res
            assert "425 Can't connect to specified address." in res.out, res
        else:
            assert res.returncode == 0, res
            assert res.err == "", res
            # One final reply per file, each read as that file's.
            assert res.out.count("226 Transfer complete.") == len(NAMES), res
