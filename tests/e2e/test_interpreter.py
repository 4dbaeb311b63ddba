# labels: scripted
"""The command interpreter as a user meets it: options and exit statuses, the reader's
messages, help, the toggles and status, macros, and the console behaviour on a terminal."""

import pytest

from lib import harness
from lib.harness import PtySession, run_client

USAGE = ("Usage: %s [-v] [-d] [-i] [-n] [-g] [-f] [-x] [-u] [-t] [-o file]\n"
         "        [--tls | --tls-insecure] [--pipeline] [--no-progress]\n"
         "        [--no-exit-status] [--help] [--version] [host [port]]\n"
         "       %s [options] ftp[s]://[user[:password]@]host[:port][/path] ...\n")

GLOBAL_STATUS_DEFAULT = ("Hash mark printing: off; Use of PORT cmds: on\n"
                         "Verbose: off; Bell: off; Prompting: on; Globbing: on\n"
                         "Pipeline: off\n")


# -- options and exit statuses ------------------------------------------------------------

@pytest.mark.parametrize("args,letter", [
    (["-k"], "k"),
    (["-k", "REALM"], "k"),
    (["-vq"], "q"),
    (["-V"], "V"),
    (["/x", "-z", "host"], "z"),
    (["-i", "/dk"], "k"),
])
def test_unknown_option_prints_usage_and_exits_1(args, letter):
    res = run_client(args, input="status\n")
    assert res.returncode == 1, res
    assert res.err == "ftp: %s: unknown option\n" % letter + USAGE % (harness.ftp_bin(), harness.ftp_bin())
    assert res.out == ""


@pytest.mark.parametrize("args,expect", [
    ([], ["Verbose: off; Bell: off; Prompting: on; Globbing: on",
          "Debugging on (debug=1).", "Packet tracing on."]),
    (["-v", "-d", "-t", "-i", "-g"],
     ["Verbose: on; Bell: off; Prompting: off; Globbing: off",
      "Debugging off (debug=0).", "Packet tracing off."]),
    (["-vdtig"], ["Verbose: on; Bell: off; Prompting: off; Globbing: off",
                  "Debugging off (debug=0).", "Packet tracing off."]),
    (["/in"], ["Verbose: off; Bell: off; Prompting: off; Globbing: on",
               "Debugging on (debug=1)."]),
    (["-", "/", "-nufx"], ["Verbose: off; Bell: off; Prompting: on; Globbing: on",
                           "Debugging on (debug=1).", "Packet tracing on."]),
    (["-dd"], ["Debugging off (debug=0)."]),
    ([], ["Pipeline: off"]),
    (["--pipeline", "-i"], ["Pipeline: on", "Verbose: off; Bell: off; Prompting: off; Globbing: on"]),
])
def test_option_letters_set_the_settings(args, expect):
    res = run_client(args, input="status\ndebug\ntrace\n")
    assert res.returncode == 0, res
    assert res.err == ""
    for line in expect:
        assert line + "\n" in res.out, res


def test_end_of_input_ends_with_status_0_and_no_prompt():
    res = run_client([], input="")
    assert res.returncode == 0, res
    assert "ftp> " not in res.out
    res = run_client([], input="bell\n")
    assert res.returncode == 0
    assert res.out.startswith("Bell mode on.\n")
    assert "ftp> " not in res.out


# -- the reader -----------------------------------------------------------------------------

@pytest.mark.parametrize("line,output", [
    ("c", "?Ambiguous command\n"),
    ("cl", "?Ambiguous command\n"),
    ("x", "?Invalid command\n"),
    ("Bell", "?Invalid command\n"),
    (" !dir", "?Invalid command\n"),
    ("ls", "Not connected.\n"),
    ("clo", "Not connected.\n"),
    ("get \"\" file", "Not connected.\n"),
    ("", ""),
    ("   \t ", ""),
    ("\0bell", ""),   # a line that starts with a NUL is dropped
    ("x" * 198, "?Invalid command\n"),
    ("bell " + " ".join(["w"] * 18), "Bell mode on.\n"),
    ("bell " + " ".join(["w"] * 19), "sorry, too many words (at most 19 on a line)\n"),
    ("bell " + " w" * 95, "sorry, too many words (at most 19 on a line)\n"),
])
def test_reader_messages(line, output):
    res = run_client([], input=line + "\nstatus\n")
    assert res.returncode == (0 if output in ("", "Bell mode on.\n") else 1), res
    assert res.out.startswith(output + "Not connected.\nNo proxy connection.\n"), res


