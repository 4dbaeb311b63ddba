# labels: scripted
"""A hostile or broken server against the client: replies without a code, a lost primary
connection under the multiple-file commands, the -x rule, replies during an active-mode
accept, odd name lists, failed transfers after data, third party addresses and garbage
MDTM replies. Every case is scripted; every wait is bounded."""

import os

import pytest

from lib.harness import run_client
from lib.scripted_server import BUILTIN, CLOSE, Delay, ScriptedServer, Sequence, Steps, Stream

OPTIONS = ["-u", "-n"]


def run_script(srv, *lines, options=OPTIONS, cwd=None, timeout=30, env=None):
    """Open `srv`, log in, run `lines` with piped input; returns the ClientResult."""
    text = "open 127.0.0.1 %d\nuser u p\n" % srv.port + "".join(l + "\n" for l in lines)
    return run_client(list(options), input=text, cwd=cwd, timeout=timeout, env=env)


# -- replies without a three-digit code ---------------------------------------------------

@pytest.mark.parametrize("greeting", [b"\r\n", b" 220 ready\r\n", b"hello\r\n", b"22 x\r\n"])
def test_a_greeting_without_a_code_is_no_welcome(scripted_server, greeting):
    scripted_server.greeting = greeting
    res = run_script(scripted_server, "status")
    assert "no three-digit code" in res.err, res
    assert "Not connected." in res.out, res
    assert "USER" not in scripted_server.verbs, res


def test_a_command_answered_without_a_code_fails(scripted_server):
    scripted_server.replies["CWD"] = b"OK then\r\n"
    scripted_server.replies["MKD"] = b'257 "d" created.\r\n'
    res = run_script(scripted_server, "cd x", "mkdir d")
    assert res.err.count("no three-digit code") == 1, res
    # The connection goes on: the next command is answered as usual.
    assert "MKD d" in scripted_server.lines, res


# -- the primary connection lost under a multiple-file command ----------------------------

def names_list(count):
    return b"".join(b"f%d\r\n" % i for i in range(count))


@pytest.mark.parametrize("lines,verb", [
    (["mget *"], "RETR"),
    (["mdelete *"], "DELE"),
    (["mls a b c d e f g h out"], "NLST"),
])
@pytest.mark.parametrize("loss", ["421", "close"])
def test_primary_lost_ends_the_multiple_file_command_with_one_message(tmp_path, lines, verb,
                                                                     loss):
    with ScriptedServer() as srv:
        srv.nlst_data = names_list(2000)
        for i in range(2000):
            srv.files["f%d" % i] = b"x"
        end = Steps(b"421 Closing.\r\n", CLOSE) if loss == "421" else CLOSE
        # The fifth action fails (mget's and mdelete's listing is an NLST of its own).
        srv.replies[verb] = Sequence([BUILTIN] * 4 + [end])
        res = run_script(srv, "prompt", *lines, cwd=tmp_path)
        assert res.returncode == 1, res
        assert srv.verbs.count(verb) == 5, res
        assert res.err.count("connection lost; the remaining names were not tried") == 1, res
        assert "No control connection" not in res.err, res


# -- -x never falls back to a clear-text login ---------------------------------------------

# No credentials anywhere: the security exchange fails on the client's side.
NO_CREDENTIALS = {"KRB5CCNAME": "FILE:/nonexistent/ccache", "KRB5_CONFIG": "/dev/null"}


