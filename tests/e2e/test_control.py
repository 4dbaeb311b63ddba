# labels: scripted real
"""The control connection and the login, run as a user would: piped input for most cases, a
pseudo-terminal where the console matters. First against the scripted server (exact replies
and faults), then against real servers (vsftpd, pyftpdlib)."""

import os
import re
import socket
import subprocess

import pytest

from lib.harness import PtySession, ftp_bin, run_client
from lib.scripted_server import BUILTIN, CLOSE, Delay, Sequence, Steps


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def commands(srv):
    return [c.line for c in srv.commands]


def verbs(srv):
    return [c.verb for c in srv.commands]


def run(srv, input, args=("-v",), env=None, **kw):
    return run_client(list(args) + [srv.host, srv.port], input=input, env=env, **kw)


def write_netrc(home, text, mode=0o600):
    path = home / ".netrc"
    path.write_text(text)
    os.chmod(path, mode)
    return path


# -- the scripted server ------------------------------------------------------------------

def test_greeting_and_login_from_the_prompt(scripted_server):
    srv = scripted_server
    srv.greeting = b"220-Welcome\r\n220-second line\r\n inner\r\n220 ready\r\n"
    r = run(srv, "bob\nsecret\nquit\n")
    assert r.returncode == 0, r
    assert "Connected to 127.0.0.1.\n220-Welcome\n220-second line\n inner\n220 ready\n" in r.out
    assert "Name (127.0.0.1:tester): " in r.out
    assert "Password:" in r.err
    assert "secret" not in r.out + r.err
    assert "Remote system type is UNIX.\nUsing binary mode to transfer files.\n" in r.out
    assert [c for c in commands(srv) if not c.startswith("AUTH")] == [
        "USER bob", "PASS secret", "SYST", "QUIT"]


@pytest.mark.parametrize("env, prompt, answers, user", [
    ({}, "Name (127.0.0.1:tester): ", "\n", "tester"),
    ({"LOGNAME": None, "USER": None, "USERNAME": "winuser"}, "Name (127.0.0.1:winuser): ",
     "\n", "winuser"),
    ({"LOGNAME": None, "USER": "u2"}, "Name (127.0.0.1:u2): ", "\n", "u2"),
    ({"LOGNAME": None, "USER": None}, "Name (127.0.0.1): Name (127.0.0.1): ", "\n\nalice\n",
     "alice"),
])
def test_default_login_name(scripted_server, env, prompt, answers, user):
    r = run(scripted_server, answers + "pw\nquit\n", env=env)
    assert prompt in r.out, r
    assert "USER " + user in commands(scripted_server)


def test_end_of_input_at_the_name_prompt_gives_up_the_login(scripted_server):
    r = run(scripted_server, "")
    assert r.returncode == 1, r
    assert "Login failed.\n" in r.err
    assert "USER" not in verbs(scripted_server)
    assert "SYST" in verbs(scripted_server)


def test_long_name_answer_is_cut_and_the_rest_of_the_line_dropped(scripted_server):
    r = run(scripted_server, "n" * 100 + "\npw\nquit\n")
    assert r.returncode == 0, r
    assert "USER " + "n" * 78 in commands(scripted_server)
    assert "PASS pw" in commands(scripted_server)


def test_password_and_account_dialogue(scripted_server):
    srv = scripted_server
    srv.replies["PASS"] = b"332 Need account for login.\r\n"
    r = run(srv, "bob\npw\nacct1\nquit\n")
    assert "Account:" in r.err, r
    assert "Login failed" not in r.err
    assert ["USER bob", "PASS pw", "ACCT acct1"] == [c for c in commands(srv)
                                                    if c.split()[0] in ("USER", "PASS", "ACCT")]


def test_refused_login(scripted_server):
    srv = scripted_server
    srv.replies["PASS"] = b"530 Login incorrect.\r\n"
    r = run(srv, "bob\nbad\nquit\n")
    assert "530 Login incorrect.\n" in r.out, r
    assert "Login failed.\n" in r.err
    assert "SYST" in verbs(srv)


