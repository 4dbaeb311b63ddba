# labels: scripted real
"""Everyday use: line editing, history and completion at a terminal, the progress line of a
long transfer, --help and --version, exit statuses for scripts, and binary files after a
login by `user` on a server that answers SYST only after the login."""

import os
import pathlib
import re
import shutil
import socket
import stat
import subprocess

import pytest

from lib.harness import PtySession, run_client
from lib.scripted_server import CLOSE, Delay, Sequence, Stream
from lib.servers import VsftpdServer

# The line editor is for terminals that can move the cursor.
TERM = {"TERM": "xterm"}
UP = "\x1b[A"
LEFT = "\x1b[D"


def login(srv):
    return ["open 127.0.0.1 %d" % srv.port, "user u p"]


def pty_login(s, srv):
    s.expect("ftp> ")
    s.sendline("open 127.0.0.1 %d" % srv.port)
    s.expect("ftp> ")
    s.sendline("user u p")
    s.expect("230")
    s.expect("ftp> ")


# -- options ---------------------------------------------------------------------------

@pytest.mark.parametrize("word", ["--help", "-h"])
def test_help_option_prints_every_option_and_exits_0(word):
    res = run_client([word])
    assert res.returncode == 0, res
    assert res.err == ""
    assert "[host [port]]" in res.out
    for letter in "vdingfxut":
        assert re.search(r"^  -%s " % letter, res.out, re.M), (letter, res.out)


@pytest.mark.parametrize("word", ["--tlss", "--verbose", "--help=all"])
def test_unknown_long_option_is_named_whole_and_exits_1(word):
    res = run_client([word, "127.0.0.1"], input="status\n")
    assert res.returncode == 1, res
    assert res.err.startswith("ftp: %s: unknown option\nUsage: " % word), res
    assert "--help" in res.err.splitlines()[-1], res
    assert res.out == ""


def test_version_option_prints_the_version_and_exits_0():
    res = run_client(["--version"])
    assert res.returncode == 0, res
    assert re.fullmatch(r"ftp \d+\.\d+\.\d+\n", res.out), res


# -- exit statuses for scripts -------------------------------------------------------------

def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def open_only(srv):
    return ["open 127.0.0.1 %d" % srv.port]


# Each case: what to arrange on the scripted server, the options and the lines, the status.
# A label longer than 63 characters is refused by the resolver itself: no query leaves.
EXIT_CASES = {
    "all green": ({}, ["-u"], lambda srv: login(srv) + ["get f", "cd d", "quit"], 0),
    "refused AUTH and SYST do not count": (
        {"SYST": b"500 No.\r\n"}, [], lambda srv: login(srv) + ["get f"], 0),
    "550 get": ({}, ["-u"], lambda srv: login(srv) + ["get nosuch", "pwd"], 1),
    "one file of mget": ({}, ["-u", "-i"], lambda srv: login(srv) + ["mget f nosuch"], 1),
    "wrong password": ({"PASS": b"530 Login incorrect.\r\n"}, ["-u"], login, 1),
    "refused connection": ({}, ["-u"], lambda srv: ["open 127.0.0.1 %d" % closed_port()], 1),
    "unknown host": ({}, ["-u"], lambda srv: ["open " + "a" * 70 + ".invalid"], 1),
    "unknown command": ({}, ["-u"], lambda srv: ["nosuchcommand"], 1),
    # A 500 gets the older verb: its success makes the command a success.
    "500 CWD, then XCWD works": ({"CWD": b"500 Unknown.\r\n", "XCWD": b"250 Okay.\r\n"},
                                 ["-u"], lambda srv: login(srv) + ["cd d"], 0),
    "500 CWD, then XCWD refused": ({"CWD": b"500 Unknown.\r\n"}, ["-u"],
                                   lambda srv: login(srv) + ["cd d"], 1),
    # The exchange and the check do not count, but a server gone during them does.
    "server gone during AUTH": ({"AUTH": CLOSE}, ["-n"], open_only, 1),
    "server gone at SYST": ({"SYST": CLOSE}, ["-u", "-n"], open_only, 1),
    "refused SYST alone": ({"SYST": b"500 No.\r\n"}, ["-u", "-n"], open_only, 0),
    # -x closes a connection whose security exchange failed: the open failed.
    "-x and a refused AUTH": ({"AUTH": b"502 Not here.\r\n"}, ["-x"], open_only, 1),
    # A usage error is a command that failed, also when a later one succeeds.
    "open: the (to) prompt given nothing": ({}, ["-u"], lambda srv: ["open"], 1),
    "open: a bad port": ({}, ["-u"], lambda srv: ["open 127.0.0.1 0x15"] + login(srv), 1),
    "put: the prompts given nothing": ({}, ["-u"], lambda srv: login(srv) + ["put"], 1),
    "lcd: too many words, then pwd": ({}, ["-u"], lambda srv: login(srv) + ["lcd a b", "pwd"], 1),
    "cd: the prompt given nothing": ({}, ["-u"], lambda srv: login(srv) + ["cd"], 1),
    "mget with no names": ({}, ["-u", "-i"], lambda srv: login(srv) + ["mget"], 1),
    "type: too many words": ({}, ["-u"], lambda srv: login(srv) + ["type a b"], 1),
    "type: an unknown mode": ({}, ["-u"], lambda srv: login(srv) + ["type morse"], 1),
    "macdef with no name": ({}, ["-u"], lambda srv: ["macdef"], 1),
}