@pytest.mark.parametrize("auth_reply", [b"502 Not here.\r\n", b"334 Go ahead.\r\n"])
@pytest.mark.parametrize("encrypt", [True, False])
def test_x_ends_the_connection_when_the_security_exchange_fails(scripted_server, auth_reply,
                                                                encrypt):
    srv = scripted_server
    srv.replies["AUTH"] = auth_reply
    srv.replies["ADAT"] = b"535 No.\r\n"
    options = ["-x"] if encrypt else []
    res = run_client(options + ["127.0.0.1", str(srv.port)], input="bob\nsecret\nstatus\n",
                     env=NO_CREDENTIALS)
    assert res.returncode == (1 if encrypt else 0), res
    assert "AUTH GSSAPI" in srv.lines, res
    if encrypt:
        assert "no clear-text login was attempted" in res.err, res
        assert "Name (" not in res.out, res
        assert "USER" not in srv.verbs and "PASS" not in srv.verbs, res
        assert srv.lines[-1] == "QUIT", res
        assert "Not connected." in res.out, res
    else:
        # Without -x the clear-text login after a failed exchange stays.
        assert "no clear-text login" not in res.err, res
        assert "USER bob" in srv.lines and "PASS secret" in srv.lines, res


# -- active mode: a reply while the data connection is awaited ----------------------------

@pytest.mark.parametrize("final", [b"425 Can't open data connection.\r\n",
                                   b"226 Nothing to send.\r\n",
                                   b"150 Still opening.\r\n425 Gave up.\r\n"])
@pytest.mark.parametrize("line,verb", [("get f", "RETR"), ("put up", "STOR"), ("ls", "LIST")])
def test_active_mode_wait_ends_at_a_reply_on_the_control_connection(tmp_path, scripted_server,
                                                                    final, line, verb):
    srv = scripted_server
    (tmp_path / "up").write_bytes(b"upload")
    srv.replies[verb] = Steps(b"150 Opening data connection.\r\n", Delay(0.3, final))
    res = run_script(srv, "verbose", line, "pwd", cwd=tmp_path, timeout=15)
    assert res.returncode == (0 if final.startswith(b"226") else 1), res
    assert final.decode().splitlines()[-1] in res.out, res
    # The reply was the transfer's: the next command gets its own.
    assert res.out.rstrip().endswith("221 Goodbye."), res
    assert '257 "/" is the current directory.' in res.out, res
    assert "PORT" in " ".join(srv.verbs), res
    assert "ABOR" not in srv.verbs, res
    assert srv.data_connections == [], res


# -- odd name lists -------------------------------------------------------------------------

@pytest.mark.parametrize("line,verb", [("mget *", "RETR"), ("mdelete *", "DELE")])
def test_empty_lines_in_a_name_list_are_skipped(tmp_path, scripted_server, line, verb):
    srv = scripted_server
    srv.nlst_data = b"\r\na\r\n\r\nb\r\n\r\n\r\nc\r\n\r\n"
    srv.files.update({"a": b"A", "b": b"B", "c": b"C"})
    res = run_script(srv, "prompt", line, cwd=tmp_path)
    assert res.returncode == 0, res
    assert [l for l in srv.lines if l.startswith(verb)] == [verb + " a", verb + " b",
                                                            verb + " c"], res
    if verb == "RETR":
        assert sorted(os.listdir(tmp_path)) == ["a", "b", "c"], res


@pytest.mark.parametrize("line", ["mget *", "mdelete a b"])
def test_an_endless_name_list_stops_at_its_bound_and_is_removed(tmp_path, scripted_server,
                                                                line):
    srv = scripted_server
    srv.nlst_data = Stream(b"name\r\n" * 200000, interval=0)
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    res = run_script(srv, "prompt", line, "pwd", cwd=tmp_path, env={"TMPDIR": tmp},
                     timeout=60)
    assert res.returncode == 1, res
    assert "list of remote names longer than 256 MB" in res.err, res
    assert os.listdir(tmp) == [], res
    # The listing was aborted and no name of it was used; the session goes on.
    assert "ABOR" in srv.verbs, res
    assert "RETR" not in srv.verbs and "DELE" not in srv.verbs, res
    assert srv.verbs.count("NLST") == 1, res
    assert srv.lines[-2] == "PWD", res


# -- a transfer that fails after data moved ------------------------------------------------