def test_over_long_line_is_refused_and_its_rest_discarded():
    long_line = "b" * 199 + "ell and more\n"
    res = run_client([], input=long_line + "x" * 199 + "\nhash\n")
    assert res.returncode == 1, res
    assert res.out.startswith("sorry, input line too long\n"
                              "sorry, input line too long\n"
                              "Hash mark printing on (1024 bytes/hash mark).\n"), res


def test_last_line_without_newline_is_used():
    res = run_client([], input="bell")
    assert res.out.startswith("Bell mode on.\n"), res


def test_bell_rings_only_when_on_and_asked_for_by_the_command():
    # "$" asks for the bell, "help" and "debug" do not.
    res = run_client([], input="$ nosuch\nbell\n$ nosuch\nhelp help\ndebug\n")
    assert res.out.startswith(
        "'nosuch' macro not found.\n"
        "Bell mode on.\n"
        "'nosuch' macro not found.\n\x07"
        "help      \tprint local help information\n"
        "Debugging on (debug=1).\n"), res


# -- help -----------------------------------------------------------------------------------

HELP_TABLE = (
    "Commands may be abbreviated.  Commands are:\n\n"
    "!\t\tcr\t\tmdir\t\tprotect\t\tsafe\n"
    "$\t\tdelete\t\tmget\t\tproxy\t\tsend\n"
    "account\t\tdebug\t\tmkdir\t\tsendport\tsite\n"
    "append\t\tdir\t\tmls\t\tput\t\tsize\n"
    "ascii\t\tdisconnect\tmode\t\tpwd\t\tstatus\n"
    "bell\t\tform\t\tmodtime\t\tquit\t\tstruct\n"
    "binary\t\tget\t\tmput\t\tquote\t\tsystem\n"
    "bye\t\tglob\t\tnewer\t\trecv\t\tsunique\n"
    "case\t\thash\t\tnmap\t\treget\t\ttenex\n"
    "ccc\t\thelp\t\tnlist\t\trstatus\t\ttrace\n"
    "cd\t\tidle\t\tntrans\t\trhelp\t\ttype\n"
    "cdup\t\timage\t\topen\t\trename\t\tuser\n"
    "chmod\t\tlcd\t\tpassive\t\treset\t\tumask\n"
    "clear\t\tls\t\tpipeline\trestart\t\tverbose\n"
    "close\t\tmacdef\t\tprivate\t\trmdir\t\t?\n"
    "cprotect\tmdelete\t\tprompt\t\trunique\n")


@pytest.mark.parametrize("word", ["help", "?", "he"])
def test_help_prints_the_table(word):
    res = run_client([], input=word + "\n")
    assert res.out.startswith(HELP_TABLE), res


def test_help_with_arguments():
    res = run_client([], input="help open cd x c\n? ?\n")
    assert res.out.startswith(
        "open      \tconnect to remote ftp\n"
        "cd        \tchange remote working directory\n"
        "?Invalid help command x\n"
        "?Ambiguous help command c\n"
        "?         \tprint local help information\n"), res


# -- toggles and status ---------------------------------------------------------------------

@pytest.mark.parametrize("command,first,second", [
    ("bell", "Bell mode on.", "Bell mode off."),
    ("trace", "Packet tracing on.", "Packet tracing off."),
    ("hash", "Hash mark printing on (1024 bytes/hash mark).", "Hash mark printing off."),
    ("verbose", "Verbose mode on.", "Verbose mode off."),
    ("sendport", "Use of PORT cmds off.", "Use of PORT cmds on."),
    ("prompt", "Interactive mode off.", "Interactive mode on."),
    ("glob", "Globbing off.", "Globbing on."),
    ("case", "Case mapping on.", "Case mapping off."),
    ("cr", "Carriage Return stripping off.", "Carriage Return stripping on."),
    ("sunique", "Store unique on.", "Store unique off."),
    ("runique", "Receive unique on.", "Receive unique off."),
    ("passive", "Passive mode on.", "Passive mode off."),
    ("pipeline", "Pipeline mode on.", "Pipeline mode off."),
])
def test_toggles_flip_and_report(command, first, second):
    res = run_client([], input="%s\n%s ignored words\n" % (command, command))
    assert res.out.startswith(first + "\n" + second + "\n"), res


