# labels: scripted
"""Batch runs (standard input not a terminal) give up a wait on a silent server after
FTP_TIMEOUT seconds, the way the interrupt would end it, and say what timed out; the next
command runs. On a terminal the same wait lasts until Ctrl-C."""

import os
import socket

import pytest

from lib.harness import PtySession, run_client
from lib.scripted_server import BUILTIN, NO_REPLY, Sequence, Stream, ScriptedServer
from lib.servers import skip_without_ipv6

OPTIONS = ["-u", "-n", "-v"]
LIMIT = {"FTP_TIMEOUT": "2"}


def script(srv, *lines):
    return "open %s %d\nuser u p\n" % (srv.host, srv.port) + "".join(l + "\n" for l in lines)


def test_silent_reply_times_out_and_the_next_command_runs(scripted_server, tmp_path):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([BUILTIN, NO_REPLY])
    # Without the limit the run would wait the default five minutes and fail the bound.
    res = run_client(OPTIONS, input=script(srv, "system", "pwd", "lcd %s" % tmp_path),
                     env=LIMIT, timeout=30)
    assert res.returncode == 1, res
    assert "ftp: timed out waiting for a reply (nothing for 2 seconds)\n" in res.err, res
    # As after the last Ctrl-C: the connection is given up, and the next commands run.
    assert "ftp: no reply from the server; connection closed.\n" in res.err, res
    assert "Not connected.\n" in res.out
    assert "Local directory now %s\n" % tmp_path in res.out, res


def test_a_reply_that_trickles_in_times_out_as_a_silent_one(scripted_server, tmp_path):
    """One byte every half second keeps the line busy but never completes the reply in the
    limit: the wait ends after FTP_TIMEOUT all the same."""
    srv = scripted_server
    text = b'257 "/" is the current directory, told very slowly.\r\n'

    def trickle(ctx, cmd):
        for i in range(len(text)):
            ctx.send(text[i:i + 1])
            ctx._sleep(0.5)

    srv.replies["SYST"] = Sequence([BUILTIN, trickle])
    res = run_client(OPTIONS, input=script(srv, "system", "lcd %s" % tmp_path),
                     env=LIMIT, timeout=20)
    assert res.returncode == 1, res
    assert "ftp: timed out waiting for a reply (not complete within 2 seconds)\n" in res.err, res
    assert "ftp: no reply from the server; connection closed.\n" in res.err, res
    # Given up within the limit: the rest of the script ran long before the reply could end.
    assert "Local directory now %s\n" % tmp_path in res.out, res
    assert "told very slowly" not in res.out, res


@pytest.mark.parametrize("host", ["127.0.0.1", pytest.param("::1", marks=skip_without_ipv6())])
@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
def test_stalled_data_times_out_into_the_abort(host, passive, tmp_path):
    """The server sends a first block and then nothing: the wait for data ends, the
    transfer is aborted as after Ctrl-C, and the connection stays usable."""
    srv = ScriptedServer(host=host).start()
    try:
        srv.files["slow"] = Stream(b"x" * 1000, interval=60, count=2)
        lines = (["passive"] if passive else []) + ["get slow", "pwd"]
        res = run_client(OPTIONS, input=script(srv, *lines), env=LIMIT, cwd=tmp_path,
                         timeout=30)
        assert res.returncode == 1, res
        assert "ftp: timed out waiting for data (nothing for 2 seconds)\n" in res.err, res
        assert "receive aborted\n" in res.out, res
        assert "ABOR" in srv.verbs and srv.verbs[-2:] == ["PWD", "QUIT"], srv.verbs
        assert '257 "/"' in res.out
        assert (tmp_path / "slow").read_bytes() == b"x" * 1000
    finally:
        srv.stop()
    assert not srv.errors, srv.errors


def test_server_that_never_connects_times_out_into_the_abort(scripted_server, tmp_path):
    srv = scripted_server
    srv.replies["RETR"] = b"150 Opening, but no connection will come.\r\n"
    # The server's answer to the abort of the transfer it never began: both replies.
    srv.abort_idle_reply = b"426 No connection came.\r\n226 Abort successful.\r\n"
    res = run_client(OPTIONS, input=script(srv, "get f", "pwd"), env=LIMIT, cwd=tmp_path,
                     timeout=30)
    assert res.returncode == 1, res
    assert ("ftp: timed out waiting for the data connection from the server (nothing for 2 "
            "seconds)\n") in res.err, res
    assert "receive aborted\n" in res.out, res
    assert srv.verbs[-3:] == ["ABOR", "PWD", "QUIT"], srv.verbs


@pytest.mark.parametrize("value", ["abc", "-5", "12x"])
def test_a_limit_that_is_no_number_is_reported_and_the_default_kept(scripted_server, value):
    res = run_client(OPTIONS, input=script(scripted_server, "pwd"),
                     env={"FTP_TIMEOUT": value}, timeout=30)
    assert ("ftp: FTP_TIMEOUT=%s is not a number of seconds; using 300\n" % value) in res.err
    assert '257 "/"' in res.out


