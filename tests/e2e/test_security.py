# labels: kerberos
"""The RFC 2228 security layer against a real Kerberos realm and the project's GSSAPI server.

Authentication (AUTH GSSAPI, ADAT, channel bindings, 232 login), protected commands (MIC,
ENC) and replies (631/632), the protected data stream at the levels clear, safe and private
with the bytes compared, the protection commands, and the server faults the client must
survive. The server's log says how each command arrived and how each transfer was framed.
"""

import hashlib
import os
import signal
import subprocess
import textwrap
import time

import pytest

from lib.harness import BackgroundClient, run_client
from lib.krb_fixtures import gss_ftp_server_factory, krb5_realm  # noqa: F401

LEVELS = ("clear", "safe", "private")
PBSZ = 1048576


def ftp(realm, server, script, opts=("-v",), timeout=120, cwd=None, env=None):
    """Runs the client against `server`, logging in as tester (a 232 needs no password)."""
    e = dict(realm.client_env())
    e.update(env or {})
    return run_client(list(opts) + ["localhost", str(server.port)], input=script, env=e,
                      timeout=timeout, cwd=cwd)


def commands(server):
    return server.commands()


def wrap_size_limit(realm, encrypted, size=PBSZ):
    """The largest plaintext whose sealed token fits `size` bytes, from the same library."""
    script = textwrap.dedent("""
        import sys, gssapi
        name = gssapi.Name("ftp@localhost", gssapi.NameType.hostbased_service)
        ini = gssapi.SecurityContext(name=name, usage="initiate")
        acc = gssapi.SecurityContext(usage="accept")
        tok = ini.step()
        while not ini.complete:
            tok = ini.step(acc.step(tok))
        print(ini.get_wrap_size_limit(int(sys.argv[1]), encrypted=sys.argv[2] == "1"))
    """)
    env = dict(os.environ)
    env.update(realm.client_env())
    env.update(realm.server_env())
    out = subprocess.run(["/usr/bin/python3", "-c", script, str(size), "1" if encrypted else "0"],
                         env=env, capture_output=True, text=True, timeout=60, check=True)
    return int(out.stdout)


def pattern(size, seed=0):
    """Deterministic non-repeating-looking bytes."""
    out = bytearray()
    counter = seed
    while len(out) < size:
        out += hashlib.sha256(counter.to_bytes(8, "big")).digest() * 64
        counter += 1
    return bytes(out[:size])


def set_level(level):
    return "" if level == "clear" else level + "\n"


# ---- Authentication and login --------------------------------------------------------------


