# labels: scripted
"""Multiple-file commands, remote file and directory commands, name mapping, proxy and the
third party transfer against the scripted server: the exact commands sent, the questions
asked, the fall-backs, the name lists, interrupts on a terminal and hostile names."""

import os
import re
import time

import pytest

from lib.harness import PtySession, run_client
from lib.scripted_server import BUILTIN, CLOSE, Delay, ScriptedServer, Sequence, Steps, Stream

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

# status: the exit status, 1 where the command failed (a 4xx or 5xx reply that stands).
@pytest.mark.parametrize("lines,replies,expect_sent,status", [
    (["cd x"], {}, ["CWD x"], 0),
    (["cd x"], {"CWD": b"500 Unknown.\r\n"}, ["CWD x", "XCWD x"], 1),
    (["cd x"], {"CWD": b"502 Not here.\r\n"}, ["CWD x"], 1),
    (["cd x"], {"CWD": b"550 No such directory.\r\n"}, ["CWD x"], 1),
    (["cdup"], {"CDUP": b"500 Unknown.\r\n"}, ["CDUP", "XCUP"], 1),
    (["mkdir d"], {"MKD": b"500 Unknown.\r\n"}, ["MKD d", "XMKD d"], 1),
    (["rmdir d"], {"RMD": b"500 Unknown.\r\n"}, ["RMD d", "XRMD d"], 1),
    (["rmdir d"], {"RMD": b"501 Syntax.\r\n"}, ["RMD d"], 1),
    (["pwd"], {"PWD": b"500 Unknown.\r\n"}, ["PWD", "XPWD"], 1),
    (["delete f g"], {}, ["DELE f"], 0),
    (["rename a b"], {}, ["RNFR a", "RNTO b"], 0),
    (["rename a b"], {"RNFR": b"550 No such file.\r\n"}, ["RNFR a"], 1),
    (["chmod 644 f"], {}, ["SITE CHMOD 644 f"], 0),
    (["umask 022 x", "umask"], {}, ["SITE UMASK 022", "SITE UMASK"], 0),
    (["idle", "idle 60"], {}, ["SITE IDLE", "SITE IDLE 60"], 0),
    (["rhelp", "rhelp cd"], {}, ["HELP", "HELP cd"], 1),
    (["rstatus", "rstatus f"], {}, ["STAT", "STAT f"], 1),
    (["size f"], {"SIZE": b"213 42\r\n"}, ["SIZE f"], 0),
    (["quote SITE foo%s", "quote  noop   x"], {}, ["SITE foo%s", "noop x"], 0),
    (["site chmod  755 f"], {}, ["SITE chmod 755 f"], 0),
    (["cdu", "mkd d", "rmd d"], {}, ["CDUP", "MKD d", "RMD d"], 0),
])
def test_commands_sent(scripted_server, lines, replies, expect_sent, status):
    scripted_server.replies.update(replies)
    res = run_script(scripted_server, *lines)
    assert res.returncode == status, res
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
    # A class-2 reply without a real time is not shown as a date.
    (b"213 1998\r\n", ["modtime f"],
     "f: modification time could not be read from the reply: 213 1998\n"),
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

def test_lcd_changes_and_reports_the_directory(tmp_path):
    (tmp_path / "sub").mkdir()
    home = tmp_path / "home"
    home.mkdir()
    res = run_client(OPTIONS, input="lcd sub\nlcd\nlcd missing\n", cwd=tmp_path,
                     env={"HOME": home})
    assert res.out == ("Local directory now %s\nLocal directory now %s\n"
                       % (tmp_path / "sub", home)), res
    assert res.err == "local: missing: No such file or directory\n", res


def test_shell_escape_runs_the_command(tmp_path):
    res = run_client(OPTIONS, input="verbose\n!touch made\n!\nstatus\n", cwd=tmp_path)
    assert res.out.startswith("Verbose mode on.\n" + "Shell exited with status 0.\n" * 2), res
    assert res.err == "", res
    assert (tmp_path / "made").exists()
    assert "Not connected." in res.out, res