@pytest.mark.parametrize("case", sorted(EXIT_CASES))
def test_exit_status_tells_a_script_whether_a_command_failed(scripted_server, tmp_path, case):
    replies, options, lines, status = EXIT_CASES[case]
    srv = scripted_server
    srv.files["f"] = b"content"
    srv.nlst_data = lambda arg: arg.encode() + b"\r\n"     # every name "exists" for mget
    srv.replies.update(replies)
    text = "\n".join(lines(srv)) + "\n"
    res = run_client(options, input=text, cwd=tmp_path)
    assert res.returncode == status, res
    # --exit-status is the default; --no-exit-status gives 0 whatever failed.
    res = run_client(["--exit-status"] + options, input=text, cwd=tmp_path)
    assert res.returncode == status, res
    res = run_client(["--no-exit-status"] + options, input=text, cwd=tmp_path)
    assert res.returncode == 0, res


def test_exit_status_counts_a_failed_open_on_the_command_line(scripted_server):
    res = run_client(["-u", "127.0.0.1", closed_port()], input="")
    assert res.returncode == 1, res
    res = run_client(["-u", "127.0.0.1", scripted_server.port],
                     input="user u p\nquit\n")
    assert res.returncode == 0, res


def test_exit_status_is_0_for_an_interactive_session(scripted_server):
    with PtySession(["-u"], env=TERM) as s:
        pty_login(s, scripted_server)
        s.sendline("get nosuch")
        s.expect("550")
        s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0


# -- binary files after a login by user ---------------------------------------------------

def test_binary_file_arrives_whole_after_n_and_user_on_vsftpd(tmp_path):
    payload = b"first\r\nsecond\r\n\x00\xff\r\r\n\n" * 1000
    with VsftpdServer() as srv:
        (srv.root / "file.bin").write_bytes(payload)
        res = run_client(["-u", "-n", "-v"], cwd=tmp_path,
                         input="open %s %d\nuser %s %s\nget file.bin\n"
                         % (srv.host, srv.port, srv.user, srv.password))
    assert (tmp_path / "file.bin").read_bytes() == payload, res
    # SYST was refused before the login and answered after it.
    assert res.out.count("Using binary mode to transfer files.") == 1, res
    assert "WARNING" not in res.out