@pytest.mark.parametrize("pwd_reply, expect_pass", [
    (BUILTIN, False),
    (b"530 Please login with USER and PASS.\r\n", True),
])
def test_user_accepted_without_password_is_probed_with_pwd(scripted_server, pwd_reply,
                                                           expect_pass):
    srv = scripted_server
    srv.replies["USER"] = b"232 User logged in, authorized by security data exchange.\r\n"
    srv.replies["PWD"] = pwd_reply
    r = run(srv, "bob\nquit\n")
    assert r.returncode == 0, r
    assert "Login failed" not in r.err
    assert ("PASS vacat" in commands(srv)) == expect_pass
    assert "Password:" not in r.err
    # The probe runs with verbose 0: a refusal shows only its text, a success nothing.
    assert "\n257" not in r.out and "530 Please" not in r.out
    assert ("\nPlease login with USER and PASS.\n" in r.out) == expect_pass


def test_login_from_netrc_with_account_and_init_macro(scripted_server, tmp_home):
    srv = scripted_server
    write_netrc(tmp_home, "machine 127.0.0.1 login nb password np account na\n"
                          "macdef init\naccount frominit\n\n")
    r = run(srv, "quit\n", env={"HOME": tmp_home})
    assert r.returncode == 0, r
    assert "Name (" not in r.out and "Password:" not in r.err
    assert [c for c in commands(srv) if c.split()[0] in ("USER", "PASS", "ACCT")] == [
        "USER nb", "PASS np", "ACCT na", "ACCT frominit"]


def test_netrc_with_open_permissions_gives_up_the_login(scripted_server, tmp_home):
    write_netrc(tmp_home, "machine 127.0.0.1 login nb password np\n", mode=0o644)
    r = run(scripted_server, "quit\n", env={"HOME": tmp_home})
    assert r.returncode == 1, r
    assert "Error - .netrc file not correct mode.\nRemove password or correct mode.\n" in r.err
    assert "USER" not in verbs(scripted_server)


def test_debug_echo_hides_the_password(scripted_server):
    r = run(scripted_server, "bob\nsecret\nuser carol pw2\nquit\n", args=("-v", "-d"))
    assert r.returncode == 0, r
    assert "---> USER bob\n" in r.out
    assert r.out.count("---> PASS XXXX\n") == 2
    assert "---> SYST\n" in r.out and "---> QUIT\n" in r.out
    assert "secret" not in r.out and "pw2" not in r.out
    # With debug on, the SYST exchange is shown.
    assert "215 UNIX Type: L8\n" in r.out


def test_telnet_option_requests_in_the_greeting_are_refused(scripted_server):
    srv = scripted_server
    srv.greeting = b"\xff\xfb\x01220 \xff\xfd\x18hello\r\n"
    r = run(srv, "bob\npw\nquit\n")
    assert r.returncode == 0, r
    assert "220 hello\n" in r.out
    assert srv.session.telnet == [b"\xff\xfe\x01", b"\xff\xfc\x18"]


def test_421_reply_closes_the_connection(scripted_server):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([BUILTIN, Steps(b"421 Timeout, closing.\r\n", CLOSE)])
    r = run(srv, "bob\npw\nsystem\nsystem\nquit\n")
    assert r.returncode == 1, r
    assert "421 Timeout, closing.\n" in r.out
    assert "Not connected.\n" in r.out
    assert "remote server has closed connection" not in r.out


def test_unexpected_end_of_file_loses_the_connection(scripted_server):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([BUILTIN, CLOSE])
    r = run(srv, "bob\npw\nsystem\nsystem\nquit\n")
    assert r.returncode == 1, r
    assert "421 Service not available, remote server has closed connection\n" in r.out
    assert "Not connected.\n" in r.out


