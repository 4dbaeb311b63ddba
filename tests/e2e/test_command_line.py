# labels: scripted
"""What follows the options on the command line: ftp:// and ftps:// URLs (a file fetched and
the program ended with its status, a directory left at the prompt, the login they name,
several in one run), the user@host and host:port forms, bad URLs; the usage line of a bad
option; the unknown-host message when standard output and standard error are apart."""

import re

import pytest

from lib.harness import PtySession, run_client
from lib.scripted_server import ScriptedServer
from lib.servers import skip_without_ipv6

PASSWORD = "p:w d@x"            # as sent; in the URL p%3Aw%20d%40x
ENCODED_PASSWORD = "p%3Aw%20d%40x"


def serve_files(srv, files):
    """Files for RETR, and a CWD that takes only the directories they are in (as a real
    server would)."""
    srv.files.update(files)
    srv.replies["CWD"] = lambda ctx, cmd: (
        b"250 Okay.\r\n" if any(f.startswith(cmd.arg + "/") for f in srv.files)
        else b"550 Not a directory.\r\n")


def url(srv, path="", user="u:p@", scheme="ftp"):
    return "%s://%s127.0.0.1:%d%s" % (scheme, user, srv.port, path)


# -- a file URL: fetched, then the program ends with the transfer's status -----------------

@pytest.mark.parametrize("retr,status", [(None, 0), (b"550 No such file.\r\n", 1)])
def test_file_url_is_fetched_and_the_program_ends_with_its_status(scripted_server, tmp_path,
                                                                   retr, status):
    srv = scripted_server
    serve_files(srv, {"pub/a.txt": b"alpha\n"})
    if retr:
        srv.replies["RETR"] = retr
    # Input left unread shows that no prompt followed the fetch.
    res = run_client([url(srv, "/pub/a.txt")], input="pwd\n", cwd=tmp_path)
    assert res.returncode == status, res
    assert "USER u" in srv.lines and "PASS p" in srv.lines, srv.lines
    assert "RETR pub/a.txt" in srv.lines and srv.lines[-1] == "QUIT", srv.lines
    assert "PWD" not in srv.lines[srv.lines.index("RETR pub/a.txt"):], srv.lines
    if retr:
        assert not (tmp_path / "a.txt").exists() or (tmp_path / "a.txt").read_bytes() == b""
    else:
        assert (tmp_path / "a.txt").read_bytes() == b"alpha\n"


def test_file_url_with_dash_o_dash_writes_only_the_data_to_standard_output(scripted_server,
                                                                              tmp_path):
    serve_files(scripted_server, {"a.bin": bytes(range(256)) * 64})
    res = run_client(["-o", "-", url(scripted_server, "/a.bin")], cwd=tmp_path)
    assert res.returncode == 0, res
    assert res.stdout == bytes(range(256)) * 64
    assert list(tmp_path.iterdir()) == []


def test_file_url_with_dash_o_takes_that_local_name(scripted_server, tmp_path):
    serve_files(scripted_server, {"a.txt": b"alpha\n"})
    res = run_client(["-o", "copy.txt", url(scripted_server, "/a.txt")], cwd=tmp_path)
    assert res.returncode == 0, res
    assert sorted(p.name for p in tmp_path.iterdir()) == ["copy.txt"]
    assert (tmp_path / "copy.txt").read_bytes() == b"alpha\n"


def test_several_urls_are_taken_in_turn_and_one_failure_sets_the_status(scripted_server, tmp_path):
    srv = scripted_server
    serve_files(srv, {"a.txt": b"alpha\n", "b.txt": b"beta\n"})
    res = run_client([url(srv, "/a.txt"), url(srv, "/nosuch"), url(srv, "/b.txt")], cwd=tmp_path)
    assert res.returncode == 1, res
    assert (tmp_path / "a.txt").read_bytes() == b"alpha\n"
    assert (tmp_path / "b.txt").read_bytes() == b"beta\n"
    assert [l for l in srv.lines if l.startswith("RETR")] == ["RETR a.txt", "RETR nosuch",
                                                              "RETR b.txt"], srv.lines
    assert srv.verbs.count("QUIT") == 3 and len(srv.sessions) == 3, srv.lines


# -- a directory URL: the prompt follows, there --------------------------------------------

@pytest.mark.parametrize("path,cwd", [("/pub/in%20coming/", "CWD pub/in coming"),
                                      ("/pub", "CWD pub"),
                                      ("//", "CWD /"),
                                      ("/%2Fetc/", "CWD /etc")])
def test_directory_url_changes_there_and_the_commands_follow(scripted_server, tmp_path, path, cwd):
    srv = scripted_server
    srv.files["pub/a.txt"] = b"alpha\n"    # every CWD is taken
    res = run_client([url(srv, path)], input="pwd\n", cwd=tmp_path)
    assert res.returncode == 0, res
    lines = srv.lines
    assert cwd in lines and lines.index(cwd) < lines.index("PWD"), lines
    assert "RETR" not in srv.verbs, lines


# -- the login a URL names ----------------------------------------------------------------

def test_url_login_decodes_and_never_shows_the_password(scripted_server, tmp_path):
    srv = scripted_server
    res = run_client(["-d", url(srv, "/", user="us%40er:" + ENCODED_PASSWORD + "@")],
                     input="status\n", cwd=tmp_path)
    assert "USER us@er" in srv.lines and "PASS " + PASSWORD in srv.lines, srv.lines
    assert "---> PASS XXXX" in res.out, res
    for shown in (res.out, res.err):
        assert PASSWORD not in shown and ENCODED_PASSWORD not in shown and "p:w" not in shown, res
    # The prompt came after the login: status ran.
    assert "Verbose:" in res.out, res