def test_user_login_asks_syst_again_only_when_it_was_refused(scripted_server):
    srv = scripted_server
    res = run_client(["-u", "-n"], input="\n".join(login(srv)) + "\n")
    assert srv.verbs.count("SYST") == 1, res          # answered at open: not asked again


def test_refused_syst_is_asked_again_after_user(scripted_server):
    srv = scripted_server
    srv.replies["SYST"] = Sequence([b"530 Please login with USER and PASS.\r\n"])
    res = run_client(["-u", "-n", "-v"], input="\n".join(login(srv)) + "\nstatus\n")
    assert srv.verbs.count("SYST") == 2, res
    assert "Type: binary" in res.out, res


# -- clear words -------------------------------------------------------------------------

def test_unknown_level_lists_the_levels_and_no_mechanism_says_why(scripted_server):
    res = run_client(["-u"], input="\n".join(login(scripted_server))
                     + "\nprotect bogus\nprivate\n")
    assert "bogus: unknown protection level\nProtection levels are: clear, safe, private.\n" \
        in res.out, res
    assert "Cannot set protection level to private\nNo security mechanism is in effect" \
        in res.out, res


def test_end_of_input_at_the_prompt_ends_the_line():
    with PtySession([], env=TERM) as s:
        s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0
    assert re.search(r"ftp> (\^D)?\n$", s.transcript), repr(s.transcript)


@pytest.fixture(scope="module")
def slow_mode_switch(tmp_path_factory):
    """Environment that preloads into the client a library making every switch of the
    terminal out of its line mode wait 0.3 s, so that keys typed just after the prompt
    would land in line mode if the prompt came before the editor's mode."""
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    assert compiler, "no C compiler for the test library"
    lib = tmp_path_factory.mktemp("preload") / "slow_line_mode_exit.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-o", str(lib),
                    str(pathlib.Path(__file__).parent / "lib" / "slow_line_mode_exit.c"), "-ldl"],
                   check=True, timeout=60)
    # A sanitizer build wants its runtime first; the preloaded library only wraps a call.
    asan = os.environ.get("ASAN_OPTIONS", "")
    return dict(TERM, LD_PRELOAD=str(lib),
                ASAN_OPTIONS=(asan + ":" if asan else "") + "verify_asan_link_order=0")


@pytest.mark.parametrize("keys", ["eof", "line"])
def test_keys_typed_as_soon_as_the_prompt_shows_reach_the_editor(slow_mode_switch, keys):
    with PtySession([], env=slow_mode_switch) as s:
        s.expect("ftp> ")
        if keys == "line":
            s.sendline("bell")
            s.expect("Bell mode on.\n")
            s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0
    # A line is shown once, by the editor, and not first by the terminal itself.
    assert s.transcript.count("bell") == (keys == "line"), repr(s.transcript)


def test_end_of_input_typed_ahead_during_a_command_ends_the_program(scripted_server):
    scripted_server.replies["PWD"] = Delay(1.0, b'257 "/" is the current directory.\r\n')
    with PtySession(["-u"], env=TERM) as s:
        pty_login(s, scripted_server)
        s.sendline("pwd")
        scripted_server.wait_command("PWD")
        s.send_eof()
        s.expect("257")
        assert s.wait_exit() == 0


# -- the line editor -------------------------------------------------------------------

def test_arrows_and_control_keys_edit_the_line():
    with PtySession([], env=TERM) as s:
        s.expect("ftp> ")
        # Left arrow into the word, Ctrl-A to its start.
        s.sendline("bll" + LEFT + LEFT + "e")
        s.expect("Bell mode on.")
        s.expect("ftp> ")
        s.sendline("ash\x01h")
        s.expect("Hash mark printing on")
        s.expect("ftp> ")
        # Up arrow recalls the last line: hash again, off now.
        s.sendline(UP)
        s.expect("Hash mark printing off.")
        s.expect("ftp> ")
        # Ctrl-U drops what is typed before the cursor.
        s.sendline("nonsense\x15bell")
        s.expect("Bell mode off.")


