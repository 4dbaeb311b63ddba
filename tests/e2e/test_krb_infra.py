# labels: kerberos
"""Checks of the Kerberos realm and the RFC 2228 test server, driven by a Python initiator.

These tests need no program under test: they prove that the fixtures the client's
security tests rely on behave as an RFC 2228 peer should, including their fault switches.
"""

import os
import re
import socket
import subprocess

import pytest

from lib.gss_ftp_client import FtpError, GssFtpClient
from lib.krb_fixtures import gss_ftp_server, gss_ftp_server_factory, krb5_realm  # noqa: F401


@pytest.fixture(autouse=True)
def client_environment(krb5_realm, monkeypatch):
    """The Python initiator runs in this process: give it the realm's client settings."""
    for key, value in krb5_realm.client_env().items():
        monkeypatch.setenv(key, value)
    monkeypatch.delenv("KRB5_KTNAME", raising=False)


def connect(server):
    client = GssFtpClient(server.host, server.port, timeout=15)
    greeting = client.connect()
    assert greeting.code == 220
    return client


def login(server, level="S"):
    """A client authenticated with correct bindings, logged in, commands at `level`."""
    client = connect(server)
    assert client.auth().code == 235
    client.level = level
    assert client.command("USER tester").code == 232
    return client


def protected_client(server, prot, pbsz=1048576):
    client = login(server, level="P")
    assert client.pbsz(pbsz).code == 200
    assert client.set_prot(prot).code == 200
    assert client.command("TYPE I").code == 200
    return client


def last_auth(server):
    events = server.events("auth")
    assert events, "no authentication event in the server log"
    return events[-1]


# ----- realm -----------------------------------------------------------------------


def test_realm_gives_tickets_and_keytabs(krb5_realm):
    env = krb5_realm.env()
    for key in ("KRB5_CONFIG", "KRB5_KDC_PROFILE", "KRB5CCNAME", "KRB5_KTNAME"):
        assert key in env
    assert os.path.isfile(krb5_realm.krb5_conf)
    conf = open(krb5_realm.krb5_conf).read()
    assert "dns_canonicalize_hostname = false" in conf
    assert "kdc = 127.0.0.1:%d" % krb5_realm.port in conf

    listing = krb5_realm.klist().stdout
    assert "Default principal: tester@E2E.TEST" in listing
    assert "krbtgt/E2E.TEST@E2E.TEST" in listing

    keys = subprocess.run(["klist", "-k", krb5_realm.service_keytab], capture_output=True,
                          text=True, timeout=10, env={**os.environ, **env}).stdout
    assert "ftp/localhost@E2E.TEST" in keys and "host/localhost@E2E.TEST" in keys

    # The KDC is live: a fresh cache can be filled from the service keytab too.
    cache = os.path.join(krb5_realm.dir, "probe.ccache")
    krb5_realm.kinit("host/localhost", keytab=krb5_realm.service_keytab, ccache=cache)
    assert "host/localhost@E2E.TEST" in krb5_realm.klist(cache).stdout


def test_realm_stop_removes_everything():
    from lib.krb5realm import Krb5Realm
    realm = Krb5Realm(realm="STOP.TEST").start()
    directory, pid = realm.dir, realm.kdc_pid
    assert os.path.isdir(directory)
    os.kill(pid, 0)
    realm.stop()
    assert not os.path.exists(directory)
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)
    realm.stop()  # a second stop is harmless


# ----- authentication --------------------------------------------------------------

WRONG = socket.inet_aton("127.0.0.2")


def bindings(kind, client):
    """Channel bindings of the given kind for this connection (None: no bindings)."""
    from gssapi.raw import ChannelBindings
    here = socket.inet_aton(client.sock.getsockname()[0])
    there = socket.inet_aton(client.sock.getpeername()[0])
    if kind == "none":
        return None
    addr_type, ini, acc = {
        "right": (2, here, there),
        "wrong-initiator": (2, WRONG, there),
        "wrong-acceptor": (2, here, WRONG),
        "other-type": (24, here, there),   # GSS_C_AF_NULLADDR-style type, same bytes
    }[kind]
    return ChannelBindings(initiator_address_type=addr_type, initiator_address=ini,
                           acceptor_address_type=addr_type, acceptor_address=acc)