def serve_then_close(ctx, cmd):
    """The file's data, then the control connection closed without a final reply."""
    ctx._serve(ctx.server.files[cmd.arg])
    return CLOSE


@pytest.mark.parametrize("ending,shown", [
    (b"451 Local error in processing.\r\n", "451 Local error in processing.\n"),
    (b"421 Closing.\r\n", "421 Closing.\n"),
    (None, "421 Service not available, remote server has closed connection\n"),
])
@pytest.mark.parametrize("line,verb", [("get f", "RETR"), ("put up", "STOR")])
@pytest.mark.parametrize("verbose", [False, True])
def test_a_transfer_failing_after_data_is_reported_without_statistics(
        tmp_path, scripted_server, ending, shown, line, verb, verbose):
    srv = scripted_server
    srv.files["f"] = b"x" * 5000
    (tmp_path / "up").write_bytes(b"y" * 5000)
    if ending is None:
        srv.complete_reply = b""
        if verb == "RETR":
            srv.replies["RETR"] = serve_then_close
        else:
            srv.replies["STOR"] = lambda ctx, cmd: (ctx._receive("STOR", cmd.arg), CLOSE)[1]
    else:
        srv.complete_reply = ending
    res = run_script(srv, *(["verbose"] if verbose else []), line, cwd=tmp_path)
    assert res.returncode == 1, res
    assert res.out.count(shown) == 1, res
    assert "bytes received" not in res.out and "bytes sent" not in res.out, res
    assert [u.name for u in srv.uploads] == (["up"] if verb == "STOR" else []), res


@pytest.mark.parametrize("line", ["get f", "put up"])
def test_a_completed_transfer_still_gets_its_statistics(tmp_path, scripted_server, line):
    srv = scripted_server
    srv.files["f"] = b"x" * 5000
    (tmp_path / "up").write_bytes(b"y" * 5000)
    quiet = run_script(srv, line, cwd=tmp_path)
    assert quiet.out == "", quiet
    loud = run_script(srv, "verbose", line, cwd=tmp_path)
    assert "226 Transfer complete.\n5000 bytes " in loud.out, loud


# -- the server-to-server transfer passes on only what it checked -------------------------

def proxy_run(first, second, *lines):
    return run_script(first, "proxy open 127.0.0.1 %d" % second.port, "proxy user v w", *lines)


def test_third_party_port_names_the_passive_servers_own_address():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = b"through the servers"
        # The 227 names an outside host; only its port is taken.
        second.pasv_announce_host = "10.9.8.7"
        res = proxy_run(first, second, "proxy get src dst")
        assert res.out.endswith("local: dst remote: src\n"), res
        ports = [l for l in first.lines if l.startswith("PORT ")]
        assert len(ports) == 1 and ports[0].startswith("PORT 127,0,0,1,"), res
        assert [(u.name, u.data) for u in second.uploads] == [("dst", b"through the servers")]


@pytest.mark.parametrize("pasv_reply", [
    b"227 Entering Passive Mode (1,2,3).\r\n",
    b"227 Entering Passive Mode (127,0,0,1,300,1).\r\n",
    b"227 Entering Passive Mode (127,0,0,1,4).\r\n",
    b"227 Entering Passive Mode.\r\n",
    b"200 Passive, somewhere.\r\n",
])
def test_third_party_refuses_a_227_it_cannot_read(pasv_reply):
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = b"data"
        second.replies["PASV"] = pasv_reply
        res = proxy_run(first, second, "proxy get src dst", "pwd")
        assert "passive reply could not be read; no third party transfer" in res.out, res
        assert not [l for l in first.lines if l.split()[0] in ("PORT", "RETR")], res
        assert "STOR" not in second.verbs, res
        assert res.out.rstrip().endswith('257 "/" is the current directory.'), res


# -- garbage MDTM replies ------------------------------------------------------------------

@pytest.mark.parametrize("reply", [b"213 99999999999999\r\n", b"213 -2020101010101\r\n",
                                   b"213 20230230120000\r\n", b"213 soon\r\n"])
