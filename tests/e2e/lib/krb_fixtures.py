"""pytest fixtures for the Kerberos realm and the RFC 2228 test server.

Use them from a test module with

    from lib.krb_fixtures import krb5_realm, gss_ftp_server_factory  # noqa: F401

or make them available to every test with one line in conftest.py:

    from lib.krb_fixtures import *  # noqa: F401,F403

krb5_realm              session scope: a started Krb5Realm (user "tester", ftp/localhost,
                        host/localhost, ftp/::1, host/::1); stopped at the end of the
                        session
gss_ftp_server_factory  function scope: make(args=(), root=None, keytab=None, env=None,
                        host="127.0.0.1") starts a GssFtpServer on the session realm
                        (host="::1": IPv6); all are stopped after the test
gss_ftp_server          function scope: one server with default options
"""

import pytest

from lib.gss_ftp_server import GssFtpServer
from lib.krb5realm import Krb5Realm

__all__ = ["krb5_realm", "gss_ftp_server_factory", "gss_ftp_server"]


@pytest.fixture(scope="session")
def krb5_realm():
    realm = Krb5Realm()
    realm.start()
    try:
        yield realm
    finally:
        realm.stop()


@pytest.fixture
def gss_ftp_server_factory(krb5_realm):
    servers = []

    def make(args=(), root=None, keytab=None, env=None, host="127.0.0.1"):
        server = GssFtpServer(realm=krb5_realm, root=root, args=args, keytab=keytab, env=env,
                              host=host)
        server.start()
        servers.append(server)
        return server

    try:
        yield make
    finally:
        for server in servers:
            server.cleanup()


@pytest.fixture
def gss_ftp_server(gss_ftp_server_factory):
    return gss_ftp_server_factory()
