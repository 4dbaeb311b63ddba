# labels: kerberos
"""The RFC 2228 layer over ::1: GSSAPI authentication with IPv6 channel bindings (the
server checks them), protected commands, and put, get and ls at clear, safe and private
in passive and active mode (EPSV and EPRT), with the bytes compared."""

import os

import pytest

from lib.harness import run_client
from lib.krb_fixtures import gss_ftp_server_factory, krb5_realm  # noqa: F401
from lib.servers import skip_without_ipv6

pytestmark = skip_without_ipv6()

LEVEL_LETTER = {"clear": "C", "safe": "S", "private": "P"}


@pytest.mark.parametrize("passive", [True, False], ids=["passive", "active"])
@pytest.mark.parametrize("level", sorted(LEVEL_LETTER))
def test_protected_transfers_over_ipv6(krb5_realm, gss_ftp_server_factory, tmp_path, level,
                                       passive):
    server = gss_ftp_server_factory(host="::1")
    data = os.urandom(300000) + b"\r\n\n\r"
    (tmp_path / "up.bin").write_bytes(data)
    for i in range(5):
        with open(os.path.join(server.root, "listed-%d" % i), "w") as f:
            f.write("x")
    script = "".join(line + "\n" for line in [
        "tester", "binary", "" if level == "clear" else level, "passive" if passive else "",
        "put up.bin stored.bin", "get stored.bin back.bin", "ls . listing", "pwd", "quit"]
        if line)
    r = run_client(["-v", "::1", str(server.port)], input=script, env=krb5_realm.client_env(),
                   cwd=tmp_path, timeout=120)
    assert r.returncode == 0, r
    assert "GSSAPI authentication succeeded\n" in r.out, r
    assert "232 User tester logged in" in r.out, r
    auth = server.events("auth")
    assert [a["result"] for a in auth] == ["ok"], auth
    assert auth[0]["channel_bound"] and auth[0]["target"].startswith("ftp/::1@"), auth
    with open(os.path.join(server.root, "stored.bin"), "rb") as f:
        assert f.read() == data
    assert (tmp_path / "back.bin").read_bytes() == data
    assert all("listed-%d" % i in (tmp_path / "listing").read_text() for i in range(5))
    got = server.commands()
    verbs = [text.split()[0] for _, text in got]
    want = "EPSV" if passive else "EPRT"
    assert verbs.count(want) == 3 and not {"PASV", "PORT"} & set(verbs), verbs
    if not passive:
        assert all(text.startswith("EPRT |2|::1|") for _, text in got if text.startswith("EPRT"))
    # Every command after the exchange went out protected.
    assert all(how in ("MIC", "ENC") for how, _ in got[2:]), got
    transfers = [t for t in server.transfers() if t["status"] == "ok"]
    assert [t["level"] for t in transfers] == [LEVEL_LETTER[level]] * 3, transfers