@pytest.mark.parametrize("kind, mode, ok", [
    ("right", "require", True),
    ("none", "require", False),
    ("wrong-initiator", "require", False),
    ("wrong-acceptor", "require", False),
    ("other-type", "require", False),
    ("none", "check", True),
    ("wrong-initiator", "check", False),
    ("wrong-initiator", "off", True),
])
def test_auth_checks_channel_bindings(gss_ftp_server_factory, kind, mode, ok):
    server = gss_ftp_server_factory(["--channel-bindings", mode])
    client = connect(server)
    reply = client.auth(bindings=bindings(kind, client))
    event = last_auth(server)
    if ok:
        assert reply.code == 235 and reply.lines[0].startswith("235 ADAT=")
        assert client.ctx.complete
        assert event["result"] == "ok"
        assert event["principal"] == "tester@E2E.TEST"
        assert event["target"] == "ftp/localhost@E2E.TEST"
        assert event["channel_bound"] == (kind == "right")
        # The exchange set up a working context: a protected command gets through.
        client.level = "S"
        assert client.command("USER tester").code == 232
    else:
        assert reply.code == 535
        assert event["result"] == "fail"
        # Without a context, protected commands are refused.
        assert client.ctx is None
        assert client.command("PBSZ 1024").code == 503
    client.close()


def test_auth_falls_back_to_host_service(krb5_realm, gss_ftp_server_factory):
    # Only host/localhost in the keytab: the ticket for ftp/localhost cannot be read,
    # so the ADAT fails; a new AUTH then succeeds with the host service.
    keytab = krb5_realm.keytab_for("host/localhost")
    server = gss_ftp_server_factory(keytab=keytab)
    client = connect(server)
    assert client.auth(service="ftp").code == 535
    assert client.auth(service="host").code == 235
    assert last_auth(server)["target"] == "host/localhost@E2E.TEST"
    assert [e["result"] for e in server.events("auth")] == ["fail", "ok"]
    client.close()


def test_adat_protocol_errors(gss_ftp_server):
    client = connect(gss_ftp_server)
    assert client.command("ADAT AAAA").code == 503          # before AUTH
    assert client.command("AUTH KERBEROS_V4").code == 504
    assert client.command("AUTH GSSAPI").code == 334
    assert client.command("ADAT a=b").code == 501           # not base64
    assert client.command("AUTH GSSAPI").code == 334
    assert client.auth(send_auth=False).code == 235
    assert client.command("ADAT AAAA", level="C").code == 503  # already complete
    client.close()


# ----- protected commands and replies -----------------------------------------------


def test_protected_commands_get_matching_replies(gss_ftp_server):
    server = gss_ftp_server
    client = login(server, level="S")
    for level, code, encrypted in [("S", "631", False), ("P", "632", True),
                                   ("CONF", "633", True)]:
        reply = client.command("SYST", level=level)
        assert reply.lines == ["215 UNIX Type: L8"]
        assert reply.forms == [code] and reply.encrypted == [encrypted]

    # A multi-line reply: every line protected on its own, "-" on all but the last.
    feat = client.command("FEAT", level="P")
    assert feat.lines[0] == "211-Features:" and feat.lines[-1] == "211 End"
    assert " PBSZ" in feat.lines
    assert set(feat.forms) == {"632"}
    assert all(r.startswith("632-") for r in feat.raw[:-1])
    assert feat.raw[-1].startswith("632 ")

    # A plain command after authentication is refused, under integrity protection.
    refused = client.command("PWD", level="C")
    assert refused.code == 533 and refused.forms == ["631"]

    # A MIC line whose token was sealed with confidentiality fails the check.
    token_line = client.seal_command("NOOP", level="P").replace("ENC ", "MIC ", 1)
    client.send_line(token_line)
    assert client.read_reply().code == 535

    # Login with a password for a name the principal does not own; PASS is masked.
    assert client.command("USER someone").code == 331
    assert client.command("PASS hunter2", level="P").code == 230
    assert client.command("QUIT").code == 221

    commands = server.commands()
    assert ("MIC", "SYST") in commands and ("ENC", "SYST") in commands
    assert ("CONF", "SYST") in commands and ("plain", "PWD") in commands
    assert ("ENC", "PASS ****") in commands
    assert not any("hunter2" in line for line in server.log_lines())
    terminators = {e.get("terminator") for e in server.events("command")
                   if e["how"] != "plain" and e.get("text")}
    assert terminators == {"NUL"}
    # Every reply after the ADAT exchange went out protected.
    replies = server.replies()
    adat = max(i for i, (_, text) in enumerate(replies) if text.startswith("235"))
    assert all(how != "plain" for how, _ in replies[adat + 1:])
    client.close()