@pytest.mark.parametrize("replies, sent, not_sent", [
    ({"AUTH": CLOSE}, ["AUTH GSSAPI"], 2),
    ({"USER": Steps(b"421 Bye.\r\n", CLOSE)}, ["AUTH GSSAPI", "USER bob"], 1),
])
def test_server_lost_during_open_still_gets_the_login_and_system_type_steps(
        scripted_server, replies, sent, not_sent):
    srv = scripted_server
    srv.replies.update(replies)
    r = run(srv, "bob\nsystem\nquit\n")
    assert r.returncode == 1, r
    # The name is asked for and taken as the answer, not as a command.
    assert "Name (127.0.0.1:tester): " in r.out, r
    assert "?Invalid command" not in r.out, r
    assert "Login failed.\n" in r.err, r
    # USER (when the server went at AUTH) and SYST find no control connection; no failed
    # system call is behind that, so no system error text goes with it.
    assert r.err.count("No control connection for command\n") == not_sent, r
    assert "No control connection for command:" not in r.err, r
    assert "Remote system type" not in r.out, r
    assert "Not connected.\n" in r.out, r
    assert commands(srv) == sent, r


def test_quit_answered_by_a_close(scripted_server):
    srv = scripted_server
    srv.replies["QUIT"] = CLOSE
    r = run(srv, "bob\npw\nquit\n")
    assert r.returncode == 0, r
    assert "421" not in r.out
    assert verbs(srv)[-1] == "QUIT"


def test_close_then_commands_need_a_connection(scripted_server):
    srv = scripted_server
    r = run(srv, "bob\npw\nclose\nsystem\nquit\n")
    assert r.returncode == 1, r
    assert "221" in r.out
    assert "Not connected.\n" in r.out
    assert verbs(srv).count("QUIT") == 1
    srv.wait_closed()


@pytest.mark.parametrize("reply, shown, hidden", [
    (b"215 UNIX Type: L8\r\n", "Remote system type is UNIX.\nUsing binary mode to transfer files.\n",
     "215 UNIX"),
    (b"215 TOPS20\r\n", "Remote system type is TOPS20.\nRemember to set tenex mode when "
     "transfering binary files from this machine.\n", "Using binary"),
    (b"215 Windows_NT. more\r\n", "Remote system type is Windows_NT.\n", "Using binary"),
    (b"502 No SYST.\r\n", "", "Remote system type"),
])
def test_system_type_after_login(scripted_server, reply, shown, hidden):
    srv = scripted_server
    srv.replies["SYST"] = reply
    r = run(srv, "bob\npw\nstatus\nquit\n")
    assert shown in r.out, r
    assert hidden not in r.out
    # Only a UNIX L8 server makes binary the default type.
    assert ("Type: binary" in r.out) == reply.startswith(b"215 UNIX Type: L8"), r.out


def test_system_command_shows_the_reply_only(scripted_server):
    r = run(scripted_server, "bob\npw\nsystem\nquit\n")
    assert r.out.count("215 UNIX Type: L8\n") == 1, r
    assert r.out.count("Remote system type is") == 1


def test_user_command(scripted_server):
    srv = scripted_server
    r = run(srv, "user carol pw2 acc\nuser\n\nuser a b c d\nquit\n", args=("-v", "-n"))
    assert r.returncode == 1, r
    assert [c for c in commands(srv) if c.split()[0] in ("USER", "PASS", "ACCT")] == [
        "USER carol", "PASS pw2", "ACCT acc"]
    assert r.out.count("usage: user username [password] [account]\n") == 2


def test_user_command_sends_pass_vacat_after_a_class_2_user(scripted_server):
    srv = scripted_server
    srv.replies["USER"] = b"232 Logged in.\r\n"
    srv.replies["PASS"] = b"503 Already logged in.\r\n"
    r = run(srv, "user carol\nquit\n", args=("-v", "-n"))
    assert "PASS vacat" in commands(srv), r
    assert "Login failed.\n" in r.out


def test_account_command_joins_its_words(scripted_server):
    r = run(scripted_server, "account a b c\nquit\n", args=("-v", "-n"))
    assert "ACCT abc" in commands(scripted_server), r