def test_ftps_url_asks_for_tls_and_logs_in_nowhere_else(scripted_server, tmp_path):
    srv = scripted_server
    srv.replies["AUTH"] = b"534 No TLS here.\r\n"
    res = run_client([url(srv, "/a.txt", scheme="ftps")], cwd=tmp_path)
    assert srv.lines[:1] == ["AUTH TLS"], srv.lines
    assert "USER" not in srv.verbs and "PASS" not in srv.verbs, srv.lines
    assert "no clear-text login was attempted" in res.err, res
    assert res.returncode == 1, res


@pytest.mark.parametrize("form,port_word", [("tester@127.0.0.1", True),
                                            ("tester@127.0.0.1:{port}", False),
                                            ("127.0.0.1:{port}", False)])
def test_user_at_host_and_host_colon_port(scripted_server, tmp_path, form, port_word):
    srv = scripted_server
    args = ["-u", form.format(port=srv.port)] + (["%d" % srv.port] if port_word else [])
    # Without a user in the word the name is asked for (-u: no automatic login, so the
    # prompt's "user" does it).
    script = "secret\npwd\n" if "@" in form else "user tester secret\npwd\n"
    res = run_client(args, input=script, cwd=tmp_path)
    assert res.returncode == 0, res
    lines = srv.lines
    assert "USER tester" in lines and lines[lines.index("USER tester") + 1] == "PASS secret", lines
    assert "PWD" in lines, lines


@skip_without_ipv6()
def test_ipv6_literal_in_brackets_with_a_port(tmp_path):
    with ScriptedServer(host="::1") as srv:
        res = run_client(["ftp://u:p@[::1]:%d/pub/" % srv.port], input="pwd\n", cwd=tmp_path)
        srv.wait_closed()
    assert res.returncode == 0, res
    assert ["USER u", "PASS p"] == [l for l in srv.lines if l.startswith(("USER", "PASS"))]
    assert "CWD pub" in srv.lines, srv.lines


@pytest.mark.parametrize("word,message", [
    ("ftp://127.0.0.1:99999/", "ftp: ftp://127.0.0.1:99999/: bad URL: bad port number"),
    ("ftp://127.0.0.1/%zz", "ftp: ftp://127.0.0.1/%zz: bad URL: bad percent escape"),
    ("ftp://127.0.0.1/a%0d%0aDELE%20b", "bad URL: control character in URL"),
    ("ftp://::1/", "ftp: ftp://::1/: bad URL: an IPv6 address in a URL needs brackets"),
    ("ftp://[::1/", "bad URL: bad IPv6 address in brackets"),
    ("ftp:///a.txt", "bad URL: no host name"),
    ("ftp://u:secret@/a.txt", "ftp: bad URL: no host name"),
])
def test_bad_url_is_named_and_ends_the_program(word, message):
    res = run_client([word], input="status\n")
    assert res.returncode == 1, res
    assert message in res.err, res
    assert "secret" not in res.err and res.out == "", res


# -- the usage line and the unknown host --------------------------------------------------

def test_usage_line_lists_the_options_that_are_accepted():
    res = run_client(["--bogus"])
    assert res.returncode == 1, res
    usage = res.err.split("Usage: ", 1)[1]
    assert "-k" not in usage, res
    # Every option --help describes is offered, and the usage lines are the same in both.
    helped = run_client(["--help"]).out
    for option in re.findall(r"^  (-[a-z]|--[a-z-]+)", helped, re.M):
        assert option in usage or option in ("-h", "--exit-status", "--progress"), (option, usage)
    assert helped.startswith("Usage: " + usage.rsplit("Try ", 1)[0]), (usage, helped)


def test_unknown_host_is_one_line_on_standard_error_when_the_streams_are_apart():
    res = run_client(["nosuch.invalid"], input="")
    assert "ftp: nosuch.invalid: unknown host\n" in res.err, res
    assert "unknown host" not in res.out, res


def test_unknown_host_on_one_terminal_reads_as_one_line():
    with PtySession([]) as pty:
        pty.expect("ftp> ")
        pty.sendline("open nosuch.invalid")
        pty.expect("ftp: nosuch.invalid: unknown host")
        pty.expect("ftp> ")


def test_url_password_is_gone_from_the_argument_list_once_read(scripted_server, tmp_path):
    """ps and /proc/PID/cmdline show the URL with its password overwritten while the client
    runs."""
    import subprocess
    import time
    from lib.harness import client_env, ftp_bin
    from lib.scripted_server import Delay
    srv = scripted_server
    srv.replies["PWD"] = Delay(3, b'257 "/" is the current directory.\r\n')
    proc = subprocess.Popen([ftp_bin(), url(srv, "/", user="u:" + ENCODED_PASSWORD + "@")],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            cwd=tmp_path, env=client_env(home=tmp_path))
    try:
        proc.stdin.write(b"pwd\n")
        proc.stdin.flush()
        deadline = time.monotonic() + 10
        while "PWD" not in srv.verbs and time.monotonic() < deadline:
            time.sleep(0.05)
        with open("/proc/%d/cmdline" % proc.pid, "rb") as f:
            cmdline = f.read().decode("latin-1")
    finally:
        proc.communicate(timeout=20)
    assert "PWD" in srv.verbs
    assert ENCODED_PASSWORD not in cmdline and "p%3A" not in cmdline, cmdline
    assert "u:" + "x" * len(ENCODED_PASSWORD) + "@127.0.0.1" in cmdline, cmdline
    assert "PASS " + PASSWORD in srv.lines, srv.lines