def test_enc_533_then_mic_works(gss_ftp_server_factory):
    server = gss_ftp_server_factory(["--enc-533"])
    client = login(server, level="S")
    reply = client.command("PWD", level="P")
    assert reply.code == 533 and reply.forms == ["631"]
    again = client.command("PWD", level="S")
    assert again.code == 257 and again.forms == ["631"]
    enc = [e for e in server.events("command") if e["how"] == "ENC"]
    assert enc and enc[0]["refused"] and enc[0]["text"] == "PWD"
    client.close()


def test_ccc_returns_to_plain(gss_ftp_server):
    client = login(gss_ftp_server, level="P")
    reply = client.command("CCC")
    assert reply.code == 200 and reply.forms == ["632"]
    client.level = "C"
    pwd = client.command("PWD")
    assert pwd.code == 257 and pwd.forms == ["plain"]
    assert gss_ftp_server.commands()[-1] == ("plain", "PWD")
    assert gss_ftp_server.events("ccc")
    client.close()


# ----- buffer size and data protection ---------------------------------------------


def test_pbsz_and_prot_rules(gss_ftp_server):
    plain = connect(gss_ftp_server)
    assert plain.command("PBSZ 1024").code == 503    # no security exchange yet
    plain.close()

    client = login(gss_ftp_server, level="P")
    assert client.command("PROT P").code == 503      # PROT before PBSZ
    assert client.command("PBSZ lots").code == 501
    reply = client.pbsz(1048576)
    assert reply.lines == ["200 PBSZ=1048576"]
    assert client.command("PROT E").code == 536
    assert client.command("PROT X").code == 504
    for level in "CSP":
        assert client.set_prot(level).code == 200
    client.close()


def write_file(server, name, data):
    with open(os.path.join(server.root, name), "wb") as f:
        f.write(data)


def read_file(server, name):
    with open(os.path.join(server.root, name), "rb") as f:
        return f.read()