def test_a_garbage_mdtm_reply_is_no_date(tmp_path, scripted_server, reply):
    srv = scripted_server
    srv.replies["MDTM"] = reply
    srv.files["f"] = b"remote"
    (tmp_path / "f").write_bytes(b"local")
    res = run_script(srv, "modtime f", "newer f", cwd=tmp_path)
    text = reply.decode().strip()
    assert res.out == ("f: modification time could not be read from the reply: %s\n" % text) * 2, res
    assert "GMT" not in res.out, res
    # Nothing to compare: newer fetches nothing.
    assert "RETR" not in srv.verbs, res
    assert (tmp_path / "f").read_bytes() == b"local"


# -- replies out of step with the commands ---------------------------------------------------

def _only_for(name, prelim=None, complete=None):
    """A RETR action that serves `name` with other preliminary or final replies."""
    def act(ctx, cmd):
        srv = ctx.server
        saved = srv.prelim_reply, srv.complete_reply
        if cmd.arg == name:
            if prelim is not None:
                srv.prelim_reply = prelim
            if complete is not None:
                srv.complete_reply = complete
        try:
            ctx.builtin(cmd)
        finally:
            srv.prelim_reply, srv.complete_reply = saved
    return act


# What each surprise does to the second file's exchange (or right after the first's).
SURPRISES = {
    "an extra 226 after the set-up": lambda srv, setup: srv.replies.update(
        {setup: Sequence([BUILTIN, Steps(BUILTIN, b"226 Extra.\r\n")])}),
    "an extra 150 after a completion": lambda srv, setup: srv.replies.update(
        {"RETR": Sequence([Steps(BUILTIN, b"150 Extra.\r\n")])}),
    "a doubled 226": lambda srv, setup: srv.replies.update(
        {"RETR": Sequence([Steps(BUILTIN, b"226 Again.\r\n")])}),
    "a 226 before the data": lambda srv, setup: srv.replies.update(
        {"RETR": _only_for("f2", prelim=b"150 Here.\r\n226 Early.\r\n", complete=b"")}),
    "a 150 where 226 is due": lambda srv, setup: srv.replies.update(
        {"RETR": _only_for("f2", complete=b"150 Not yet.\r\n226 Transfer complete.\r\n")}),
}


@pytest.mark.parametrize("pipeline", [False, True], ids=["lock-step", "pipeline"])
@pytest.mark.parametrize("mode", ["passive", "active"])
@pytest.mark.parametrize("surprise", sorted(SURPRISES))
def test_a_reply_out_of_place_never_passes_for_a_finished_file(tmp_path, scripted_server, surprise,
                                                               mode, pipeline):
    srv = scripted_server
    contents = {name: (name * 1000).encode() for name in ("f1", "f2", "f3")}
    srv.files.update(contents)
    SURPRISES[surprise](srv, "PASV" if mode == "passive" else "PORT")
    lines = ["prompt", "glob"] + (["passive"] if mode == "passive" else []) + \
        (["pipeline"] if pipeline else []) + ["mget f1 f2 f3", "pwd"]
    res = run_script(srv, *lines, cwd=tmp_path, timeout=40)
    arrived = {n for n, data in contents.items()
               if (tmp_path / n).exists() and (tmp_path / n).read_bytes() == data}
    # A file is there whole, or it failed; a surprise that cost a file fails the run.
    for name in contents:
        if (tmp_path / name).exists() and name not in arrived:
            assert "does not answer" in res.err, (name, res)
    if arrived != set(contents):
        assert res.returncode == 1, res
        assert "does not answer" in res.err, res
    assert {"f1", "f3"} <= arrived, res
    # Back in step: the command after the mget gets its own reply.
    assert res.out.count('257 "/" is the current directory.') == 1, res
    assert res.out.rstrip().endswith('257 "/" is the current directory.'), res
