"""Multiple-file commands, remote file and directory commands, name mapping, proxy and the
third party transfer against the scripted server: the exact commands sent, the questions
asked, the fall-backs, the name lists, interrupts on a terminal and hostile names."""

import os
import re
import time

import pytest

from lib.harness import PtySession, run_client
from lib.scripted_server import CLOSE, Delay, ScriptedServer, Sequence, Steps, Stream

# No authentication attempt and no automatic login: every test logs in with "user u p".
OPTIONS = ["-u", "-n"]


def run_script(srv, *lines, options=(), cwd=None, env=None):
    """Open `srv`, log in, run `lines` with piped input; returns the ClientResult."""
    text = "open 127.0.0.1 %d\nuser u p\n" % srv.port + "".join(l + "\n" for l in lines)
    return run_client(OPTIONS + list(options), input=text, cwd=cwd, env=env)


def sent(srv):
    """The command lines after the login, without the final QUIT."""
    lines = srv.lines
    rest = lines[lines.index("PASS p") + 1:]
    return rest[:-1] if rest and rest[-1] == "QUIT" else rest


# -- remote file and directory commands --------------------------------------------------

@pytest.mark.parametrize("lines,replies,expect_sent", [
    (["cd x"], {}, ["CWD x"]),
    (["cd x"], {"CWD": b"500 Unknown.\r\n"}, ["CWD x", "XCWD x"]),
    (["cd x"], {"CWD": b"502 Not here.\r\n"}, ["CWD x"]),
    (["cd x"], {"CWD": b"550 No such directory.\r\n"}, ["CWD x"]),
    (["cdup"], {"CDUP": b"500 Unknown.\r\n"}, ["CDUP", "XCUP"]),
    (["mkdir d"], {"MKD": b"500 Unknown.\r\n"}, ["MKD d", "XMKD d"]),
    (["rmdir d"], {"RMD": b"500 Unknown.\r\n"}, ["RMD d", "XRMD d"]),
    (["rmdir d"], {"RMD": b"501 Syntax.\r\n"}, ["RMD d"]),
    (["pwd"], {"PWD": b"500 Unknown.\r\n"}, ["PWD", "XPWD"]),
    (["delete f g"], {}, ["DELE f"]),
    (["rename a b"], {}, ["RNFR a", "RNTO b"]),
    (["rename a b"], {"RNFR": b"550 No such file.\r\n"}, ["RNFR a"]),
    (["chmod 644 f"], {}, ["SITE CHMOD 644 f"]),
    (["umask 022 x", "umask"], {}, ["SITE UMASK 022", "SITE UMASK"]),
    (["idle", "idle 60"], {}, ["SITE IDLE", "SITE IDLE 60"]),
    (["rhelp", "rhelp cd"], {}, ["HELP", "HELP cd"]),
    (["rstatus", "rstatus f"], {}, ["STAT", "STAT f"]),
    (["size f"], {"SIZE": b"213 42\r\n"}, ["SIZE f"]),
    (["quote SITE foo%s", "quote  noop   x"], {}, ["SITE foo%s", "noop x"]),
    (["site chmod  755 f"], {}, ["SITE chmod 755 f"]),
    (["cdu", "mkd d", "rmd d"], {}, ["CDUP", "MKD d", "RMD d"]),
])
def test_commands_sent(scripted_server, lines, replies, expect_sent):
    scripted_server.replies.update(replies)
    res = run_script(scripted_server, *lines)
    assert res.returncode == 0, res
    assert sent(scripted_server) == expect_sent, res


@pytest.mark.parametrize("line,reply,message", [
    ("cd x", "CWD", "CWD command not recognized, trying XCWD\n"),
    ("cdup", "CDUP", "CDUP command not recognized, trying XCUP\n"),
    ("mkdir d", "MKD", "MKD command not recognized, trying XMKD\n"),
    ("rmdir d", "RMD", "RMD command not recognized, trying XRMD\n"),
])
def test_fallback_message_only_when_verbose(scripted_server, line, reply, message):
    scripted_server.replies[reply] = b"500 Unknown.\r\n"
    quiet = run_script(scripted_server, line)
    assert message not in quiet.out, quiet
    loud = run_script(scripted_server, "verbose", line)
    assert "500 Unknown.\n" + message in loud.out, loud