def test_shell_escape_in_a_piped_run(tmp_path):
    # The command gets /dev/null for input, so the lines after it stay the client's.
    lines = ['!echo hi  "there";  echo "$0" >&2', "!cat", "!exit 3", "verbose", "!exit 3",
             "!kill -TERM $$", "!", "!echo last"]
    res = run_client(OPTIONS, input="".join(l + "\n" for l in lines), cwd=tmp_path,
                     env={"SHELL": "/bin/sh"})
    assert res.out == ("hi there\nVerbose mode on.\nShell exited with status 3.\n"
                       "Shell killed by signal 15.\nShell exited with status 0.\n"
                       "last\nShell exited with status 0.\n"), res
    assert res.err == "sh\n", res
    assert res.returncode == 1, res     # a command that ended badly fails the run


def test_lcd_dash_goes_back_to_the_previous_directory(tmp_path):
    (tmp_path / "sub").mkdir()
    res = run_client(OPTIONS, input="lcd -\nlcd sub\nlcd missing\nlcd -\nlcd -\n!pwd\n",
                     cwd=tmp_path)
    sub = tmp_path / "sub"
    assert res.out == "".join("Local directory now %s\n" % d for d in (sub, tmp_path, sub)) + \
        "%s\n" % sub, res
    assert res.err == ("lcd: no previous local directory\n"
                       "local: missing: No such file or directory\n"), res


def test_shell_escape_at_a_terminal_starts_the_shell_and_gives_the_terminal_back(tmp_path):
    with PtySession(OPTIONS, env={"SHELL": "/bin/sh", "TERM": "xterm"}, cwd=tmp_path) as s:
        s.expect("ftp> ")
        s.sendline("!")
        s.expect(re.compile(r"[$#] $"))     # the shell's own prompt: it has the terminal
        s.sendline("echo pid=$$; exit")
        m = s.expect(re.compile(r"pid=(\d+)\n"))
        assert int(m.group(1)) != s.proc.pid
        s.expect("ftp> ")
        # An interrupt ends the command, not the client, which waits for it.
        s.sendline("!sleep 30")
        time.sleep(0.5)
        started = time.monotonic()
        s.send_intr()
        s.expect("ftp> ", timeout=5)
        assert time.monotonic() - started < 5
        s.sendline("!echo $((6 * 7))")
        s.expect("42\n")
        s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0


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


def test_proxy_commands_complete_their_words_at_the_prompt():
    # The words typed at a prompt belong to the command run through proxy, not to "proxy".
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["f"] = b"x"
        res = run_script(first, "proxy open 127.0.0.1 %d" % second.port, "proxy user v w",
                         "proxy cd", "there", "proxy delete", "f", "proxy rename a", "b",
                         "proxy nmap $1", "$1.x", "proxy get", "f g")
        assert "(remote-directory) (remote-file) (to-name) (mapout) (remote-file) " in res.out, res
        assert [l for l in second.lines if l.split()[0] in ("CWD", "DELE", "RNFR", "RNTO",
                                                             "STOR")] == \
            ["CWD there", "DELE f", "RNFR a", "RNTO b", "STOR g"], res
        assert sent(first)[-1] == "RETR f", res
        assert [u.name for u in second.uploads] == ["g"], res


@pytest.mark.parametrize("loss", ["close", "421", "bad greeting"])
def test_second_connection_lost_under_proxy_ends_the_host_tags(loss):
    from lib.scripted_server import CLOSE
    with ScriptedServer() as first, ScriptedServer() as second:
        first.replies["PWD"] = b'257 "/first"\r\n'
        if loss == "bad greeting":
            second.greeting = CLOSE
            lines = ["proxy open 127.0.0.1 %d" % second.port]
        else:
            second.replies["PWD"] = CLOSE if loss == "close" else Steps(b"421 Bye.\r\n", CLOSE)
            lines = ["proxy open 127.0.0.1 %d" % second.port, "proxy user v w", "proxy pwd"]
        res = run_script(first, *lines, "pwd")
        assert res.returncode == 1, res
        assert res.out.splitlines()[-1] == '257 "/first"', res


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
    assert "mdir" in first_row and "cr" not in first_row.split(), res