def test_authenticates_with_bindings_and_logs_in_with_232(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory()
    r = ftp(krb5_realm, server, "tester\npwd\nquit\n")
    assert r.returncode == 0, r
    assert "GSSAPI accepted as authentication type\n" in r.out, r
    assert "GSSAPI authentication succeeded\n" in r.out, r
    assert "232 User tester logged in" in r.out, r
    assert "Password" not in r.out + r.err, r
    got = commands(server)
    assert got[0] == ("plain", "AUTH GSSAPI")
    assert got[1][0] == "plain" and got[1][1].startswith("ADAT ")
    # Everything after the exchange goes out integrity-protected.
    assert ("MIC", "USER tester") in got
    assert ("MIC", "PWD") in got
    assert all(how == "MIC" for how, _ in got[2:]), got
    # Each sealed command is the text and its NUL, without a line end.
    assert {e.get("terminator") for e in server.events("command") if e["how"] == "MIC"} == {"NUL"}
    auth = server.events("auth")
    assert auth and auth[-1]["result"] == "ok" and auth[-1]["channel_bound"], auth
    assert auth[-1]["principal"] == krb5_realm.user_principal
    # Protected replies were unsealed and shown as plain replies.
    assert any(how == "631" for how, _ in server.replies())
    assert "257 " in r.out, r


def test_delegation_flag_with_f(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory()
    r = ftp(krb5_realm, server, "tester\nquit\n", opts=("-v", "-f"))
    assert "GSSAPI authentication succeeded\n" in r.out, r
    assert "delegate_to_peer" in server.events("auth")[-1]["flags"]
    server2 = gss_ftp_server_factory()
    ftp(krb5_realm, server2, "tester\nquit\n")
    assert "delegate_to_peer" not in server2.events("auth")[-1]["flags"]


def test_password_is_hidden_in_the_protected_trace(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--no-default-authorize"])
    r = ftp(krb5_realm, server, "tester\nsecret99\nquit\n", opts=("-v", "-d"))
    assert "331 " in r.out and "230 " in r.out, r
    assert "secret99" not in r.out + r.err, r
    assert "---> PASS XXXX\n" in r.out, r
    assert "secure_command(PASS XXXX)\nencoding " in r.err, r
    assert "Trying to authenticate to <ftp@localhost>\n" in r.err, r
    # The password goes out encrypted even when the commands are at safe.
    assert "sealed (ENC) " in r.err and "sealed (MIC) " in r.err, r
    assert ("ENC", "PASS ****") in commands(server)
    assert ("MIC", "SYST") in commands(server)


def test_each_connection_keeps_its_own_security_context(krb5_realm, gss_ftp_server_factory):
    # Authenticating the second connection must leave the primary's context alone: both
    # servers go on accepting the commands sealed for them.
    first = gss_ftp_server_factory()
    second = gss_ftp_server_factory()
    script = "tester\nproxy open localhost %d\ntester\npwd\nproxy pwd\nproxy quote NOOP\nquote NOOP\nquit\n" % second.port
    r = ftp(krb5_realm, first, script)
    assert r.returncode == 0, r
    assert r.out.count("GSSAPI authentication succeeded\n") == 2, r
    assert "GSSAPI error" not in r.err, r
    assert r.out.count("257 ") == 2, r
    assert r.out.count("200 ") >= 2, r
    for server in (first, second):
        got = commands(server)
        assert ("MIC", "PWD") in got and ("MIC", "NOOP") in got, got


def test_no_authentication_with_u_or_when_auth_is_refused(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--refuse-auth"])
    r = ftp(krb5_realm, server, "tester\nanything\nprivate\nquit\n")
    assert "GSSAPI authentication" not in r.out + r.err, r
    assert "Cannot set protection level to private\n" in r.out, r
    assert [c for c in commands(server) if c[1].startswith("ADAT")] == []
    assert all(how == "plain" for how, _ in commands(server))


def test_bad_adat_reply_fails_authentication_and_logs_in_clear(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--corrupt-adat"])
    r = ftp(krb5_realm, server, "tester\nsecret\nquit\n")
    assert "GSSAPI authentication failed\n" in r.err, r
    assert "GSSAPI error" in r.err, r
    assert "GSSAPI authentication succeeded" not in r.out, r
    assert ("plain", "USER tester") in commands(server)


def test_adat_completion_without_token(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--adat-no-token"])
    r = ftp(krb5_realm, server, "tester\nsecret\nquit\n")
    assert "No authentication data received from server\n" in r.err, r
    # Mutual authentication needs the server's token: the context is not complete.
    assert "GSSAPI error: no reply, huh?\n" in r.err, r
    assert "GSSAPI authentication failed\n" in r.err, r


def test_refused_adat_restarts_auth_and_tries_the_next_row(krb5_realm, gss_ftp_server_factory):
    # The server holds only the key of host/localhost: the ticket for ftp/localhost cannot be
    # read, the first ADAT is refused without a word, a new AUTH follows and the host row wins.
    server = gss_ftp_server_factory(keytab=krb5_realm.keytab_for("host/localhost"))
    r = ftp(krb5_realm, server, "tester\npwd\nquit\n")
    assert "GSSAPI authentication succeeded\n" in r.out, r
    assert "GSSAPI ADAT failed" not in r.err and "535 " not in r.out, r
    got = [(how, text.split(" ")[0]) for how, text in commands(server)]
    assert got[:5] == [("plain", "AUTH"), ("plain", "ADAT"), ("plain", "AUTH"), ("plain", "ADAT"),
                       ("MIC", "USER")], got
    assert server.events("auth")[-1]["target"] == "host/localhost@" + krb5_realm.realm

    # No key the client can get a ticket for: every row's ADAT is refused; only the last row
    # says so (its 5xx text shows at verbose 0), and the session goes on in the clear with
    # verbose as it was.
    other = "other-%s/localhost" % os.urandom(3).hex()
    krb5_realm.add_principal(other)
    server = gss_ftp_server_factory(keytab=krb5_realm.keytab_for(other))
    r = ftp(krb5_realm, server, "tester\nsecret\nquit\n")
    assert r.err.count("GSSAPI ADAT failed\n") == 1, r
    assert "AUTH restart failed" not in r.err, r
    assert r.err.index("GSSAPI ADAT failed\n") < r.err.index("GSSAPI authentication failed\n"), r
    assert r.out.count("GSSAPI security data exchange failed.\n") == 1, r
    assert "331 Password required" in r.out, r
    verbs = [text.split(" ")[0] for _, text in commands(server)]
    assert verbs[:7] == ["AUTH", "ADAT"] * 3 + ["AUTH"], verbs
    assert ("plain", "USER tester") in commands(server)


def test_unknown_service_tries_every_row_and_reports_the_last(krb5_realm, gss_ftp_server_factory):
    # Through 127.0.0.1 the client asks for ftp@127.0.0.1 and host@127.0.0.1, which the realm
    # does not know: every row fails, only the last one aloud.
    server = gss_ftp_server_factory()
    e = dict(krb5_realm.client_env())
    r = run_client(["-v", "-d", "127.0.0.1", str(server.port)], input="tester\nx\nquit\n",
                   env=e, timeout=60)
    assert r.err.count("Trying to authenticate to <") == 3, r
    assert "<ftp@127.0.0.1>" in r.err and "<host@127.0.0.1>" in r.err, r
    assert r.err.count("GSSAPI error: initializing context\n") == 1, r
    assert "GSSAPI authentication failed\n" in r.err, r


# ---- Protected commands and replies ----------------------------------------------------------


def test_cprotect_switches_between_mic_and_enc(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory()
    r = ftp(krb5_realm, server,
            "tester\ncprotect\ncprotect private\npwd\ncprotect\ncprotect safe\npwd\nquit\n")
    assert "Using safe protection level for commands.\n" in r.out, r
    assert "Control channel protection level set to private.\n" in r.out, r
    assert "Using private protection level for commands.\n" in r.out, r
    assert "Control channel protection level set to safe.\n" in r.out, r
    got = [c for c in commands(server) if c[1] == "PWD"]
    assert got[-2:] == [("ENC", "PWD"), ("MIC", "PWD")], commands(server)
    assert any(how == "632" for how, _ in server.replies())


def test_multi_line_protected_replies(krb5_realm, gss_ftp_server_factory):
    # Each line of a multi-line reply arrives as a protected line of its own; the decoded
    # lines open and close the reply.
    server = gss_ftp_server_factory()
    r = ftp(krb5_realm, server, "tester\nrhelp\ncprotect private\nrstatus\npwd\nquit\n")
    assert r.returncode == 0, r
    out = r.out
    help_start = out.index("214-The following commands are recognized:\n")
    help_end = out.index("214 Help OK.\n")
    assert help_start < help_end, r
    assert " ADAT " in out[help_start:help_end] and " PBSZ " in out[help_start:help_end], r
    status_start = out.index("211-GSS-API test FTP server status:\n")
    assert "     Logged in as tester\n" in out[status_start:], r
    assert out.index("211 End of status\n") < out.index("257 "), r
    assert sum(1 for how, _ in server.replies() if how == "632") >= 7


def test_enc_refused_with_533_falls_back_to_mic(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--enc-533"])
    r = ftp(krb5_realm, server, "tester\ncprotect private\npwd\npwd\ncprotect\nquit\n")
    assert r.err.count("ENC command not supported at server; retrying under MIC...\n") == 1, r
    assert "Using safe protection level for commands.\n" in r.out, r
    pwd = [c for c in commands(server) if c[1] == "PWD"]
    assert pwd == [("MIC", "PWD"), ("ENC", "PWD"), ("MIC", "PWD"), ("MIC", "PWD")], pwd


def test_unprotected_reply_is_announced_and_skipped(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--unprotected-reply", "CWD"])
    r = ftp(krb5_realm, server, "tester\ncd /\npwd\nquit\n")
    assert "Unauthenticated reply received from server:\n200 This reply is not protected.\n" in r.out, r
    # The protected reply that follows is the one that counts; the session goes on.
    after = r.out.split("200 This reply is not protected.\n", 1)[1]
    assert after.startswith("250 "), r
    assert "257 " in after, r
    assert r.returncode == 0


def test_plain_line_inside_a_protected_multi_line_reply_is_dropped(krb5_realm,
                                                                   gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--unprotected-inner-line", "HELP"])
    r = ftp(krb5_realm, server, "tester\nrhelp\ncd /\npwd\nquit\n")
    assert "A plain line inside a protected reply" not in r.out, r
    # The help reply is read to its end, and each later command gets its own reply.
    help_end = r.out.index("\n214 ")
    rest = r.out[help_end + 1:].split("\n")
    assert [line[:4] for line in rest[1:4]] == ["250 ", "257 ", "221 "], r
    assert r.returncode == 0, r


def test_reply_with_code_634_is_unknown_but_decoded(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--reply-634", "PWD"])
    r = ftp(krb5_realm, server, "tester\npwd\nquit\n")
    assert "Unknown reply: 634 " in r.out, r
    assert "257 " in r.out.split("Unknown reply: 634 ", 1)[1], r


@pytest.mark.parametrize("args, opts, shown", [
    # Nothing to unseal: the line ends as a plain one does, with its line end at verbose 1.
    ((), ("-v",), "\n"),
    (("--reply-634", "CWD"), ("-v",), "Unknown reply: 634 \n\n"),
    # At verbose 0 only replies beginning with 5 show.
    ((), (), ""),
])
def test_protected_line_with_only_its_code(krb5_realm, gss_ftp_server_factory, args, opts, shown):
    server = gss_ftp_server_factory(args=["--empty-protected-reply", "CWD"] + list(args))
    marker = "Using clear protection level to transfer files.\n"
    r = ftp(krb5_realm, server, "tester\nprotect\ncd /\nprotect\npwd\nquit\n", opts=opts)
    assert r.returncode == 1, r
    assert marker + shown + marker in r.out, r
    # The session goes on: the next reply is read as the answer to the next command.
    assert "257 " in r.out.split(marker)[-1], r
    assert ("MIC", "CWD /") in commands(server)


def test_odd_inner_lines_and_empty_lines_of_a_protected_multi_line_reply(
        krb5_realm, gss_ftp_server_factory):
    # Inner lines that look like other replies, or are empty, do not end the reply; an
    # empty sealed line at safe must not cost memory (the sanitizer build checks at exit).
    server = gss_ftp_server_factory(args=["--odd-inner-lines"])
    r = ftp(krb5_realm, server, "tester\nrhelp\npwd\ncprotect private\nrhelp\npwd\nquit\n")
    assert r.returncode == 0, r
    assert "LeakSanitizer" not in r.err, r
    inner = "\n\n2\n21\n200 Not the end.\n214-Not the end either.\n  214 Indented.\n" \
            "631 Looks protected.\n\t\n" + "x" * 300 + "\n214 Help OK.\n257 "
    assert r.out.count(inner) == 2, r
    assert [how for how, text in server.replies() if text == ""] == ["631", "632"]


def test_split_protected_replies_and_bad_base64(krb5_realm, gss_ftp_server_factory, tmp_path):
    # Replies that arrive a few bytes at a time are joined; a protected line whose text is
    # not base64 fails its reply alone and the next reply is read in step.
    server = gss_ftp_server_factory(args=["--split-replies", "--bad-base64-reply", "MKD"])
    with open(os.path.join(server.root, "f"), "wb") as f:
        f.write(b"data\n")
    r = ftp(krb5_realm, server, "tester\nrhelp\nmkdir d\ncd /\nprivate\nget f %s\n"
            "cprotect private\nrstatus\npwd\nquit\n" % (tmp_path / "f"), timeout=60)
    assert r.returncode == 1, r
    assert "214 Help OK.\n" in r.out, r
    assert "Can't base 64 decode reply 631 (Bad character in encoding)\n" in r.out, r
    after = r.out.split("(Bad character in encoding)\n", 1)[1]
    assert after.split("\n", 2)[1].startswith("250 "), r
    assert (tmp_path / "f").read_bytes() == b"data\n", r
    assert "211 End of status\n257 " in r.out, r


def test_oversize_authentication_data_is_refused(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--oversize-adat"])
    r = ftp(krb5_realm, server, "tester\nsecret\nquit\n")
    assert "Base 64 decoding failed: authentication data too long\n" in r.err, r
    assert "GSSAPI authentication failed\n" in r.err, r
    assert "GSSAPI authentication succeeded" not in r.out, r
    assert ("plain", "USER tester") in commands(server)


def test_oversize_protected_reply_is_refused_and_the_session_goes_on(krb5_realm,
                                                                     gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--oversize-reply", "MKD"])
    r = ftp(krb5_realm, server, "tester\nmkdir d\ncd /\nquit\n")
    assert "Can't base 64 decode reply 631 (protected reply too long)\n" in r.out, r
    assert "xxxxxxxx" not in r.out, r
    after = r.out.split("(protected reply too long)\n", 1)[1]
    assert after.startswith("250 "), r
    assert r.returncode == 1, r


def test_ccc_returns_commands_to_the_clear_and_plain_replies_are_read(krb5_realm,
                                                                       gss_ftp_server_factory):
    server = gss_ftp_server_factory()
    r = ftp(krb5_realm, server, "tester\nccc\ncprotect\npwd\nquit\n", timeout=60)
    assert r.returncode == 0, r
    assert "Using clear protection level for commands.\n" in r.out, r
    got = commands(server)
    assert ("MIC", "CCC") in got
    assert ("plain", "PWD") in got and ("plain", "QUIT") in got, got
    # The plain reply to PWD is a reply, not an unauthenticated line.
    assert "Unauthenticated reply" not in r.out, r
    assert "257 " in r.out.split("Using clear protection level for commands.\n", 1)[1], r


def test_refused_ccc_keeps_the_level(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--refuse-ccc"])
    r = ftp(krb5_realm, server, "tester\nccc\ncprotect\npwd\nquit\n")
    assert "534 " in r.out, r
    assert "Using safe protection level for commands.\n" in r.out, r
    assert ("MIC", "PWD") in commands(server)


# ---- Protection level commands ---------------------------------------------------------------


def test_protection_command_messages(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory()
    r = ftp(krb5_realm, server,
            "tester\nprotect\nprotect a b\ncprotect a b\nprotect Safe\ncprotect bogus\n"
            "safe\nprotect\nclear\nprotect\nprivate extra words\nprotect\nquit\n")
    assert "usage: protect [ clear | safe | private ]\n" in r.out, r
    assert "usage: cprotect [ clear | safe | private ]\n" in r.out, r
    assert "Safe: unknown protection level\n" in r.out, r
    assert "bogus: unknown protection level\n" in r.out, r
    shown = [l for l in r.out.splitlines() if l.startswith("Using ") and "protection level to" in l]
    assert shown == ["Using %s protection level to transfer files." % n
                     for n in ("clear", "safe", "clear", "private")], r
    got = [c for c in commands(server) if c[1].startswith(("PBSZ", "PROT"))]
    assert got == [("MIC", "PBSZ 1048576"), ("MIC", "PROT S"), ("MIC", "PROT C"),
                   ("MIC", "PBSZ 1048576"), ("MIC", "PROT P")], got


def test_refused_prot_keeps_the_level(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--refuse-prot"])
    r = ftp(krb5_realm, server, "tester\nprivate\nprotect\nquit\n")
    assert "536 " in r.out, r
    assert "Using clear protection level to transfer files.\n" in r.out, r


def test_unauthenticated_connection_has_only_clear(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--refuse-auth"])
    r = ftp(krb5_realm, server, "tester\nx\nclear\nsafe\ncprotect private\nccc\nquit\n")
    assert "Cannot set protection level to safe\n" in r.out, r
    assert "Cannot set protection level to private\n" in r.out, r
    assert not [c for c in commands(server) if c[1].startswith(("PROT", "PBSZ", "CCC"))]


# ---- The protection buffer size ---------------------------------------------------------------


def test_refused_pbsz_ends_the_program(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--refuse-pbsz"])
    r = ftp(krb5_realm, server, "tester\nprivate\npwd\nquit\n")
    assert r.returncode == 1, r
    assert "ftp: Cannot set PROT buffer size\n" in r.err, r
    assert not [c for c in commands(server) if c[1].startswith("PROT")]


def test_pbsz_zero_is_refused_clearly(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--pbsz-reply", "0"])
    r = ftp(krb5_realm, server, "tester\nprivate\nquit\n")
    assert r.returncode == 1, r
    assert "no room for protected data" in r.err, r
    assert not [c for c in commands(server) if c[1].startswith("PROT")]


# ---- Data at every level ---------------------------------------------------------------------


def _transfer_round(krb5_realm, server, tmp_path, level, name, data):
    """put then get of `data` at `level`; returns (client result, uploaded, downloaded)."""
    local = tmp_path / ("up-" + name)
    local.write_bytes(data)
    back = tmp_path / ("down-" + name)
    script = "tester\nbinary\n%sput %s %s\nget %s %s\nquit\n" % (
        set_level(level), local, name, name, back)
    r = ftp(krb5_realm, server, script, timeout=300)
    uploaded = (os.path.join(server.root, name))
    with open(uploaded, "rb") as f:
        up = f.read()
    return r, up, back.read_bytes() if back.exists() else None


@pytest.mark.parametrize("level", LEVELS)
def test_put_and_get_at_each_level(krb5_realm, gss_ftp_server_factory, tmp_path, level):
    server = gss_ftp_server_factory()
    limit = None if level == "clear" else wrap_size_limit(krb5_realm, level == "private")
    sizes = {"empty": 0, "small": 1000, "one-block": limit or 65536,
             "two-blocks": 2 * (limit or 65536), "odd": 3 * (limit or 65536) + 17}
    for name, size in sizes.items():
        data = pattern(size, seed=size)
        r, up, down = _transfer_round(krb5_realm, server, tmp_path, level, name, data)
        assert r.returncode == 0, r
        assert up == data, (name, r)
        assert down == data, (name, r)
    transfers = [t for t in server.transfers() if t["status"] == "ok"]
    assert len(transfers) == 2 * len(sizes)
    letter = {"clear": "C", "safe": "S", "private": "P"}[level]
    assert all(t["level"] == letter for t in transfers), transfers
    if level != "clear":
        for t in transfers:
            assert t["end"] == "block" and t["trailing"] == 0, t
            assert t["max_token"] <= PBSZ, t
        stored = [t for t in transfers if t["verb"] == "STOR"]
        # Full blocks, then the end block; an exact multiple gets no partial block.
        expected = {0: 1, 1000: 2, limit: 2, 2 * limit: 3, 3 * limit + 17: 5}
        assert [t["blocks"] for t in stored] == [expected[s] for s in sizes.values()], stored


@pytest.mark.parametrize("level", LEVELS)
def test_listing_at_each_level(krb5_realm, gss_ftp_server_factory, tmp_path, level):
    server = gss_ftp_server_factory()
    for i in range(40):
        with open(os.path.join(server.root, "file-%02d.txt" % i), "w") as f:
            f.write("x" * i)
    listing = tmp_path / "listing"
    r = ftp(krb5_realm, server, "tester\n%sls . %s\nnlist . -\nquit\n" % (set_level(level), listing),
            opts=("-v", "-i"))
    assert r.returncode == 0, r
    text = listing.read_text()
    assert all(("file-%02d.txt" % i) in text for i in range(40)), text
    assert all(("file-%02d.txt\n" % i) in r.out for i in range(40)), r


def test_ascii_transfers_at_private(krb5_realm, gss_ftp_server_factory, tmp_path):
    server = gss_ftp_server_factory()
    lines = b"".join(b"line %d of the text\n" % i for i in range(20000))
    local = tmp_path / "text.txt"
    local.write_bytes(lines)
    back = tmp_path / "back.txt"
    r = ftp(krb5_realm, server, "tester\nprivate\nascii\nput %s t.txt\nget t.txt %s\nquit\n"
            % (local, back))
    assert r.returncode == 0, r
    with open(os.path.join(server.root, "t.txt"), "rb") as f:
        assert f.read() == lines
    assert back.read_bytes() == lines


def test_fifty_mebibytes_at_private_with_x(krb5_realm, gss_ftp_server_factory, tmp_path):
    server = gss_ftp_server_factory()
    data = pattern(50 * 1024 * 1024, seed=50)
    local = tmp_path / "big"
    local.write_bytes(data)
    back = tmp_path / "big.back"
    r = ftp(krb5_realm, server, "tester\nprotect\ncprotect\nput %s big\nget big %s\nquit\n"
            % (local, back), opts=("-v", "-x"), timeout=600)
    assert r.returncode == 0, r
    assert "Using private protection level to transfer files.\n" in r.out, r
    assert "Using private protection level for commands.\n" in r.out, r
    got = commands(server)
    assert ("ENC", "PBSZ 1048576") in got and ("ENC", "PROT P") in got, got
    with open(os.path.join(server.root, "big"), "rb") as f:
        assert hashlib.sha256(f.read()).digest() == hashlib.sha256(data).digest()
    assert hashlib.sha256(back.read_bytes()).digest() == hashlib.sha256(data).digest()


def test_x_with_refused_prot_warns(krb5_realm, gss_ftp_server_factory):
    server = gss_ftp_server_factory(args=["--refuse-prot"])
    r = ftp(krb5_realm, server, "tester\nprotect\nquit\n", opts=("-v", "-x"))
    assert "ftp: couldn't enable encryption\n" in r.err, r
    assert "Using clear protection level to transfer files.\n" in r.out, r


@pytest.mark.parametrize("answer, size", [("4096", 4096), ("2000000", PBSZ), ("none", PBSZ)])
def test_pbsz_answer_sets_the_block_size(krb5_realm, gss_ftp_server_factory, tmp_path, answer,
                                         size):
    # A smaller size is taken, a larger one is lowered to the proposal, no value keeps it.
    server = gss_ftp_server_factory(args=["--pbsz-reply", answer])
    data = pattern(3 * PBSZ + 5, seed=7)
    r, up, down = _transfer_round(krb5_realm, server, tmp_path, "private", "pbsz", data)
    assert r.returncode == 0, r
    assert up == data and down == data, r
    stored = [t for t in server.transfers() if t["verb"] == "STOR"]
    assert stored and stored[0]["max_token"] <= size, stored
    assert stored[0]["max_token"] > size - 1024, stored   # the blocks fill what was granted


def test_level_change_recomputes_the_block_limit(krb5_realm, gss_ftp_server_factory, tmp_path):
    # Confidentiality costs more room per block than integrity alone: a put at safe and then
    # one at private must each keep their tokens within PBSZ.
    server = gss_ftp_server_factory(args=["--pbsz-reply", "4096"])
    local = tmp_path / "data"
    local.write_bytes(pattern(50000, seed=3))
    r = ftp(krb5_realm, server, "tester\nbinary\nsafe\nput %s a\nprivate\nput %s b\n"
            "safe\nput %s c\nquit\n" % (local, local, local))
    assert r.returncode == 0, r
    stored = [t for t in server.transfers() if t["verb"] == "STOR"]
    assert [t["status"] for t in stored] == ["ok"] * 3, stored
    assert all(t["max_token"] <= 4096 for t in stored), stored
    for name in "abc":
        with open(os.path.join(server.root, name), "rb") as f:
            assert f.read() == local.read_bytes()


def test_oversize_data_blocks_are_refused(krb5_realm, gss_ftp_server_factory, tmp_path):
    server = gss_ftp_server_factory(args=["--oversize-data-blocks"])
    with open(os.path.join(server.root, "f"), "wb") as f:
        f.write(pattern(3 * PBSZ))
    r = ftp(krb5_realm, server, "tester\nprivate\nget f %s\npwd\nquit\n" % (tmp_path / "f"))
    assert "of PROT buffer > PBSZ=1048576" in r.err, r
    assert "257 " in r.out, r   # the session goes on


@pytest.mark.parametrize("fault, message", [
    ("truncated", "Couldn't read 1048576 byte PROT buffer: premature EOF\n"),
    ("no-end", "Couldn't read PROT buffer length: 0/premature EOF\n"),
    ("zero-length", "GSSAPI error: failed unsealing ENC message\n"),
    ("huge-length", "of PROT buffer > PBSZ=1048576\n"),
    ("max-length", "of PROT buffer > PBSZ=1048576\n"),
    ("bad-token", "GSSAPI error: failed unsealing ENC message\n"),
    ("replayed", "GSSAPI error: failed unsealing ENC message\n"),
    ("trailing", None),
])
def test_spoilt_data_blocks_fail_the_transfer_and_the_next_is_clean(
        krb5_realm, gss_ftp_server_factory, tmp_path, fault, message):
    server = gss_ftp_server_factory(args=["--data-fault", fault, "--data-fault-file", "big"])
    big = pattern(3 * PBSZ, seed=5)
    small = pattern(70000, seed=6)
    for name, data in (("big", big), ("small", small)):
        with open(os.path.join(server.root, name), "wb") as f:
            f.write(data)
    r = ftp(krb5_realm, server, "tester\nprivate\nbinary\nget big %s\nget small %s\nquit\n"
            % (tmp_path / "big", tmp_path / "small"))
    assert r.returncode == (0 if message is None else 1), r
    got = (tmp_path / "big").read_bytes()
    if message is None:
        # Bytes after the end block are not data.
        assert got == big, r
        assert r.out.count(" bytes received in ") == 2, r
    else:
        assert message in r.err, r
        # Every byte of the good blocks before the spoilt one reaches the file.
        good_blocks = 2 if fault == "replayed" else 1
        assert got == big[:good_blocks * wrap_size_limit(krb5_realm, True)], r
        # The failed get shows no statistics; the next one does, with its own bytes only.
        assert r.out.count(" bytes received in ") == 1, r
        assert "70000 bytes received in " in r.out, r
    assert (tmp_path / "small").read_bytes() == small, r


# Blocks that no sealing produced, each in place of the second block. The first three are
# tokens of the older token format with a context of the newer one; the fourth is one of them
# inside the ASN.1 framing of that format.
CRAFTED_TOKENS = {
    "old-mic": "0101" + "00" * 14,
    "old-wrap": "0201" + "00" * 14,
    "old-delete": "0102" + "00" * 14,
    "old-mic-framed": "601b0609" + "2a864886f712010202" + "0101" + "00" * 14,
    "wrap-zeros": "0504" + "00" * 14,
    "wrap-largest-ec-rrc": "0504" + "02ff" + "ffff" + "ffff" + "00" * 8,
    "mic": "0404" + "00" * 14,
    "short-wrap": "0504" + "00" * 4,
}


@pytest.mark.parametrize("level", ["safe", "private"])
@pytest.mark.parametrize("token", CRAFTED_TOKENS.values(), ids=CRAFTED_TOKENS.keys())
def test_crafted_data_blocks_are_refused(krb5_realm, gss_ftp_server_factory, tmp_path, level,
                                         token):
    server = gss_ftp_server_factory(args=["--data-fault", "crafted", "--crafted-token", token,
                                          "--data-fault-file", "big"])
    big = pattern(3 * PBSZ, seed=8)
    small = pattern(70000, seed=9)
    for name, data in (("big", big), ("small", small)):
        with open(os.path.join(server.root, name), "wb") as f:
            f.write(data)
    r = ftp(krb5_realm, server, "tester\n%s\nbinary\nget big %s\nget small %s\nquit\n"
            % (level, tmp_path / "big", tmp_path / "small"))
    assert r.returncode == 1, r
    kind = "ENC" if level == "private" else "MIC"
    assert "GSSAPI error: failed unsealing %s message\n" % kind in r.err, r
    got = (tmp_path / "big").read_bytes()
    assert got == big[:wrap_size_limit(krb5_realm, level == "private")], r
    assert r.out.count(" bytes received in ") == 1, r
    assert (tmp_path / "small").read_bytes() == small, r


def test_interrupt_during_a_stalled_block(krb5_realm, gss_ftp_server_factory, tmp_path):
    # Half a block and then silence: Ctrl-C ends the wait, and nothing of the stalled block
    # reaches the transfers that follow.
    server = gss_ftp_server_factory(args=["--data-fault", "stall", "--data-fault-file", "big"])
    with open(os.path.join(server.root, "big"), "wb") as f:
        f.write(pattern(3 * PBSZ, seed=1))
    small = pattern(70000, seed=2)
    with open(os.path.join(server.root, "small"), "wb") as f:
        f.write(small)
    (tmp_path / "up").write_bytes(small)
    env = dict(krb5_realm.client_env())
    with BackgroundClient(["-v", "localhost", str(server.port)], env=env, cwd=str(tmp_path)) as c:
        c.send("tester\nsafe\nbinary\nget big big.part\n")
        c.wait_output("150 Opening BINARY mode data connection for big", timeout=30)
        deadline = time.monotonic() + 30
        part = tmp_path / "big.part"
        while not part.exists() or part.stat().st_size == 0:
            assert time.monotonic() < deadline, c.out
            time.sleep(0.01)
        os.kill(c.proc.pid, signal.SIGINT)
        r = c.finish("get small small.1\nput up up.1\nquit\n", timeout=60)
    assert r.returncode == 1, r
    assert "receive aborted\n" in r.out, r
    assert (tmp_path / "small.1").read_bytes() == small, r
    with open(os.path.join(server.root, "up.1"), "rb") as f:
        assert f.read() == small
    assert [t["status"] for t in server.transfers()] == ["aborted", "ok", "ok"]


def test_abandoned_transfers_leave_no_stale_data(krb5_realm, gss_ftp_server_factory, tmp_path):
    # A get abandoned in the middle of a block (the local file cannot be written, or Ctrl-C)
    # must not hand its leftover plaintext to the next transfer.
    server = gss_ftp_server_factory()
    with open(os.path.join(server.root, "big"), "wb") as f:
        f.write(pattern(8 * 1024 * 1024, seed=1) * 50)
    small = pattern(70000, seed=2)
    with open(os.path.join(server.root, "small"), "wb") as f:
        f.write(small)
    local_small = tmp_path / "small.up"
    local_small.write_bytes(small)
    env = dict(krb5_realm.client_env())
    with BackgroundClient(["-v", "localhost", str(server.port)], env=env, cwd=str(tmp_path)) as c:
        c.send("tester\nprivate\nbinary\nget big /dev/full\nget small small.1\n"
               "get big big.part\n")
        c.wait_output("150 Opening BINARY mode data connection for big", timeout=30)
        deadline = time.monotonic() + 30
        part = tmp_path / "big.part"
        while not part.exists() or part.stat().st_size < 3000000:
            assert time.monotonic() < deadline, c.out
            time.sleep(0.01)
        os.kill(c.proc.pid, signal.SIGINT)
        r = c.finish("get small small.2\nput %s small.stored\nquit\n" % local_small, timeout=60)
    assert r.returncode == 1, r
    assert "local: /dev/full: No space left on device" in r.err, r
    assert part.stat().st_size < 400 * 1024 * 1024, r
    assert (tmp_path / "small.1").read_bytes() == small, r
    assert (tmp_path / "small.2").read_bytes() == small, r
    with open(os.path.join(server.root, "small.stored"), "rb") as f:
        assert f.read() == small