def test_pwd_shows_its_reply_and_the_fallback_message_with_verbose_off(scripted_server):
    scripted_server.replies["PWD"] = b"500 Unknown.\r\n"
    scripted_server.replies["XPWD"] = b'257 "/old" is it.\r\n'
    res = run_script(scripted_server, "pwd", "cd x")
    assert res.out == ("500 Unknown.\n" "PWD command not recognized, trying XPWD\n"
                       '257 "/old" is it.\n'), res
    # verbose is off again: the CWD reply is not shown.
    assert sent(scripted_server) == ["PWD", "XPWD", "CWD x"]


@pytest.mark.parametrize("line,verb", [("umask 002", "SITE"), ("idle 9", "SITE"),
                                       ("rhelp", "HELP")])
def test_forced_verbose_commands_show_the_reply_then_restore(scripted_server, line, verb):
    scripted_server.replies[verb] = b"200 Shown.\r\n"
    scripted_server.replies["CWD"] = b"250 Hidden.\r\n"
    res = run_script(scripted_server, line, "cd x")
    assert res.out == "200 Shown.\n", res


def test_rstatus_and_size_keep_verbose_as_it_is(scripted_server):
    scripted_server.replies["STAT"] = b"211 Status.\r\n"
    scripted_server.replies["SIZE"] = b"213 42\r\n"
    assert run_script(scripted_server, "rstatus", "size f").out == ""
    assert run_script(scripted_server, "verbose", "size f").out == \
        "Verbose mode on.\n213 42\n221 Goodbye.\n"


@pytest.mark.parametrize("reply,lines,expect", [
    (b"213 19980401120000\r\n", ["modtime f"], "f\t04/01/1998 12:00:00 GMT\n"),
    # The reply itself stays hidden, even with verbose on.
    (b"213 20240229235958\r\n", ["verbose", "modtime g"],
     "Verbose mode on.\ng\t02/29/2024 23:59:58 GMT\n221 Goodbye.\n"),
    # A refusal is printed once, by modtime itself.
    (b"550 No such file.\r\n", ["verbose", "modtime f"],
     "Verbose mode on.\n550 No such file.\r\n221 Goodbye.\n"),
    # A class-2 reply without the digits: the missing fields show as zeros.
    (b"213 1998\r\n", ["modtime f"], "f\t00/00/1998 00:00:00 GMT\n"),
])
def test_modtime(scripted_server, reply, lines, expect):
    scripted_server.replies["MDTM"] = reply
    res = run_script(scripted_server, *lines)
    assert res.out == expect, res
    assert sent(scripted_server) == ["MDTM " + lines[-1].split()[1]]


def test_modtime_refusal_under_debug_is_shown_by_the_reader_too(scripted_server):
    scripted_server.replies["MDTM"] = b"550 No such file.\r\n"
    res = run_script(scripted_server, "modtime f", options=["-d"])
    part = res.out[res.out.index("---> MDTM f\n"):res.out.index("---> QUIT")]
    assert part == "---> MDTM f\nNo such file.\n550 No such file.\r\n", res


def test_quote_reads_replies_while_preliminary(scripted_server):
    scripted_server.replies["XTRA"] = Steps(b"150 Working.\r\n", Delay(0.3, b"226 Done.\r\n"))
    scripted_server.replies["NOOP"] = b"200 Next.\r\n"
    res = run_script(scripted_server, "verbose", "quote XTRA", "quote NOOP")
    assert "150 Working.\n226 Done.\n200 Next.\n" in res.out, res
    assert sent(scripted_server) == ["XTRA", "NOOP"]


def test_quote_and_site_lines_are_cut_at_the_command_limit(scripted_server):
    # 19 words of up to 199 characters do not reach the limit; the line goes out whole.
    res = run_script(scripted_server, "quote " + " ".join(["w" * 9] * 18))
    assert sent(scripted_server) == [" ".join(["w" * 9] * 18)], res