def test_history_is_kept_across_runs_privately_and_without_passwords(tmp_path):
    home = tmp_path / "home"
    home.mkdir()
    env = dict(TERM, HOME=home)
    with PtySession([], env=env) as s:
        s.expect("ftp> ")
        s.sendline("verbose")
        s.expect("Verbose mode off.")
        for line in ["user someone hunter2", "proxy user other sesame", "quote PASS opensesame",
                     "acc topsecret"]:
            s.expect("ftp> ")
            s.sendline(line)
        s.expect("ftp> ")
        s.send_eof()
        s.wait_exit()
    path = home / ".ftp_history"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
    text = path.read_bytes()
    assert b"verbose" in text
    for secret in [b"hunter2", b"sesame", b"opensesame", b"topsecret"]:
        assert secret not in text, text
    with PtySession([], env=env) as s:
        s.expect("ftp> ")
        s.sendline(UP)
        s.expect("Verbose mode off.")


def test_history_goes_to_the_xdg_state_directory_when_set(tmp_path):
    state = tmp_path / "state"
    with PtySession([], env=dict(TERM, XDG_STATE_HOME=state)) as s:
        s.expect("ftp> ")
        s.sendline("bell")
        s.expect("Bell mode on.")
        s.expect("ftp> ")
        s.send_eof()
        s.wait_exit()
    path = state / "ftp" / "history"
    assert b"bell" in path.read_bytes()
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


OTHER_UID = 65534


def _fifo_history(tmp_path):
    path = tmp_path / "home" / ".ftp_history"
    os.mkfifo(path)
    return {"HOME": tmp_path / "home"}, path, "%s is not a regular file of yours" % path


def _foreign_history_file(tmp_path):
    path = tmp_path / "home" / ".ftp_history"
    path.write_bytes(b"_HiStOrY_V2_\nold\n")
    os.chmod(path, 0o666)
    os.chown(path, OTHER_UID, OTHER_UID)
    return {"HOME": tmp_path / "home"}, path, "%s is not a regular file of yours" % path


def _foreign_state_directory(with_file):
    def arrange(tmp_path):
        directory = tmp_path / "state" / "ftp"
        directory.mkdir(parents=True)
        path = directory / "history"
        if with_file:
            path.write_bytes(b"_HiStOrY_V2_\nold\n")
            os.chmod(path, 0o666)
            os.chown(path, OTHER_UID, OTHER_UID)
        os.chmod(directory, 0o777)
        os.chown(directory, OTHER_UID, OTHER_UID)
        env = {"HOME": tmp_path / "home", "XDG_STATE_HOME": tmp_path / "state"}
        return env, path, "%s is not a directory of yours" % directory
    return arrange


def _what_is_at(path):
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return None
    content = path.read_bytes() if stat.S_ISREG(st.st_mode) else None
    return stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, content


# Each case: what to put where the history would be kept (the environment, the path, why the
# client refuses it).
HOSTILE_HISTORY = {
    "a FIFO as ~/.ftp_history": _fifo_history,
    "another user's ~/.ftp_history": _foreign_history_file,
    "another user's state directory and file": _foreign_state_directory(with_file=True),
    "another user's empty state directory": _foreign_state_directory(with_file=False),
}


@pytest.mark.parametrize("case", sorted(HOSTILE_HISTORY))
def test_history_is_refused_unless_a_regular_file_of_the_users_own(tmp_path, case):
    if "another user" in case and os.geteuid() != 0:
        pytest.skip("making files of another user needs root")
    (tmp_path / "home").mkdir()
    env, path, why = HOSTILE_HISTORY[case](tmp_path)
    before = _what_is_at(path)
    with PtySession([], env=dict(TERM, **env)) as s:
        s.expect("ftp> ")
        s.sendline("bell")
        s.expect("Bell mode on.")
        s.expect("ftp> ")
        s.sendline("quit")
        s.wait_exit()
    assert _what_is_at(path) == before
    # Said once, before the first prompt.
    said = "ftp: history not used: %s\n" % why
    assert s.transcript.count("history not used") == 1, s.transcript
    assert said in s.transcript.split("ftp> ")[0], s.transcript


