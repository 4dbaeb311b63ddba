# labels: scripted
"""A hostile or broken server against the client: replies without a code, a lost primary
connection under the multiple-file commands, the -x rule, replies during an active-mode
accept, odd name lists, failed transfers after data, third party addresses and garbage
MDTM replies. Every case is scripted; every wait is bounded."""

import os

import pytest

from lib.harness import run_client
from lib.scripted_server import CLOSE, ScriptedServer, Sequence, Steps, Stream

OPTIONS = ["-u", "-n"]


def run_script(srv, *lines, options=OPTIONS, cwd=None, timeout=30):
    """Open `srv`, log in, run `lines` with piped input; returns the ClientResult."""
    text = "open 127.0.0.1 %d\nuser u p\n" % srv.port + "".join(l + "\n" for l in lines)
    return run_client(list(options), input=text, cwd=cwd, timeout=timeout)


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