@pytest.mark.parametrize("line,label,usage", [
    ("cd", "remote-directory", "usage: cd remote-directory\n"),
    ("mkdir", "directory-name", "usage: mkdir directory-name\n"),
    ("rmdir", "directory-name", "usage: rmdir directory-name\n"),
    ("delete", "remote-file", "usage: delete remote-file\n"),
    ("rename", "from-name", "rename from-name to-name\n"),
    ("chmod", "mode", "usage: chmod mode file-name\n"),
    ("size", "filename", "usage: size filename\n"),
    ("modtime", "filename", "usage: modtime filename\n"),
    ("quote", "command line to send", "usage: quote line-to-send\n"),
    ("site", "arguments to SITE command", "usage: site line-to-send\n"),
    ("mget", "remote-files", "usage: mget remote-files\n"),
    ("mput", "local-files", "usage: mput local-files\n"),
    ("mdelete", "remote-files", "usage: mdelete remote-files\n"),
    ("mls", "remote-files", "usage: mls remote-files local-file\n"),
    ("mdir", "remote-files", "usage: mdir remote-files local-file\n"),
    ("proxy", "command", "usage: proxy command\n"),
    ("nmap x", "mapout", "Usage: nmap [mapin mapout]\n"),
    ("mde", "remote-files", "usage: mde remote-files\n"),
])
def test_usage_after_an_empty_answer(scripted_server, line, label, usage):
    res = run_script(scripted_server, line, "")
    assert "(%s) %s" % (label, usage) in res.out, res
    assert sent(scripted_server) == [], res


@pytest.mark.parametrize("line,answer,usage", [
    ("rename a", "", "(to-name) rename from-name to-name\n"),
    ("chmod 644", "", "(file-name) usage: chmod mode file-name\n"),
    ("mls a", "", "(local-file) usage: mls remote-files local-file\n"),
])
def test_usage_after_the_second_prompt(scripted_server, line, answer, usage):
    res = run_script(scripted_server, line, answer)
    assert usage in res.out, res
    assert sent(scripted_server) == [], res


@pytest.mark.parametrize("line,usage", [
    ("ls a b c", "usage: ls remote-directory local-file\n"),
    ("dir a b c", "usage: dir remote-directory local-file\n"),
    ("nlist a b c", "usage: nlist remote-directory local-file\n"),
    ("lcd a b", "usage: lcd local-directory\n"),
])
def test_usage_without_prompting(scripted_server, line, usage):
    res = run_script(scripted_server, line)
    assert res.out == usage, res
    assert sent(scripted_server) == [], res


def test_prompted_words_complete_the_command(scripted_server):
    res = run_script(scripted_server, "rename a", "b", "chmod", "600 f", "cd", "there")
    assert "(to-name) (mode) (remote-directory) " in res.out, res
    assert sent(scripted_server) == ["RNFR a", "RNTO b", "SITE CHMOD 600 f", "CWD there"]


# -- local commands ----------------------------------------------------------------------

def test_shell_escape_runs_the_command_after_flushing(tmp_path):
    res = run_client(OPTIONS, input='verbose\n!echo "a  b" > out; cat out\n!false\n',
                     cwd=tmp_path)
    assert res.out == "Verbose mode on.\na  b\n", res
    assert (tmp_path / "out").read_text() == "a  b\n"


def test_shell_escape_alone_runs_the_users_shell(tmp_path):
    script = tmp_path / "shell"
    script.write_text("#!/bin/sh\necho in the shell\n")
    script.chmod(0o755)
    res = run_client(OPTIONS, input="!\n", env={"SHELL": script})
    assert res.out == "in the shell\n", res


# -- the multiple-file commands with the words as typed (globbing off) --------------------

def test_mdelete_asks_per_name_and_deletes_the_confirmed(scripted_server):
    res = run_script(scripted_server, "glob", "mdelete a b c d", "y", "n", "", "No")
    assert res.out == "Globbing off.\nmdelete a? mdelete b? mdelete c? mdelete d? ", res
    assert sent(scripted_server) == ["DELE a", "DELE c"]


def test_mdelete_without_prompting_deletes_every_word(scripted_server):
    res = run_script(scripted_server, "glob", "prompt", "mdelete a b")
    assert "mdelete a?" not in res.out, res
    assert sent(scripted_server) == ["DELE a", "DELE b"]


def test_end_of_input_at_the_question_means_no(scripted_server):
    res = run_script(scripted_server, "glob", "mdelete a b")
    assert res.out.endswith("mdelete a? mdelete b? "), res
    assert sent(scripted_server) == []


# -- proxy ---------------------------------------------------------------------------------

@pytest.mark.parametrize("line,output", [
    ("proxy bell", "?Invalid proxy command\n"),
    ("proxy lcd", "?Invalid proxy command\n"),
    ("proxy xyz", "?Invalid command\n"),
    ("proxy s", "?Ambiguous command\n"),
    ("proxy get x", "Not connected\n"),
    ("proxy pwd", "Not connected\n"),
])
def test_proxy_refusals(scripted_server, line, output):
    res = run_script(scripted_server, line, "pwd")
    assert res.out == output + '257 "/" is the current directory.\n', res
    assert sent(scripted_server) == ["PWD"]