def test_interrupt_at_the_editing_prompt_clears_the_line():
    with PtySession([], env=TERM) as s:
        s.expect("ftp> ")
        s.send("bell")
        s.read_for(0.3)
        s.send_intr()
        s.expect("ftp> ")
        s.sendline("hash")
        s.expect("Hash mark printing on")
        assert "Bell mode" not in s.transcript


def test_over_long_line_at_the_editing_prompt_is_refused():
    with PtySession([], env=TERM) as s:
        s.expect("ftp> ")
        s.sendline("x" * 250)
        s.expect("sorry, input line too long\n")
        s.expect("ftp> ")
        s.sendline("bell")
        s.expect("Bell mode on.")


def test_tab_completes_commands_local_and_remote_names(scripted_server, tmp_path):
    # The editor redraws with cursor motion, so each completion is judged by what the
    # completed line does.
    srv = scripted_server
    srv.nlst_data = b"my file.txt\r\nother\r\n"
    srv.files["my file.txt"] = b"with a blank"
    (tmp_path / "report-2024.txt").write_bytes(b"local data")
    with PtySession(["-u"], env=TERM, cwd=tmp_path) as s:
        s.expect("ftp> ")
        # A command: "sta" completed to "status ", so the x typed after it is an argument.
        s.send("sta\tx\n")
        s.expect("No proxy connection.")
        assert "?Invalid command" not in s.transcript
        pty_login(s, srv)
        # A local name, then the remote name typed after it.
        s.send("put rep\tup\n")
        s.expect("226")
        s.expect("ftp> ")
        # A remote name with a blank, in the quoted form the reader takes back whole.
        s.send("get my\t\n")
        s.expect("226")
        s.expect("ftp> ")
        # The listing is kept: a second Tab asks nothing.
        s.send("size ot\t\n")
        s.expect("ftp> ")
        assert srv.verbs.count("NLST") == 1, srv.verbs
        # A command that changes the directory drops it.
        s.sendline("cd sub")
        s.expect("250")
        s.expect("ftp> ")
        s.send("size ot\t\n")
        s.expect("ftp> ")
        assert srv.verbs.count("NLST") == 2, srv.verbs
    args = [(c.verb, c.arg) for c in srv.commands]
    assert ("STOR", "up") in args and ("RETR", "my file.txt") in args, args
    assert args.count(("SIZE", "other")) == 2, args
    assert (tmp_path / "my file.txt").read_bytes() == b"with a blank"
    assert [u.data for u in srv.uploads if u.name == "up"] == [b"local data"]


def test_tab_does_nothing_when_the_listing_fails(scripted_server, tmp_path):
    srv = scripted_server
    srv.replies["NLST"] = b"550 No listing.\r\n"
    with PtySession(["-u"], env=TERM, cwd=tmp_path) as s:
        pty_login(s, srv)
        s.send("get x\t")
        s.read_for(0.5)
        s.sendline("\x15bell")
        s.expect("Bell mode on.")
        assert "550" not in s.transcript


# A UTF-8 terminal: names beyond ASCII complete in place, a path completes in its own
# directory (listed once, whether the server gives the names with the directory in front or
# without), and lcd offers only directories.
UTF8_TERM = dict(TERM, LANG="C.UTF-8", LC_ALL="C.UTF-8")
RESUME = "r\u00e9sum\u00e9.txt"