@pytest.mark.parametrize("words,output", [
    ("debug 3", "Debugging on (debug=3)."),
    ("debug -1", "-1: bad debugging value."),
    ("debug x", "Debugging off (debug=0)."),
    ("debug 12abc", "Debugging on (debug=12)."),
    ("debug 99999999999999999999", "Debugging on (debug=2147483647)."),
])
def test_debug_values(words, output):
    res = run_client([], input=words + "\ndebug\n")
    assert res.out.startswith(output + "\n"), res


def test_bad_debug_value_changes_nothing():
    res = run_client([], input="debug 4\ndebug -7\ndebug\n")
    assert res.out.startswith("Debugging on (debug=4).\n-7: bad debugging value.\n"
                              "Debugging off (debug=0).\n"), res


def test_status_without_any_connection():
    res = run_client([], input="status\n")
    assert res.out.startswith("Not connected.\nNo proxy connection.\n" + GLOBAL_STATUS_DEFAULT)
    res = run_client(["-v", "-i", "-g"], input="hash\nbell\nsendport\nstatus\n")
    assert ("Not connected.\nNo proxy connection.\n"
            "Hash mark printing: on; Use of PORT cmds: off\n"
            "Verbose: on; Bell: on; Prompting: off; Globbing: off\n") in res.out, res


# -- macros ---------------------------------------------------------------------------------

ENTER = "Enter macro line by line, terminating it with a null line\n"


def test_macdef_and_run_with_arguments():
    res = run_client([], input="macdef m\nhash\n  debug $1\ndebug $3\n\n$ m 5 6\n$ m\n")
    assert res.out.startswith(
        ENTER +
        "Hash mark printing on (1024 bytes/hash mark).\n"
        "Debugging on (debug=5).\n"
        "Debugging off (debug=0).\n"
        "Hash mark printing off.\n"
        "Debugging on (debug=1).\n"
        "Debugging off (debug=0).\n"), res


def test_macro_loops_over_its_arguments_and_echoes_when_verbose():
    res = run_client(["-v", "-i"], input="macdef l\ndebug $i\n\n$ l 1 2 3\n")
    assert res.out.startswith(
        "debug 1\nDebugging on (debug=1).\n"
        "debug 2\nDebugging on (debug=2).\n"
        "debug 3\nDebugging on (debug=3).\n"), res


def test_macro_names_are_cut_and_listed_by_status():
    res = run_client(["-i"], input="macdef abcdefghijk\nbell\n\nmacdef e\n\n$ abcdefgh\n"
                                   "$ e\n$ abcdefghijk\nstatus\n")
    assert res.out.startswith(
        "Bell mode on.\n\x07\x07"            # the $ entry asks for the bell, now on
        "'abcdefghijk' macro not found.\n\x07"
        "Not connected.\nNo proxy connection.\n"
        "Hash mark printing: off; Use of PORT cmds: on\n"
        "Verbose: off; Bell: on; Prompting: off; Globbing: on\n"
        "Pipeline: off\n"
        "Macros:\n\tabcdefgh\n\te\n"), res


def test_macdef_asks_for_the_name():
    res = run_client(["-i"], input="macdef\nm2\nbell\n\n$\nm2\n")
    assert res.out.startswith("(macro name) (macro name) Bell mode on.\n"), res
    res = run_client(["-i"], input="macdef\n\n")
    assert res.out.startswith("(macro name) Usage: macdef macro_name\n"), res
    res = run_client(["-i"], input="$\n\n")
    assert res.out.startswith("(macro name) Usage: $ macro_name.\n"), res


def test_macdef_at_end_of_input_defines_nothing():
    res = run_client([], input="macdef m\nbell\n")
    assert res.returncode == 0
    assert res.out.startswith(ENTER + "macdef:end of file encountered\n"), res


def test_seventeenth_macro_is_refused_without_reading_lines():
    defs = "".join("macdef a%d\n\n" % i for i in range(16))
    res = run_client(["-i"], input=defs + "macdef x\nbell\n")
    assert res.out.startswith("Limit of 16 macros have already been defined\nBell mode on.\n"), res


def test_macro_text_beyond_4k_is_refused():
    body = ("debug 1 " + "x" * 90 + "\n") * 50   # about 5000 bytes
    res = run_client(["-i"], input="macdef big\n" + body + "\nbell\nstatus\n")
    out = res.out
    assert out.startswith("Macro not defined - 4k buffer exceeded\nBell mode on.\n"), res
    assert "Macros:" not in out


def test_self_running_macro_stops_with_a_message():
    res = run_client(["-i"], input="macdef r\n$ r\n$ r\nbell\n\n$ r\nhash\n")
    assert res.returncode == 0
    assert res.out.startswith("Macro 'r' not run: macros nested more than 16 deep.\n"
                              "Hash mark printing on (1024 bytes/hash mark).\n"), res