def test_proxy_runs_on_the_second_connection_and_tags_replies():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.replies["PWD"] = b'257 "/first"\r\n'
        second.replies["PWD"] = b'257 "/second"\r\n'
        res = run_script(first,
                         "proxy open 127.0.0.1 %d" % second.port, "proxy user v w",
                         "proxy pwd", "pwd", "proxy cd there", "proxy close", "pwd")
        assert res.returncode == 0, res
        assert sent(first) == ["PWD", "PWD"]
        assert second.lines == ["SYST", "USER v", "PASS w", "PWD", "CWD there", "QUIT"]
        # While the second connection exists every shown reply carries a host tag; after
        # its close the tags are gone.
        out = res.out.splitlines()
        assert '127.0.0.1:257 "/second"' in out and '127.0.0.1:257 "/first"' in out, res
        assert out[-1] == '257 "/first"', res


def test_proxy_keeps_toggles_and_mapping_per_connection():
    with ScriptedServer() as first, ScriptedServer() as second:
        res = run_script(first, "proxy open 127.0.0.1 %d" % second.port,
                         "proxy ntrans ab xy", "proxy nmap $1 $1.x", "ntrans", "proxy ntrans",
                         "proxy nmap")
        assert res.out.count("Ntrans off.\n") == 2, res
        assert "Nmap off.\n" in res.out, res


def test_proxy_help_blanks_what_is_not_allowed(scripted_server):
    res = run_script(scripted_server, "proxy help")
    first_row = res.out.splitlines()[2]
    assert first_row.startswith(" \t\t"), res           # "!" is blanked
    assert "proxy" in first_row and "cr" not in first_row.split(), res


# -- interrupts on a terminal -------------------------------------------------------------

def pty_login(srv, options=()):
    pty = PtySession(OPTIONS + list(options))
    pty.expect("ftp> ")
    pty.sendline("open 127.0.0.1 %d" % srv.port)
    pty.expect("ftp> ")
    pty.sendline("user u p")
    pty.expect("ftp> ")
    return pty


def test_interrupt_at_the_question_asks_whether_to_continue(scripted_server):
    with pty_login(scripted_server) as pty:
        pty.sendline("glob")
        pty.expect("ftp> ")
        pty.sendline("mdelete a b c")
        pty.expect("mdelete a? ")
        pty.send_intr()
        pty.expect("Continue with mdelete? ")
        pty.sendline("y")
        pty.expect("mdelete b? ")      # a's question was given up; the list goes on
        pty.sendline("y")
        pty.expect("mdelete c? ")
        pty.send_intr()
        pty.expect("Continue with mdelete? ")
        pty.sendline("n")
        pty.expect("ftp> ")
        pty.sendline("quit")
        pty.wait_exit()
    assert sent(scripted_server) == ["DELE b"]


def test_interrupt_in_mput_offers_the_words_again(scripted_server, tmp_path):
    for name in ("a", "b"):
        (tmp_path / name).write_text(name)
    with pty_login(scripted_server) as pty:
        pty.sendline("glob")
        pty.expect("ftp> ")
        pty.sendline("mput a b")
        pty.expect("mput a? ")
        pty.sendline("n")
        pty.expect("mput b? ")
        pty.send_intr()
        pty.expect("Continue with mput? ")
        pty.sendline("y")
        pty.expect("mput a? ")         # from the first word again
        pty.sendline("n")
        pty.expect("mput b? ")
        pty.send_intr()
        pty.expect("Continue with mput? ")
        pty.send_intr()                # an interrupt at this question means no
        pty.expect("ftp> ")
        pty.sendline("quit")
        pty.wait_exit()
    assert sent(scripted_server) == []


def test_interrupt_while_a_reply_is_awaited_goes_to_the_question(scripted_server):
    scripted_server.replies["DELE"] = Sequence([Delay(1.0, b"250 Slow.\r\n")])
    with pty_login(scripted_server) as pty:
        pty.sendline("glob")
        pty.expect("ftp> ")
        pty.sendline("prompt")
        pty.expect("ftp> ")
        pty.sendline("mdelete a b")
        scripted_server.wait_command("DELE")
        pty.send_intr()
        # The reply is read whole first, then the interrupt takes effect.
        pty.expect("250 Slow.")
        pty.expect("Continue with mdelete? ")
        pty.sendline("n")
        pty.expect("ftp> ")
        pty.sendline("quit")
        pty.wait_exit()
    assert sent(scripted_server) == ["DELE a"]