def test_tab_completes_utf8_names_and_paths_in_their_own_directory(scripted_server, tmp_path):
    srv = scripted_server
    listings = {None: RESUME.encode() + b"\r\ndeep\r\nother\r\n",
                "deep": b"deep/inner.txt\r\n",
                "..": b"trees\r\ntrunk\r\n"}
    srv.nlst_data = lambda arg: listings.get(arg or None)
    srv.files[RESUME.encode().decode("latin-1")] = b"accents"
    (tmp_path / "notes-d").mkdir()
    (tmp_path / "notes.txt").write_bytes(b"")
    with PtySession(["-u"], env=UTF8_TERM, cwd=tmp_path) as s:
        pty_login(s, srv)
        for typed in ("get r\u00e9s\t\n", "get \"r\u00e9\t\n", "size deep/\t\n",
                      "size deep/in\t\n", "size ../tre\t\n", "size ../tru\t\n"):
            s.send(typed)
            s.expect("ftp> ")
        s.send("lcd no\t\n")
        s.expect(re.compile(r"Local directory now \S*/notes-d\n"))
        s.expect("ftp> ")
    args = [(c.verb, c.arg.encode("latin-1").decode()) for c in srv.commands]
    assert args.count(("RETR", RESUME)) == 2, args
    assert args.count(("SIZE", "deep/inner.txt")) == 2, args
    assert ("SIZE", "../trees") in args and ("SIZE", "../trunk") in args, args
    assert [a for v, a in args if v == "NLST"] == ["", "deep", ".."], args
    assert (tmp_path / RESUME).read_bytes() == b"accents"


# A listing longer than a person reads at a Tab: an endless one is stopped at its byte
# bound (names of 500 bytes, so fewer than the name bound arrive), one of 10,001 names
# keeps the first 10,000. Either is said once, and names of what arrived still complete.
LONG_NAMES = b"".join(b"long-%s-%03d\r\n" % (b"n" * 500, i) for i in range(100))
NAME_BOUND = re.compile(r"\nlist of remote names longer than 10000 names or 4 MB: stopped, "
                        r"completing from the first (\d+)\n")


@pytest.mark.parametrize("listing,stopped,kept", [
    (Stream(b"alpha-one\r\n" + LONG_NAMES, interval=0), True, None),
    (b"alpha-one\r\n" + b"".join(b"bulk-%04d\r\n" % i for i in range(9999)) + b"zulu\r\n",
     False, 10000),
], ids=["endless", "10001-names"])
def test_tab_on_a_huge_listing_completes_from_its_bounded_start(scripted_server, tmp_path,
                                                                listing, stopped, kept):
    srv = scripted_server
    srv.nlst_data = listing
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    with PtySession(["-u"], env=dict(TERM, TMPDIR=tmp), cwd=tmp_path) as s:
        pty_login(s, srv)
        s.send("size alp\t")
        count = int(s.expect(NAME_BOUND, timeout=10).group(1))
        s.send("\n")
        s.expect("ftp> ")
        # The listing is kept, and said to be cut short only once; "zulu" came after the
        # names kept.
        s.send("size zu\t\n")
        s.expect("ftp> ")
        s.sendline("bell")
        s.expect("Bell mode on.")
        assert len(NAME_BOUND.findall(s.transcript)) == 1, s.transcript
        assert "bytes received" not in s.transcript, s.transcript
    if kept is None:
        assert 0 < count < 10000 and count * 500 < 5 << 20, count
    else:
        assert count == kept
    assert os.listdir(tmp) == []
    assert srv.verbs.count("NLST") == 1, srv.verbs
    assert ("ABOR" in srv.verbs) == stopped, srv.verbs
    args = [(c.verb, c.arg) for c in srv.commands if c.verb == "SIZE"]
    assert args == [("SIZE", "alpha-one"), ("SIZE", "zu")], args


# -- the progress line ------------------------------------------------------------------

SLOW_SIZE = 4096 * 40


def slow_file(srv):
    srv.files["slow"] = Stream(b"x" * 4096, interval=0.06, count=40)
    srv.prelim_reply = b"150 Opening data connection for slow (%d bytes).\r\n" % SLOW_SIZE