def test_open_refusals(scripted_server):
    srv = scripted_server
    lines = ["open 127.0.0.1 %s" % p for p in ("0", "abc", "65536")]
    lines += ["open %s %d" % (srv.host, srv.port), "bob", "pw", "open otherhost", "quit"]
    r = run_client(["-v"], input="\n".join(lines) + "\n")
    assert r.returncode == 1, r
    for p in ("0", "abc", "65536"):
        assert "127.0.0.1: bad port number-- %s\nusage: open host-name [port]\n" % p in r.out
    assert "Already connected to 127.0.0.1, use close first.\n" in r.out
    assert len(srv.sessions) == 1


def test_open_port_wraps_to_16_bits(scripted_server):
    srv = scripted_server
    r = run_client(["-v"], input="open 127.0.0.1 %d\nbob\npw\nquit\n" % (srv.port + 65536))
    assert "Connected to 127.0.0.1." in r.out, r
    assert "USER bob" in commands(srv)


def test_connect_refused():
    port = free_port()
    r = run_client(["-v"], input="open 127.0.0.1 %d\nquit\n" % port)
    assert r.returncode == 1, r
    assert "ftp: connect: Connection refused\n" in r.err


# Runs a program with its own view of /etc/hosts (a private mount namespace; needs root).
_WITH_HOSTS = ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /etc/hosts && exec "$@"']