@pytest.mark.parametrize("prot", ["S", "P"])
def test_protected_round_trip(gss_ftp_server_factory, prot):
    # A small PBSZ makes several blocks out of modest files.
    server = gss_ftp_server_factory(["--pbsz-reply", "4096"])
    client = protected_client(server, prot)
    assert client.pbsz_size == 4096
    limit = client.block_limit()
    assert 0 < limit < 4096
    for size in (0, 1, limit, 3 * limit, 100000):
        payload = os.urandom(size)
        client.stor("up.bin", payload)
        assert read_file(server, "up.bin") == payload
        up = server.transfers()[-1]
        assert (up["status"], up["level"], up["bytes"], up["end"]) == ("ok", prot, size,
                                                                       "block")
        # Full blocks, then the empty end block; an empty file is that block alone.
        assert up["blocks"] == -(-size // limit) + 1
        assert up["max_token"] <= 4096

        assert client.retr("up.bin") == payload
        info = client.last_transfer
        assert info["end"] == "block" and info["trailing"] == 0
        assert info["blocks"] == -(-size // limit) + 1
        assert info["max_token"] <= 4096
        down = server.transfers()[-1]
        assert (down["verb"], down["status"], down["bytes"]) == ("RETR", "ok", size)
    client.close()


def test_transfer_variants_under_protection(gss_ftp_server):
    server = gss_ftp_server
    write_file(server, "notes.txt", b"one\ntwo\n")
    write_file(server, "data.bin", bytes(range(256)) * 4)
    client = protected_client(server, "P")

    assert client.command("SIZE data.bin").lines == ["213 1024"]
    assert client.command("REST 1000").code == 350
    assert client.retr("data.bin") == (bytes(range(256)) * 4)[1000:]

    client.stor("log.txt", b"abc")
    client.stor("log.txt", b"def", verb="APPE")
    assert read_file(server, "log.txt") == b"abcdef"
    first, final = client.stor_raw("STOU log.txt", client.encode_blocks(b"new"))
    assert first.lines == ["150 FILE: log.txt.1"] and final.code == 226
    assert read_file(server, "log.txt.1") == b"new"
    os.unlink(os.path.join(server.root, "log.txt.1"))

    assert client.command("TYPE A").code == 200
    assert client.retr("notes.txt") == b"one\r\ntwo\r\n"
    client.stor("typed.txt", b"x\r\ny\r\n")
    assert read_file(server, "typed.txt") == b"x\ny\n"

    names = client.retr(None, verb="NLST").decode().split("\r\n")
    assert {"notes.txt", "data.bin", "log.txt"} <= set(names)
    assert client.retr("*.txt", verb="NLST").decode().split() == ["log.txt", "notes.txt",
                                                                  "typed.txt"]
    listing = client.retr(None, verb="LIST").decode()
    assert re.search(r"^-rw\S+ +1 ftp +ftp +1024 .* data\.bin\r$", listing, re.M)
    assert client.command("RETR missing").code == 550
    client.close()


def test_received_blocks_must_fit_pbsz(gss_ftp_server_factory):
    server = gss_ftp_server_factory(["--pbsz-reply", "4096"])
    client = protected_client(server, "P")
    first, final = client.stor_raw("STOR big.bin", client.encode_blocks(b"x" * 8000,
                                                                        limit=8000))
    assert first.code == 150 and final.code == 535
    assert "exceeds PBSZ=4096" in server.transfers()[-1]["error"]

    # A token of exactly PBSZ bytes is accepted.
    limit = client.block_limit()
    client.stor("edge.bin", b"y" * limit)
    assert server.transfers()[-1]["max_token"] == 4096

    # A data connection closed before the end block is not a complete file.
    first, final = client.stor_raw("STOR cut.bin", client.encode_blocks(b"z" * 100,
                                                                        end_block=False))
    assert final.code == 426
    assert server.transfers()[-1]["status"] == "error"
    client.close()


@pytest.mark.parametrize("size", [10000, 10])
def test_oversize_data_blocks_switch(gss_ftp_server_factory, size):
    # Large data gives real oversized tokens, small data a padded one.
    server = gss_ftp_server_factory(["--pbsz-reply", "4096", "--oversize-data-blocks"])
    write_file(server, "f.bin", os.urandom(size))
    client = protected_client(server, "P")
    with pytest.raises(FtpError, match="exceeds PBSZ=4096"):
        client.retr("f.bin")
    assert server.transfers()[-1]["max_token"] > 4096
    client.close()


def test_abort_during_protected_retr(gss_ftp_server):
    server = gss_ftp_server
    # More than the socket buffers hold, so the server is still sending at the abort.
    write_file(server, "huge.bin", b"\0" * (48 << 20))
    client = protected_client(server, "P")
    data = client._pasv()
    assert client.command("RETR huge.bin").code == 150
    data.recv(65536)
    client.sock.send(b"\xff\xf4\xff", socket.MSG_OOB)   # IAC IP IAC as urgent data
    client.sock.send(b"\xf2")                           # DM
    client.send("ABOR")
    first = client.read_reply()
    second = client.read_reply()
    data.close()
    assert (first.code, second.code) == (426, 226)
    assert first.forms == second.forms == ["632"]
    assert server.transfers()[-1]["status"] == "aborted"
    assert ("ENC", "ABOR") in server.commands()
    assert client.command("NOOP").code == 200   # the control stream is still in step
    client.close()


# ----- fault switches --------------------------------------------------------------


def test_fault_switches_in_the_exchange(gss_ftp_server_factory):
    server = gss_ftp_server_factory(["--refuse-auth"])
    client = connect(server)
    assert client.command("AUTH GSSAPI").code == 534
    client.close()

    server = gss_ftp_server_factory(["--corrupt-adat"])
    client = connect(server)
    with pytest.raises(Exception) as err:
        client.auth()
    assert not isinstance(err.value, FtpError)    # the initiator rejected the token
    client.close()

    server = gss_ftp_server_factory(["--adat-no-token"])
    client = connect(server)
    with pytest.raises(FtpError, match="incomplete"):
        client.auth()
    client.close()


def test_fault_switches_in_protected_replies(gss_ftp_server_factory):
    server = gss_ftp_server_factory(["--unprotected-reply", "SYST", "--reply-634", "PWD"])
    client = login(server, level="S")
    client.send("SYST")
    client.sock.settimeout(10)
    noise = client._read_line()
    assert noise == "200 This reply is not protected."
    assert client.read_reply().lines == ["215 UNIX Type: L8"]
    assert client.command("NOOP").code == 200     # other commands are not affected
    pwd = client.command("PWD")
    assert pwd.raw[0].startswith("634 ") and pwd.forms == ["634"]
    assert pwd.lines == ['257 "/" is the current directory.']
    client.close()


@pytest.mark.parametrize("args, pbsz_line, prot_code", [
    (["--pbsz-reply", "0"], "200 PBSZ=0", 200),
    (["--pbsz-reply", "none"], "200 PBSZ command successful.", 200),
    (["--pbsz-reply", "2000000"], "200 PBSZ=2000000", 200),
    (["--refuse-prot"], "200 PBSZ=1048576", 536),
    (["--refuse-pbsz"], "534 PBSZ refused by policy.", 503),
])
def test_fault_switches_for_pbsz_and_prot(gss_ftp_server_factory, args, pbsz_line,
                                          prot_code):
    server = gss_ftp_server_factory(args)
    write_file(server, "f.bin", b"data")
    client = login(server, level="P")
    assert client.pbsz(1048576).lines == [pbsz_line]
    assert client.command("PROT P").code == prot_code
    if args == ["--pbsz-reply", "0"]:
        client.prot = "P"
        assert client.command("PASV").code == 227
        assert client.command("RETR f.bin").code == 534
    if args[0] == "--pbsz-reply" and args[1] != "0":
        # A reply without a value, or a larger one, leaves the proposed size in force.
        assert server.events("pbsz")[-1]["size"] == 1048576
    client.close()


# ----- a foreign initiator ---------------------------------------------------------


def curl_has_gssapi():
    try:
        out = subprocess.run(["curl", "-V"], capture_output=True, text=True,
                             timeout=10).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    features = next((line for line in out.splitlines() if line.startswith("Features:")), "")
    return "GSS-API" in features.split() or "Kerberos" in features.split()


@pytest.mark.skipif(not curl_has_gssapi(), reason="curl lacks GSS-API/Kerberos support")
def test_curl_krb_authenticates(krb5_realm, gss_ftp_server_factory):
    # curl's channel bindings do not carry the 4-byte addresses, so they are not checked
    # here; what is checked is that its AUTH and ADAT are accepted by the acceptor.
    server = gss_ftp_server_factory(["--channel-bindings", "off"])
    write_file(server, "hello.txt", b"hello\n")
    res = subprocess.run(
        ["curl", "-4", "-v", "-s", "--max-time", "20", "--krb", "private", "-u", "tester:",
         "ftp://localhost:%d/hello.txt" % server.port],
        capture_output=True, text=True, timeout=40,
        env={**os.environ, **krb5_realm.client_env()})
    assert "> AUTH GSSAPI" in res.stderr and "> ADAT " in res.stderr
    assert "< 334 " in res.stderr
    event = server.events("auth")[0]
    assert event["result"] == "ok", server.log_lines()
    assert event["principal"] == "tester@E2E.TEST"
    assert event["target"] == "ftp/localhost@E2E.TEST"
    assert "< 235 ADAT=" in res.stderr