def test_progress_line_during_a_slow_transfer_is_erased_before_the_statistics(scripted_server, tmp_path):
    srv = scripted_server
    slow_file(srv)
    with PtySession(["-u"], env=TERM, cwd=tmp_path) as s:
        pty_login(s, srv)
        s.sendline("get slow")
        s.expect("bytes received in")
        s.expect("ftp> ")
    raw = s.raw.decode("latin-1")
    assert re.search(r"\r\d+\.\d KiB of 160\.0 KiB \(\d+%\)  \d+\.\d KiB/s  0:\d\d left", raw), raw
    # The line is blanked out and the cursor back at its start before the final reply.
    m = re.search(r"\r( +)\r226 ", raw)
    assert m, raw
    last_line = raw[:m.start()].rsplit("\r", 1)[1]
    assert len(m.group(1)) >= len(last_line.rstrip()), raw
    assert "%d bytes received in" % SLOW_SIZE in raw
    assert (tmp_path / "slow").stat().st_size == SLOW_SIZE


def progress_draws(raw):
    """The progress lines drawn in `raw`, from the first to the one before the erasure."""
    start = re.search(r"\r\d", raw).start()
    end = re.search(r"\r +\r226 ", raw).start()
    region = raw[start:end]
    assert "\n" not in region, region
    return region.split("\r")[1:]


def test_progress_line_fits_the_terminal_and_follows_a_resize(scripted_server, tmp_path):
    srv = scripted_server
    srv.files["slow"] = Stream(b"x" * 4096, interval=0.05, count=120)
    srv.prelim_reply = b"150 Opening data connection for slow (%d bytes).\r\n" % (4096 * 120)
    with PtySession(["-u"], env=TERM, cwd=tmp_path) as s:
        pty_login(s, srv)
        s.set_window_size(24, 40)
        s.sendline("get slow")
        s.expect(re.compile(r"\r\d[^\r\n]*%"))
        s.set_window_size(24, 100)
        s.expect(re.compile(r"KiB of 480\.0 KiB \(\d+%\)"))
        s.set_window_size(24, 24)
        s.expect(re.compile(r"\r\d+% [^\r\n]*left"))
        s.expect("bytes received in", timeout=20)
        s.expect("ftp> ")
    draws = progress_draws(s.raw.decode("latin-1"))
    whole = [i for i, d in enumerate(draws) if " KiB of " in d]
    narrow = [i for i, d in enumerate(draws) if re.match(r"\d+% ", d)]
    assert whole and narrow, draws
    # Each line is drawn in the width of its moment, one column short of the edge.
    assert all(len(d) <= 39 for d in draws[:whole[0]]), draws
    assert re.match(r"\d+\.\dK/480\.0K \d+% \d+\.\dK/s 0:\d\d left *$", draws[0]), draws
    assert all(len(d) <= 23 for d in draws[narrow[0]:]), draws
    assert (tmp_path / "slow").stat().st_size == 4096 * 120


def test_reget_progress_counts_the_part_already_here(scripted_server, tmp_path):
    srv = scripted_server
    here, size = 4096 * 70, 4096 * 100
    (tmp_path / "slow").write_bytes(b"x" * here)
    srv.files["slow"] = Stream(b"x" * 4096, interval=0.06, count=30)
    srv.prelim_reply = b"150 Opening data connection for slow (%d bytes).\r\n" % size
    with PtySession(["-u"], env=TERM, cwd=tmp_path) as s:
        pty_login(s, srv)
        s.sendline("binary")
        s.expect("ftp> ")
        s.sendline("reget slow")
        s.expect("bytes received in", timeout=20)
        s.expect("ftp> ")
    assert srv.rest_offsets == [here]
    draws = re.findall(r"\r(\d+\.\d) KiB of 400\.0 KiB \((\d+)%\)  (\d+\.\d) KiB/s  0:(\d\d) left",
                       s.raw.decode("latin-1"))
    assert draws, s.transcript
    for count, share, rate, left in draws:
        # Counted on from the 280 KiB already here; the rate is only of what arrives now
        # (about 67 KiB/s), and so is the time left: at most 120 KiB to go.
        assert float(count) >= 280 and int(share) >= 70, draws
        assert float(rate) < 150 and int(left) <= 4, draws
    assert "%d bytes received in" % (size - here) in s.transcript
    assert (tmp_path / "slow").stat().st_size == size