def addresses_of(name, hosts):
    """The IPv4 addresses of `name`, in the resolver's order, under the hosts file `hosts`."""
    r = subprocess.run(_WITH_HOSTS + [str(hosts), "getent", "ahostsv4", name],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r
    order = []
    for line in r.stdout.splitlines():
        addr = line.split()[0]
        if addr not in order:
            order.append(addr)
    return order


@pytest.mark.skipif(os.geteuid() != 0, reason="a private /etc/hosts needs root")
@pytest.mark.parametrize("listening", [True, False], ids=["last-answers", "all-refuse"])
def test_every_address_of_a_name_is_tried_in_turn(tmp_path, listening):
    from lib.scripted_server import ScriptedServer
    hosts = tmp_path / "hosts"
    hosts.write_text("127.0.0.1 localhost\n127.0.0.7 multi\n127.0.0.1 multi\n127.0.0.8 multi\n")
    order = addresses_of("multi", hosts)
    assert sorted(order) == ["127.0.0.1", "127.0.0.7", "127.0.0.8"], order
    # The address that answers comes last, whatever order the resolver chose.
    with ScriptedServer(host=order[-1]) as srv:
        port = srv.port
        if not listening:
            srv.stop()
        r = run_client(["-v", "-n"], input="open multi %d\nquit\n" % port,
                       program=_WITH_HOSTS + [str(hosts), ftp_bin()])
    assert r.returncode == (0 if listening else 1), r
    for first, then in zip(order, order[1:]):
        assert "ftp: connect to address %s: Connection refused\n" % first in r.err, r
        assert "Trying %s...\n" % then in r.out, r
    if listening:
        assert "Connected to multi.\n" in r.out, r
        assert "ftp: connect:" not in r.err, r
    else:
        assert "ftp: connect: Connection refused\n" in r.err, r
        assert "Connected to" not in r.out, r


@pytest.mark.parametrize("greeting, shown", [
    (b"530 Not welcome.\r\n", "530 Not welcome.\n"),
    (CLOSE, "421 Service not available, remote server has closed connection\n"),
])
def test_bad_greeting_leaves_no_connection(scripted_server, greeting, shown):
    srv = scripted_server
    srv.greeting = greeting
    r = run(srv, "system\nquit\n")
    assert r.returncode == 1, r
    assert shown in r.out
    assert "Not connected.\n" in r.out
    assert verbs(srv) == []


@pytest.mark.parametrize("greeting", [CLOSE, b"421 Go away.\r\n", b"530 Not welcome.\r\n"])
def test_bad_greeting_on_the_second_connection_leaves_the_primary_alone(scripted_server,
                                                                         greeting):
    from lib.scripted_server import ScriptedServer
    primary = scripted_server
    second = ScriptedServer().start()
    try:
        second.greeting = greeting
        r = run(primary, "bob\npw\nproxy open 127.0.0.1 %d\nsystem\nquit\n" % second.port)
    finally:
        second.stop()
    assert r.returncode == 1, r
    assert "No control connection" not in r.err, r
    # The primary connection still answers and is closed with QUIT.
    assert verbs(primary)[-3:] == ["SYST", "SYST", "QUIT"], r
    assert "215 UNIX Type: L8\n" in r.out, r


@pytest.mark.parametrize("replies, lines", [
    ({"QUIT": Steps(b"421 Bye.\r\n", CLOSE)}, ["proxy open 127.0.0.1 %d", "v", "w", "proxy close"]),
    ({"USER": Steps(b"421 Bye.\r\n", CLOSE)}, ["proxy open 127.0.0.1 %d", "v"]),
    ({"USER": b"232 Logged in.\r\n", "PWD": Steps(b"421 Bye.\r\n", CLOSE)},
     ["proxy open 127.0.0.1 %d", "v"]),
])
def test_second_server_lost_under_proxy_sends_nothing_to_the_primary(scripted_server, replies,
                                                                     lines):
    from lib.scripted_server import ScriptedServer
    primary = scripted_server
    second = ScriptedServer().start()
    try:
        second.replies.update(replies)
        script = ["bob", "pw", "macdef init", "site frominit", ""]
        script += [l % second.port if "%d" in l else l for l in lines] + ["system", "quit"]
        r = run(primary, "\n".join(script) + "\n")
    finally:
        second.stop()
    assert r.returncode == 1, r
    assert "Not connected." not in r.out, r
    # The login, `system` and the QUIT of `quit`; no login or SYST of the second's.
    assert [c for c in commands(primary) if not c.startswith("AUTH")] == [
        "USER bob", "PASS pw", "SYST", "SYST", "QUIT"], r


def test_reset_under_proxy_stops_when_the_second_server_is_lost(scripted_server):
    from lib.scripted_server import ScriptedServer
    primary = scripted_server
    primary.replies["NOOP"] = b"200 ok\r\n550 extra\r\n"
    second = ScriptedServer().start()
    try:
        second.replies["NOOP"] = Steps(b"200 ok\r\n421 Bye.\r\n", CLOSE)
        script = ["bob", "pw", "quote noop", "proxy open 127.0.0.1 %d" % second.port, "v", "w",
                  "proxy quote noop", "proxy reset", "verbose", "reset", "quit"]
        r = run(primary, "\n".join(script) + "\n")
    finally:
        second.stop()
    assert r.returncode == 1, r
    assert "421 Bye.\n" in r.out, r
    # The primary's waiting reply is left to its own reset (verbose off by then: text only).
    assert "550 extra" not in r.out and "\nextra\n" in r.out, r


def test_password_prompt_on_a_terminal_does_not_echo(scripted_server):
    srv = scripted_server
    with PtySession([srv.host, srv.port]) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline("bob")
        s.expect("Password:")
        s.sendline("hunter2")
        s.expect("ftp> ")
        s.sendline("quit")
        assert s.wait_exit() == 0
        assert "hunter2" not in s.transcript
        assert "PASS hunter2" in commands(srv)


def test_password_prompt_goes_to_standard_error_also_on_a_terminal(scripted_server, tmp_path):
    srv = scripted_server
    err = tmp_path / "stderr"
    # The terminal is the controlling one and standard input and output; standard error is
    # a file.
    program = ["/bin/sh", "-c", 'exec "$0" "$@" 2>"$ERR_FILE"', ftp_bin()]
    with PtySession([srv.host, srv.port], env={"ERR_FILE": err}, program=program) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline("bob")
        s.wait_echo(False)
        s.sendline("hunter2")
        s.expect("ftp> ")
        s.sendline("quit")
        assert s.wait_exit() == 0
        assert "Password:" not in s.transcript
        assert "hunter2" not in s.transcript
    assert err.read_text() == "Password:\n"
    assert "PASS hunter2" in commands(srv)


def test_input_typed_ahead_of_the_password_prompt_ending_is_kept(scripted_server):
    srv = scripted_server
    with PtySession([srv.host, srv.port]) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline("bob")
        s.expect("Password:")
        s.wait_echo(False)
        # The password and the first command in one go: the command is read at the prompt.
        s.send(b"hunter2\npwd\n")
        s.expect('257 "/" is the current directory.')
        s.expect("ftp> ")
        s.sendline("quit")
        assert s.wait_exit() == 0
        assert "hunter2" not in s.transcript
    assert "PASS hunter2" in commands(srv)
    assert "PWD" in verbs(srv)


def test_interrupt_at_the_password_prompt_exits_with_status_2(scripted_server):
    srv = scripted_server
    with PtySession([srv.host, srv.port]) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline("bob")
        s.expect("Password:")
        s.send_intr()
        assert s.wait_exit() == 2
    assert "PASS" not in verbs(srv)


def test_interrupt_during_a_slow_reply_waits_for_it(scripted_server):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([BUILTIN, Delay(1.5, b"215 UNIX Type: L8\r\n")])
    with PtySession([srv.host, srv.port]) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline("bob")
        s.expect("Password:")
        s.sendline("pw")
        s.expect("ftp> ")
        s.sendline("system")
        srv.wait_command("SYST", count=2)
        s.send_intr()
        s.expect("215 UNIX Type: L8")
        s.expect("ftp> ")
        s.sendline("quit")
        assert s.wait_exit() == 0


# -- real servers ---------------------------------------------------------------------------

@pytest.fixture(params=["vsftpd", "pyftpdlib"])
def real_server(request):
    from lib.servers import PyftpdlibServer, VsftpdServer
    cls = VsftpdServer if request.param == "vsftpd" else PyftpdlibServer
    with cls() as srv:
        yield srv


def test_real_server_login_from_the_prompt(real_server):
    srv = real_server
    r = run_client(["-v", srv.host, srv.port],
                   input="%s\n%s\nsystem\nclose\nquit\n" % (srv.user, srv.password))
    assert r.returncode == 0, r
    assert "Connected to 127.0.0.1.\n220" in r.out
    assert re.search(r"^230", r.out, re.M), r.out
    assert "Login failed" not in r.err
    assert "215 UNIX Type: L8\n" in r.out
    assert re.search(r"^221", r.out, re.M)


def test_real_server_login_from_netrc(real_server, tmp_home):
    srv = real_server
    write_netrc(tmp_home, "machine localhost login %s password %s\n" % (srv.user, srv.password))
    r = run_client(["-v", "localhost", srv.port], input="system\nquit\n",
                   env={"HOME": tmp_home})
    assert r.returncode == 0, r
    assert "Connected to localhost." in r.out
    assert "Name (" not in r.out
    assert re.search(r"^230", r.out, re.M), r.out
    assert "Remote system type is UNIX.\n" in r.out


def test_real_server_user_command(real_server):
    srv = real_server
    r = run_client(["-v", "-n", srv.host, srv.port],
                   input="user %s %s\nsystem\nquit\n" % (srv.user, srv.password))
    assert r.returncode == 0, r
    assert "Name (" not in r.out
    assert re.search(r"^230", r.out, re.M), r.out
    assert "215 UNIX Type: L8\n" in r.out


def test_real_server_stopped_under_the_client(real_server):
    srv = real_server
    with PtySession(["-v", srv.host, srv.port]) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.sendline(srv.user)
        s.expect("Password:")
        s.sendline(srv.password)
        s.expect("ftp> ")
        srv.stop()
        s.sendline("system")
        s.expect("421 Service not available, remote server has closed connection")
        s.expect("ftp> ")
        s.sendline("system")
        s.expect("Not connected.")
        s.sendline("quit")
        assert s.wait_exit() == 0