def test_argument_prompt_limits():
    # No room left on the line for an answer: the command is given up.
    res = run_client([], input="macdef" + " " * 191 + "\nhash\n")
    assert res.out.startswith("sorry, arguments too long\n\n"
                              "Hash mark printing on (1024 bytes/hash mark).\n"), res
    # An answer longer than the room left is cut; its rest is the next command line.
    res = run_client([], input="$" + " " * 150 + "\n" + "x" * 47 + "hash\n")
    assert res.out.startswith("(macro name) '%s' macro not found.\n" % ("x" * 47)
                              + "Hash mark printing on (1024 bytes/hash mark).\n"), res


def test_end_of_input_at_an_argument_prompt_abandons_the_command():
    res = run_client([], input="$")
    assert res.returncode == 1
    assert res.out.startswith("(macro name) \n"), res


# -- on a terminal --------------------------------------------------------------------------

def test_terminal_prompt_verbose_interrupts_and_end_of_input():
    with PtySession([]) as s:
        s.expect("ftp> ")
        s.sendline("status")
        s.expect("Verbose: on; Bell: off; Prompting: on; Globbing: on\n")
        s.expect("ftp> ")
        # Ctrl-C at the prompt: a newline and the prompt again.
        s.send_intr()
        s.expect("\nftp> ")
        # Ctrl-C at an argument prompt abandons the command.
        s.sendline("$")
        s.expect("(macro name) ")
        s.send_intr()
        s.expect("\nftp> ")
        # Ctrl-C while macdef reads the body: nothing is defined.
        s.sendline("macdef m")
        s.expect(ENTER)
        s.sendline("bell")
        s.send_intr()
        s.expect("\nftp> ")
        s.sendline("$ m")
        s.expect("'m' macro not found.\n")
        s.expect("ftp> ")
        s.sendline("verbose")
        s.expect("Verbose mode off.\n")
        s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0


def test_interrupt_at_the_prompt_spares_the_line_typed_right_after_it(scripted_server, tmp_path):
    srv = scripted_server
    srv.files["f"] = b"content"
    with PtySession(["-u", "-n"], cwd=tmp_path) as s:
        s.expect("ftp> ")
        s.sendline("open 127.0.0.1 %d" % srv.port)
        s.expect("ftp> ")
        s.sendline("user u p")
        s.expect("230")
        s.expect("ftp> ")
        # Ctrl-C and the next command reach the terminal together: the interrupt is the
        # prompt's, and the get that follows runs whole.
        s.send(b"\x03get f\n")
        s.expect("^Cget f\n\nftp> ")
        s.expect("226 Transfer complete.\n")
        s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0
        assert "aborted" not in s.transcript
    assert (tmp_path / "f").read_bytes() == b"content"
    assert "ABOR" not in srv.verbs


# Ctrl-D typed at a question ends that answer only: the program goes on reading the terminal.
# Each case: the options, the lines typed first, the question at which Ctrl-D is typed, the
# output that follows up to the next prompt (a further question is answered yes), and the
# commands the server must see after the login.
LOGIN = ["open 127.0.0.1 {port}", "user u p"]


@pytest.mark.parametrize("options,lines,question,after,sent", [
    (["-u", "-n"], LOGIN + ["get"], "(remote-file) ", "\n", []),
    (["-u", "-n"], LOGIN + ["macdef m"], ENTER, "macdef:end of file encountered\n", []),
    (["-u", "-n"], LOGIN + ["glob", "mdelete a b"], "mdelete a? ", "mdelete b? ", ["DELE b"]),
    ([], LOGIN[:1], "Name (127.0.0.1:tester): ", "Login failed.\n", []),
], ids=["argument", "macdef", "confirmation", "name"])
def test_ctrl_d_at_a_question_on_a_terminal_does_not_end_the_program(
        scripted_server, options, lines, question, after, sent):
    srv = scripted_server
    with PtySession(options) as s:
        for line in lines:
            s.expect("ftp> ")
            s.sendline(line.format(port=srv.port))
        s.expect(question)
        s.send_eof()
        s.expect(after)
        if after.endswith("? "):
            s.sendline("y")
        s.expect("ftp> ")
        s.sendline("verbose")
        s.expect("Verbose mode off.\n")
        s.expect("ftp> ")
        s.send_eof()
        assert s.wait_exit() == 0
    commands = srv.lines[srv.lines.index("PASS p") + 1:] if "PASS p" in srv.lines else []
    assert [c for c in commands if c not in ("SYST", "QUIT")] == sent