@pytest.mark.parametrize("options,lines", [
    (["-u", "-v"], []),                 # piped output
], ids=["piped"])
def test_progress_line_absent_from_piped_output(scripted_server, tmp_path, options, lines):
    srv = scripted_server
    slow_file(srv)
    res = run_client(options, input="\n".join(login(srv) + lines + ["get slow"]) + "\n",
                     cwd=tmp_path)
    assert "%d bytes received in" % SLOW_SIZE in res.out, res
    assert "\r" not in res.out and "KiB/s" not in res.out, res


@pytest.mark.parametrize("setup", [["hash"], ["verbose"]], ids=["hash", "verbose-off"])
def test_progress_line_absent_with_hash_marks_or_verbose_off(scripted_server, tmp_path, setup):
    srv = scripted_server
    slow_file(srv)
    with PtySession(["-u"], env=TERM, cwd=tmp_path) as s:
        pty_login(s, srv)
        for line in setup:
            s.sendline(line)
            s.expect("ftp> ")
        s.sendline("get slow")
        s.expect(re.compile(r"226.*\n|ftp> $"), timeout=20)
        s.read_for(0.5)
    assert "KiB/s" not in s.transcript, s.transcript


def test_no_progress_option_and_status(scripted_server, tmp_path):
    srv = scripted_server
    slow_file(srv)
    with PtySession(["-u", "--no-progress"], env=TERM, cwd=tmp_path) as s:
        s.expect("ftp> ")
        s.sendline("status")
        s.expect("Progress: off")
        pty_login(s, srv)
        s.sendline("get slow")
        s.expect("bytes received in")
    assert "KiB/s" not in s.transcript


# -- installation and the manual page ------------------------------------------------------

def test_install_puts_the_program_and_a_clean_manual_page_under_the_prefix(tmp_path):
    from lib.harness import ftp_bin
    build = os.path.dirname(ftp_bin())
    prefix = tmp_path / "prefix"
    done = subprocess.run(["cmake", "--install", build, "--prefix", str(prefix)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    program = prefix / "bin" / "ftp"
    page = prefix / "share" / "man" / "man1" / "ftp.1"
    assert os.access(program, os.X_OK)
    version = subprocess.run([str(program), "--version"], capture_output=True, text=True, timeout=30)
    assert version.returncode == 0 and version.stdout.startswith("ftp "), version
    source = pathlib.Path(os.environ.get("FTP_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
    assert page.read_bytes() == (source / "doc" / "ftp.1").read_bytes()
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="80")
    lint = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", str(page)],
                          capture_output=True, text=True, env=env, timeout=60)
    assert lint.returncode == 0 and lint.stderr == "", lint.stderr
    groff = subprocess.run(["groff", "-ww", "-z", "-man", str(page)],
                           capture_output=True, text=True, timeout=60)
    assert groff.returncode == 0 and groff.stderr == "", groff.stderr
    # The page names every option letter and every command of the help table.
    text = lint.stdout
    for letter in "vdingfxut":
        assert re.search(r"^\s+-%s\b" % letter, text, re.M), letter
    help_names = run_client([], input="help\n").out.split("\n", 2)[2].split()
    commands = text[text.index("\nCOMMANDS\n"):text.index("\nPROTECTION LEVELS\n")]
    assert len(help_names) == 79, help_names
    for name in help_names:
        assert re.search(r"(^|\s|,)%s(\s|,|$)" % re.escape(name), commands, re.M), name