def test_on_a_terminal_the_silent_server_is_waited_for_until_ctrl_c(scripted_server):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([BUILTIN, NO_REPLY])
    with PtySession([srv.host, srv.port], env={"FTP_TIMEOUT": "1"}) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline("bob")
        s.expect("Password:")
        s.sendline("pw")
        s.expect("ftp> ")
        s.sendline("system")
        srv.wait_command("SYST", count=2)
        # Three times the batch limit: an interactive session keeps waiting.
        assert "timed out" not in s.read_for(3.0)
        for _ in range(2):
            s.send_intr()
            s.expect("^C\n")
        s.send_intr()
        s.expect("no reply from the server; connection closed.")
        s.expect("ftp> ")
        assert "timed out" not in s.transcript
        s.sendline("quit")
        assert s.wait_exit() == 0


@pytest.fixture
def unanswered_port():
    """A port on 127.0.0.1 whose connects see nothing: a listener that never accepts, its
    accept queue filled by connections of our own, so the kernel drops further SYNs."""
    try:
        with open("/proc/sys/net/ipv4/tcp_abort_on_overflow") as f:
            if f.read().strip() != "0":
                pytest.skip("tcp_abort_on_overflow is set: a full queue refuses at once")
    except OSError:
        pytest.skip("no /proc/sys/net/ipv4/tcp_abort_on_overflow: not Linux")
    listener = socket.socket()
    held = []
    try:
        listener.bind(("127.0.0.1", 0))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(4):
            c = socket.socket()
            held.append(c)
            c.settimeout(0.5)
            try:
                c.connect(("127.0.0.1", port))
            except socket.timeout:
                break          # the queue is full: this SYN went unanswered
        else:
            pytest.skip("the kernel kept accepting connections into a queue of 0")
        held.pop().close()
        yield port
    finally:
        for c in held:
            c.close()
        listener.close()


def test_connect_that_sees_nothing_times_out_and_the_next_command_runs(
        unanswered_port, scripted_server, tmp_path):
    srv = scripted_server
    lines = ["open 127.0.0.1 %d" % unanswered_port, "lcd %s" % tmp_path,
             "open %s %d" % (srv.host, srv.port), "user u p", "pwd"]
    # The kernel gives up a connect after about two minutes: the bound shows the limit ended it.
    res = run_client(OPTIONS, input="".join(l + "\n" for l in lines), env=LIMIT, timeout=30)
    assert ("ftp: timed out waiting for the connection to the server (nothing for 2 "
            "seconds)\n") in res.err, res
    assert "Local directory now %s\n" % tmp_path in res.out, res
    assert "Connected to 127.0.0.1.\n" in res.out and '257 "/"' in res.out, res
    assert srv.verbs[-2:] == ["PWD", "QUIT"], srv.verbs
    # The open that timed out failed: a script sees it.
    assert res.returncode == 1, res


def test_connect_to_the_command_line_host_that_times_out_fails_and_the_script_runs(
        unanswered_port):
    # As a refused connection does: the open fails (status 1) and the script is read.
    res = run_client(OPTIONS + ["127.0.0.1", str(unanswered_port)], input="lcd /\n",
                     env=LIMIT, timeout=30)
    assert ("ftp: timed out waiting for the connection to the server (nothing for 2 "
            "seconds)\n") in res.err, res
    assert "Local directory now /\n" in res.out, res
    assert res.returncode == 1, res


@pytest.mark.parametrize("silent", ["greeting", "after the greeting", "half a greeting"])
def test_command_line_host_that_goes_silent_fails_and_the_script_runs(silent, tmp_path):
    """The host on the command line greets (or not) and then says nothing: the open fails
    after FTP_TIMEOUT, the script is still read, and the run ends with status 1."""
    srv = ScriptedServer().start()
    try:
        options = OPTIONS
        if silent == "greeting":
            srv.greeting = b""
        elif silent == "half a greeting":
            srv.greeting = b"220-Welcome,\r\n"
        else:
            # The automatic authentication's AUTH is the first command: no answer comes.
            srv.replies["AUTH"] = NO_REPLY
            options = ["-n", "-v"]
        res = run_client(options + [srv.host, str(srv.port)],
                         input="pwd\nlcd %s\n" % tmp_path, env=LIMIT, timeout=30)
        assert "ftp: timed out waiting for a reply (" in res.err, res
        assert "ftp: no reply from the server; connection closed.\n" in res.err, res
        assert srv.verbs == ([] if options == OPTIONS else ["AUTH"]), srv.verbs
        assert res.out.endswith("Not connected.\nLocal directory now %s\n" % tmp_path), res
        assert res.returncode == 1, res
    finally:
        srv.stop()


@pytest.mark.parametrize("on_command_line", [False, True], ids=["prompt", "command-line"])
def test_on_a_terminal_a_connect_that_sees_nothing_waits_until_ctrl_c(unanswered_port,
                                                                      on_command_line):
    args = ["127.0.0.1", unanswered_port] if on_command_line else []
    with PtySession(args, env={"FTP_TIMEOUT": "1"}) as s:
        if not on_command_line:
            s.expect("ftp> ")
            s.sendline("open 127.0.0.1 %d" % unanswered_port)
        # Three times the batch limit: an interactive session keeps waiting.
        assert "timed out" not in s.read_for(3.0)
        assert s.alive()
        s.send_intr()
        if on_command_line:
            # Ctrl-C during the first connection ends the program, with status 0.
            assert s.wait_exit() == 0
        else:
            s.expect("ftp> ")
            s.sendline("quit")
            assert s.wait_exit() == 0
        assert "timed out" not in s.transcript