# -- the first connection from the command line ---------------------------------------------

def one_connection_block(host="127.0.0.1", passive="off", unique=("off", "off"),
                         case="off", cr="on"):
    return ("Connected to %s.\n"
            "Control Channel Protection Level: clear\n"
            "Data Channel Protection Level: clear\n"
            "Passive mode %s\n"
            "Mode: stream; Type: binary; Form: non-print; Structure: file\n"
            "Store unique: %s; Receive unique: %s\n"
            "Case: %s; CR stripping: %s\n"
            "Ntrans: off\n"
            "Nmap: off\n" % (host, passive, unique[0], unique[1], case, cr))


def test_host_and_port_open_the_first_connection(scripted_server):
    res = run_client(["-u", "127.0.0.1", scripted_server.port], input="status\n")
    assert res.returncode == 0, res
    assert res.out.startswith(one_connection_block() + "No proxy connection.\n"
                              + GLOBAL_STATUS_DEFAULT), res
    assert scripted_server.verbs[:1] == ["SYST"]


def test_status_of_one_connection_shows_its_toggles(scripted_server):
    res = run_client(["-u", "127.0.0.1", scripted_server.port],
                     input="sunique\nrunique\ncase\ncr\npassive\nstatus\n")
    assert res.out.startswith(
        "Store unique on.\nReceive unique on.\nCase mapping on.\n"
        "Carriage Return stripping off.\nPassive mode on.\n"
        + one_connection_block(passive="on", unique=("on", "on"), case="on", cr="off")
        + "No proxy connection.\n"), res


def test_combined_options_before_the_host(scripted_server):
    res = run_client(["-vd", "-u", "127.0.0.1", scripted_server.port], input="debug\n")
    assert res.returncode == 0, res
    assert res.out.startswith("Connected to 127.0.0.1.\n220 ready\n"), res
    assert "---> SYST\n" in res.out
    assert "Debugging off (debug=0).\n" in res.out


def test_a_word_after_the_host_is_the_port_even_with_a_dash():
    res = run_client(["127.0.0.1", "-v"], input="status\n")
    assert res.returncode == 1, res
    assert res.out.startswith("127.0.0.1: bad port number-- -v\n"
                              "usage: %s host-name [port]\n" % harness.ftp_bin()
                              + "Not connected.\n"), res


def test_too_many_arguments_give_opens_usage_with_the_last_option_word():
    res = run_client(["-v", "127.0.0.1", "21", "extra"], input="status\n")
    assert res.returncode == 1, res
    assert res.out.startswith("usage: -v host-name [port]\nNot connected.\n"), res


def test_interrupt_during_the_first_connection_ends_with_status_0(scripted_server):
    with PtySession(["127.0.0.1", scripted_server.port]) as s:
        s.expect("Name (127.0.0.1:tester): ")
        s.send_intr()
        assert s.wait_exit() == 0
    assert "PASS" not in scripted_server.verbs


# -- two connections ------------------------------------------------------------------------

@pytest.fixture
def second_server():
    from lib.scripted_server import ScriptedServer
    srv = ScriptedServer().start()
    try:
        yield srv
    finally:
        srv.stop()


def test_status_with_two_connections(scripted_server, second_server):
    proxy_block = one_connection_block("localhost", unique=("on", "off")).replace(
        "Connected to", "Connected for proxy commands to")
    res = run_client(["-u", "127.0.0.1", scripted_server.port],
                     input="proxy open localhost %d\nproxy sunique\nstatus\nproxy status\n"
                     % second_server.port)
    assert res.returncode == 0, res
    assert res.out.startswith(
        "Store unique on.\n"
        + one_connection_block() + "\n" + proxy_block + "\n" + GLOBAL_STATUS_DEFAULT
        # Through proxy, only the second connection's block.
        + proxy_block + GLOBAL_STATUS_DEFAULT), res


def test_help_under_proxy_blanks_what_proxy_cannot_run():
    res = run_client([], input="proxy help\n")
    rows = res.out.split("\n")
    assert rows[2] == " \t\t  \t\tmdir\t\tprotect\t\tsafe", res
    assert rows[7] == "    \t\tform\t\tmodtime\t\t    \t\tstruct", res
    assert rows[14] == "chmod\t\t   \t\t       \t\treset\t\tumask", res