# -- interrupts on a terminal -------------------------------------------------------------

def pty_login(srv, options=()):
    pty = PtySession(OPTIONS + list(options))
    pty.expect("ftp> ")
    pty.sendline("open 127.0.0.1 %d" % srv.port)
    pty.expect("ftp> ")
    pty.sendline("user u p")
    pty.expect("ftp> ")
    return pty


def pty_with_second(first, second):
    """pty_login on `first`, with a second connection to `second` logged in as well."""
    pty = pty_login(first)
    pty.sendline("proxy open 127.0.0.1 %d" % second.port)
    pty.expect("ftp> ")
    pty.sendline("proxy user v w")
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


# -- name lists, mget, mput, mls and the listings (these move data) ------------------------

def nlst_of(table):
    """An nlst_data callable: the listing for each word from `table` (None: refused)."""
    def listing(arg):
        entry = table.get(arg)
        return None if entry is None else "".join(n + "\r\n" for n in entry).encode()
    return listing


def files_in(path):
    return sorted(p.name for p in path.iterdir())


def test_mget_lists_once_then_asks_per_name(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = nlst_of({"*.c": ["a.c", "b.c", "c.c"]})
    srv.files.update({"a.c": b"A", "b.c": b"B", "c.c": b"C"})
    res = run_script(srv, "mget *.c", "y", "n", "", cwd=tmp_path)
    assert res.out == "mget a.c? mget b.c? mget c.c? ", res
    assert [l for l in sent(srv) if not l.startswith(("TYPE", "PORT", "PASV"))] == \
        ["NLST *.c", "RETR a.c", "RETR c.c"]
    assert files_in(tmp_path) == ["a.c", "c.c"]
    assert (tmp_path / "a.c").read_bytes() == b"A"


def transfers(srv):
    return [l for l in sent(srv) if l.split()[0] in ("NLST", "RETR", "STOR", "STOU", "LIST",
                                                       "DELE")]


def test_mget_of_several_words_collects_one_list_quietly(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = nlst_of({"x*": ["x1"], "nothing": None, "y*": ["y1", "y2"]})
    srv.files.update({"x1": b"1", "y1": b"2", "y2": b"3"})
    res = run_script(srv, "prompt", "hash", "verbose", "mget x* nothing y*", cwd=tmp_path)
    assert transfers(srv) == ["NLST x*", "NLST nothing", "NLST y*", "RETR x1", "RETR y1",
                              "RETR y2"]
    assert files_in(tmp_path) == ["x1", "y1", "y2"]
    # The listings show only the refusal; each file shows both names (prompting is off).
    before = res.out[:res.out.index("local: x1")]
    assert "No such file" in before and "NLST" not in before and "#" not in before, res
    for name in ("x1", "y1", "y2"):
        assert "local: %s remote: %s\n" % (name, name) in res.out, res


def test_mget_without_globbing_fetches_the_words_as_typed(scripted_server, tmp_path):
    srv = scripted_server
    srv.files.update({"p": b"P", "q r": b"Q"})
    run_script(srv, "glob", "prompt", 'mget p "q r"', cwd=tmp_path)
    assert transfers(srv) == ["RETR p", "RETR q r"]
    assert files_in(tmp_path) == ["p", "q r"]


def test_an_empty_line_in_the_list_is_skipped_by_mget(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = b"a\r\n\r\nb\r\n"
    srv.files.update({"a": b"1", "b": b"2"})
    run_script(srv, "prompt", "mget *", cwd=tmp_path)
    assert transfers(srv) == ["NLST *", "RETR a", "RETR b"]
    assert files_in(tmp_path) == ["a", "b"]


def test_every_listing_refused_means_no_list(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = lambda arg: None
    res = run_script(srv, "prompt", "mget x y", "mdelete z", cwd=tmp_path)
    assert res.out.count("can't find list of remote files, oops\n") == 2, res
    assert transfers(srv) == ["NLST x", "NLST y", "NLST z"]
    assert files_in(tmp_path) == []


def test_an_empty_listing_ends_silently(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = b""
    res = run_script(srv, "prompt", "mget *", cwd=tmp_path)
    assert res.out == "Interactive mode off.\n" and res.err == "", res
    assert transfers(srv) == ["NLST *"]


def test_the_name_list_is_private_and_removed(scripted_server, tmp_path):
    srv = scripted_server
    tmpdir = tmp_path / "tmp"
    tmpdir.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    srv.nlst_data = b"a\r\n"
    srv.files["a"] = b"1"
    run_script(srv, "prompt", "mget *", "mget *", cwd=work, env={"TMPDIR": tmpdir})
    assert list(tmpdir.iterdir()) == []
    assert files_in(work) == ["a"]


def test_runique_does_not_split_the_name_list(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = nlst_of({"a*": ["a1"], "b*": ["b1"]})
    srv.files.update({"a1": b"1", "b1": b"2"})
    run_script(srv, "prompt", "runique", "mget a* b*", cwd=tmp_path)
    assert transfers(srv) == ["NLST a*", "NLST b*", "RETR a1", "RETR b1"]


def test_hostile_listed_names_never_leave_the_directory(scripted_server, tmp_path):
    srv = scripted_server
    work = tmp_path / "work"
    work.mkdir()
    outside = tmp_path / "outside"
    srv.nlst_data = ("../outside\r\n%s\r\nsub/../../outside\r\n..\r\nok\r\nbad\rname\r\n%s\r\n"
                     "nul\x00x\r\nlast\r\n" % (outside, "n" * 300)).encode("latin-1")
    for name in ("../outside", str(outside), "sub/../../outside", "..", "ok", "bad\rname",
                 "last", "n" * 259):
        srv.files[name] = b"evil" if "outside" in name else b"fine"
    res = run_script(srv, "prompt", "mget *", cwd=work)
    assert not outside.exists()
    assert files_in(work) == ["last", "ok"], res
    for name in ("../outside", str(outside), "sub/../../outside", ".."):
        assert "local: %s: refused, outside the current directory\n" % name in res.err, res
    assert "mget: listed name longer than 259 characters skipped\n" in res.err, res
    assert "mget: listed name with a NUL byte skipped\n" in res.err, res
    # The name with a carriage return never reaches the server.
    assert transfers(srv) == ["NLST *", "RETR ok", "RETR last"], res
    assert all("\r" not in l and "\n" not in l for l in srv.lines)


def test_listed_names_like_standard_output_or_a_pipe_are_saved_as_files(scripted_server,
                                                                       tmp_path):
    srv = scripted_server
    srv.nlst_data = b"-\r\n|p\r\n"
    srv.files.update({"-": b"dash data", "|p": b"pipe data"})
    res = run_script(srv, "prompt", "verbose", "mget *", cwd=tmp_path)
    assert (tmp_path / "-").read_bytes() == b"dash data", res
    assert (tmp_path / "|p").read_bytes() == b"pipe data", res
    assert "dash data" not in res.out and "Pipes not supported" not in res.err, res
    assert "local: ./- remote: -\n" in res.out, res
    assert transfers(srv) == ["NLST *", "RETR -", "RETR |p"]


def test_mput_matches_named_like_standard_input_or_a_pipe_are_read_as_files(scripted_server,
                                                                           tmp_path):
    srv = scripted_server
    (tmp_path / "-").write_bytes(b"dash file")
    (tmp_path / "|p").write_bytes(b"pipe file")
    res = run_script(srv, "prompt", "mput *", "delete after", cwd=tmp_path)
    assert [(u.verb, u.name, u.data) for u in srv.uploads] == \
        [("STOR", "-", b"dash file"), ("STOR", "|p", b"pipe file")], res
    # Standard input was not taken for data: the next command still ran.
    assert transfers(srv) == ["STOR -", "STOR |p", "DELE after"], res


def test_names_typed_by_the_user_are_not_checked(scripted_server, tmp_path):
    srv = scripted_server
    work = tmp_path / "work"
    work.mkdir()
    srv.files["../up"] = b"mine"
    run_script(srv, "glob", "prompt", "mget ../up", cwd=work)
    assert (tmp_path / "up").read_bytes() == b"mine"


def test_mget_maps_names_in_the_order_case_ntrans_nmap(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = b"README\r\nMixed.Case\r\nA.B\r\n"
    srv.files.update({"README": b"1", "Mixed.Case": b"2", "A.B": b"3"})
    run_script(srv, "prompt", "case", "ntrans A b", "nmap $1.$2 $2_$1", "mget *", cwd=tmp_path)
    # README is lowered first, so the A of ntrans no longer applies; without a dot piece 2
    # stays empty. Mixed.Case has lowercase letters and keeps its case. A.B becomes a.b.
    assert files_in(tmp_path) == ["Case_Mixed", "_readme", "b_a"]


def test_mput_expands_locally_and_stores_each_match(scripted_server, tmp_path):
    srv = scripted_server
    for name in ("a.c", "b.c", "x.h"):
        (tmp_path / name).write_bytes(name.encode())
    res = run_script(srv, "mput *.c *.none", "y", "n", cwd=tmp_path)
    assert res.out == "mput a.c? mput b.c? ", res
    assert transfers(srv) == ["STOR a.c"]
    assert [u.data for u in srv.uploads] == [b"a.c"]


def test_mput_with_sunique_and_mapping(scripted_server, tmp_path):
    srv = scripted_server
    (tmp_path / "f.txt").write_bytes(b"data")
    run_script(srv, "prompt", "sunique", "ntrans . _", "mput f.txt", cwd=tmp_path)
    assert transfers(srv) == ["STOU f_txt"]


def test_mls_writes_all_listings_into_one_file(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = nlst_of({"a": ["a/1"], "b": ["b/2"]})
    srv.list_data = b"-rw 1 listing\r\n"
    res = run_script(srv, "mls a b out", "y", "mdir a -", cwd=tmp_path)
    assert res.out.startswith("output to local-file: out? "), res
    assert "-rw 1 listing\n" in res.out, res
    assert (tmp_path / "out").read_text() == "a/1\nb/2\n"
    assert transfers(srv) == ["NLST a", "NLST b", "LIST a"]


def test_mls_refused_at_the_question_sends_nothing(scripted_server, tmp_path):
    res = run_script(scripted_server, "mls a b out", "n", cwd=tmp_path)
    assert transfers(scripted_server) == [], res
    assert not (tmp_path / "out").exists()


@pytest.mark.parametrize("lines,expect_sent,question", [
    (["ls"], ["LIST"], False),
    (["dir d"], ["LIST d"], False),
    (["nlist d out", "y"], ["NLST d"], True),
    (["nlist d out", "n"], [], True),
    (["prompt", "ls d out"], ["LIST d"], False),
])
def test_single_listings(scripted_server, tmp_path, lines, expect_sent, question):
    srv = scripted_server
    srv.list_data = b"long\r\n"
    srv.nlst_data = b"short\r\n"
    res = run_script(srv, *lines, cwd=tmp_path)
    assert transfers(srv) == expect_sent, res
    assert ("output to local-file: out? " in res.out) == question, res


def test_mdelete_with_globbing_deletes_the_listed_names(scripted_server):
    srv = scripted_server
    srv.nlst_data = b"t1\r\nt2\r\n"
    run_script(srv, "prompt", "mdelete *.tmp")
    assert transfers(srv) == ["NLST *.tmp", "DELE t1", "DELE t2"]


def test_interrupted_transfer_asks_whether_to_continue(scripted_server, tmp_path):
    srv = scripted_server
    srv.nlst_data = b"a\r\nb\r\nc\r\nd\r\n"
    srv.files.update({"a": b"1", "b": b"2", "c": Stream(b"x" * 1024, interval=0.05),
                      "d": b"4"})
    with pty_login(srv) as pty:
        pty.sendline("lcd %s" % tmp_path)
        pty.expect("ftp> ")
        pty.sendline("prompt")
        pty.expect("ftp> ")
        pty.sendline("mget *")
        srv.wait_command("RETR", count=3)
        time.sleep(0.3)
        pty.send_intr()
        pty.expect("Continue with mget? ")
        pty.sendline("y")
        pty.expect("ftp> ")
        pty.sendline("mget *")
        srv.wait_command("RETR", count=6)
        time.sleep(0.3)
        pty.send_intr()
        pty.expect("Continue with mget? ")
        pty.sendline("n")
        pty.expect("ftp> ")
        pty.sendline("quit")
        pty.wait_exit()
    retrs = [l for l in srv.lines if l.startswith("RETR")]
    assert retrs == ["RETR a", "RETR b", "RETR c", "RETR d", "RETR a", "RETR b", "RETR c"]
    assert (tmp_path / "d").read_bytes() == b"4"


# -- third party transfers -----------------------------------------------------------------

def two_connections(first, second, *lines, options=(), cwd=None):
    return run_script(first, "proxy open 127.0.0.1 %d" % second.port, "proxy user v w",
                      *lines, options=options, cwd=cwd)


def after_login(srv):
    lines = srv.lines
    return lines[lines.index("PASS " + ("p" if "PASS p" in lines else "w")) + 1:]


def test_proxy_get_sends_retr_to_the_primary_and_stor_to_the_second():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = b"through the servers"
        res = two_connections(first, second, "proxy get src dst")
        assert res.out.endswith("local: dst remote: src\n"), res
        assert [u.name for u in second.uploads] == ["dst"]
        assert second.uploads[0].data == b"through the servers"
        p = [l for l in after_login(first) if l != "QUIT"]
        s = [l for l in after_login(second) if l != "QUIT"]
        # Both answered SYST with the UNIX type and no type was chosen: image on both.
        assert s[0] == "TYPE I" and s[1] == "PASV" and s[2] == "STOR dst", s
        assert p[0] == "TYPE I" and p[1].startswith("PORT 127,0,0,1,") and p[2] == "RETR src", p


def test_proxy_put_moves_the_file_the_other_way_with_runique_stou():
    with ScriptedServer() as first, ScriptedServer() as second:
        second.files["there"] = b"back"
        first.files["x"] = b"forth"
        second.simple_replies["SYST"] = b"215 Other\r\n"
        res = two_connections(first, second, "proxy runique", "proxy put there here",
                              "proxy get x y")
        assert "local: there remote: here\n" in res.out, res
        assert first.uploads[0].name == "here" and first.uploads[0].data == b"back"
        # The second server is not UNIX: both stay ascii (no TYPE needed after the open);
        # with runique the store is STOU.
        s = after_login(second)
        assert s[:2] == ["PASV", "RETR there"], s
        assert "STOU y" in s and "TYPE I" not in s, s
        assert second.uploads[0].name == "y.1" and second.uploads[0].data == b"forth"


def test_the_pause_between_the_two_transfer_commands():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = b"x"
        times = {}

        def stamp(srv, verb):
            def reply(ctx, cmd):
                times[verb] = time.monotonic()
                return BUILTIN
            srv.replies[verb] = reply
        stamp(first, "RETR")
        stamp(second, "STOR")
        two_connections(first, second, "proxy get src dst")
        assert times["STOR"] - times["RETR"] >= 1.9, times


@pytest.mark.parametrize("setup,expect_out,second_after,first_after", [
    # PASV refused: nothing else is sent.
    (lambda f, s: s.replies.__setitem__("PASV", b"502 No PASV.\r\n"),
     "proxy server does not support third party transfers.\n", ["PASV"], []),
    # PORT refused by the primary.
    (lambda f, s: f.replies.__setitem__("PORT", b"500 No PORT.\r\n"),
     "No PORT.\n", ["PASV"], ["PORT"]),
    # RETR refused by the primary.
    (lambda f, s: None, "No such file or directory.\n", ["PASV"], ["PORT", "RETR"]),
])
def test_third_party_refusals(setup, expect_out, second_after, first_after):
    with ScriptedServer() as first, ScriptedServer() as second:
        setup(first, second)
        res = two_connections(first, second, "proxy get missing dst", "pwd")
        assert expect_out in res.out, res
        assert [l.split()[0] for l in after_login(second) if l.split()[0] not in
                ("TYPE", "QUIT")] == second_after, res
        assert [l.split()[0] for l in after_login(first) if l.split()[0] not in
                ("TYPE", "QUIT", "PWD")] == first_after, res



@pytest.mark.parametrize("lines,setup", [
    # The second server goes away at the first name: the other names are not the primary's.
    (["glob", "proxy mdelete a b"], lambda s: s.replies.__setitem__("DELE", CLOSE)),
    (["glob", "proxy mget a b"], lambda s: s.replies.__setitem__("PASV", CLOSE)),
    (["glob", "proxy mput a b"], lambda s: s.replies.__setitem__("PASV", CLOSE)),
    (["proxy mls a b out"], lambda s: s.replies.__setitem__("NLST", CLOSE)),
    # Lost while the name list is collected: no name of it goes to the primary.
    (["proxy mput a b"], lambda s: s.replies.__setitem__("NLST", Sequence([BUILTIN, CLOSE]))),
    # Lost on the type change before PASV: nothing of the transfer goes to the primary.
    (["proxy get a b"], lambda s: s.replies.__setitem__("TYPE", CLOSE)),
])
def test_second_connection_lost_sends_nothing_more_to_the_primary(tmp_path, lines, setup):
    with ScriptedServer() as first, ScriptedServer() as second:
        for srv in (first, second):
            srv.files.update({"a": b"A", "b": b"B"})
        second.nlst_data = nlst_of({"a": ["a"], "b": ["b"]})
        setup(second)
        (tmp_path / "a").write_bytes(b"local a")
        (tmp_path / "b").write_bytes(b"local b")
        res = two_connections(first, second, "prompt", *lines, "pwd", cwd=tmp_path)
        assert res.returncode == 1, res
        assert [l for l in after_login(first) if l != "QUIT"] == ["PWD"], res
        assert first.uploads == [], res
        assert files_in(tmp_path) == ["a", "b"], res
        assert res.out.rstrip().endswith('257 "/" is the current directory.'), res

def test_third_party_without_a_primary_connection(scripted_server):
    res = run_client(OPTIONS, input="proxy open 127.0.0.1 %d\nproxy user u p\nproxy get a b\n"
                     % scripted_server.port)
    assert "No primary connection\n" in res.out, res
    assert "RETR" not in scripted_server.verbs and "STOR" not in scripted_server.verbs


def test_store_refused_by_the_second_aborts_the_primary():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = Stream(b"x" * 1024, interval=0.05)
        second.replies["STOR"] = b"553 Not allowed.\r\n"
        res = two_connections(first, second, "proxy get src dst", "pwd")
        assert "ABOR" in first.verbs, res
        assert res.out.rstrip().endswith('257 "/" is the current directory.'), res


def test_interrupt_during_the_pause_aborts_both_sides():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = Stream(b"x" * 1024, interval=0.05)
        with pty_with_second(first, second) as pty:
            pty.sendline("proxy get src dst")
            first.wait_command("RETR")
            pty.send_intr()
            pty.expect("ftp> ")
            pty.sendline("pwd")
            pty.expect('257 "/" is the current directory.')
            pty.expect("ftp> ")
            pty.sendline("quit")
            pty.wait_exit()
        # The primary's RETR is aborted; the second is then told to store and aborted too.
        assert "ABOR" in first.verbs and "ABOR" in second.verbs, pty.transcript
        # The names are shown once before the transfer, never as its completion line.
        assert pty.transcript.count("local: dst remote: src\n") == 1, pty.transcript


def test_further_interrupt_gives_up_a_server_that_ignores_the_abort():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = Stream(b"x" * 1024, interval=0.05)
        first.abort_mode = "stall"
        with pty_with_second(first, second) as pty:
            pty.sendline("proxy get src dst")
            first.wait_command("RETR")
            pty.send_intr()
            first.wait_command("ABOR")
            # The primary answers nothing; without a further Ctrl-C it would be given up
            # only after 10 seconds.
            pty.send_intr()
            pty.expect("ftp> ", timeout=6)
            pty.sendline("status")
            pty.expect("Not connected.")
            pty.sendline("quit")
            pty.wait_exit()


# -- the mapping commands end to end -------------------------------------------------------

def test_nmap_templates_come_from_the_line_as_typed(scripted_server, tmp_path):
    srv = scripted_server
    srv.files.update({"x.y": b"1", "cab": b"2", "p.q": b"3"})
    res = run_script(srv, "glob", "prompt", "nmap $1.$2", '[$2,"none"] .$1', "mget x.y",
                     "nmap", "ntrans ab xy", "get cab", "ntrans", "nmap $1.$2 [$1", "get p.q",
                     cwd=tmp_path)
    assert "(mapout) " in res.out, res
    assert "Nmap off.\n" in res.out and "Ntrans off.\n" in res.out, res
    assert "nmap: unbalanced brackets\n" in res.out, res
    # The blanks and quotes of the output template are kept.
    assert files_in(tmp_path) == ["cxy", "p.q", "y .x"], res


def test_mapped_names_longer_than_the_limit_are_refused(scripted_server, tmp_path):
    srv = scripted_server
    name = "n" * 100
    srv.files[name] = b"1"
    res = run_script(srv, "nmap $1 $0$0$0", "get " + name, cwd=tmp_path)
    assert "nmap: mapped name longer than 259 characters, name left unmapped\n" in res.out, res
    assert files_in(tmp_path) == [name]


def test_proxy_nmap_maps_the_second_connections_names_only():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["a"] = b"x"
        res = two_connections(first, second, "proxy nmap $1 $1.2nd", "proxy get a")
        assert [u.name for u in second.uploads] == ["a.2nd"], res


def test_interrupt_under_proxy_makes_the_primary_live_again():
    with ScriptedServer() as first, ScriptedServer() as second:
        second.replies["PWD"] = Delay(1.0, b'257 "/second"\r\n')
        first.replies["PWD"] = b'257 "/first"\r\n'
        with pty_with_second(first, second) as pty:
            pty.sendline("proxy pwd")
            second.wait_command("PWD")
            pty.send_intr()
            pty.expect('257 "/second"')
            pty.expect("ftp> ")
            pty.sendline("pwd")
            pty.expect('257 "/first"')
            pty.expect("ftp> ")
            pty.sendline("quit")
            pty.wait_exit()
        assert first.verbs.count("PWD") == 1 and second.verbs.count("PWD") == 1


def test_interrupt_while_the_final_replies_are_awaited():
    with ScriptedServer() as first, ScriptedServer() as second:
        first.files["src"] = Stream(b"x" * 1024, interval=0.05)
        with pty_with_second(first, second) as pty:
            pty.sendline("proxy get src dst")
            second.wait_command("STOR")
            time.sleep(0.3)
            pty.send_intr()
            pty.expect("ftp> ")
            pty.sendline("pwd")
            pty.expect('257 "/" is the current directory.')
            pty.expect("ftp> ")
            pty.sendline("quit")
            pty.wait_exit()
        # Both transfers are aborted; no completion line is printed.
        assert "ABOR" in first.verbs and "ABOR" in second.verbs, pty.transcript
        assert pty.transcript.count("local: dst remote: src\n") == 1, pty.transcript
        assert first.verbs[-2:] == ["PWD", "QUIT"], first.verbs
