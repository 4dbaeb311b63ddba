"""Shared fixtures of the end-to-end tests. Helpers live in lib/ (import lib.harness etc.)."""

import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from lib.scripted_server import ScriptedServer  # noqa: E402


def pytest_sessionstart(session):
    # A missing client must fail the run loudly, not skip anything.
    path = os.environ.get("FTP_BIN")
    if not path:
        pytest.exit("FTP_BIN is not set: run the e2e tests through ctest, or set "
                    "FTP_BIN=/path/to/build/ftp", returncode=4)
    if not (os.path.isfile(path) and os.access(path, os.X_OK)):
        pytest.exit("FTP_BIN=%r is not an executable file" % path, returncode=4)


@pytest.fixture
def scripted_server():
    """A started ScriptedServer on 127.0.0.1 (free port); stopped after the test."""
    srv = ScriptedServer().start()
    try:
        yield srv
    finally:
        srv.stop()
    assert not srv.errors, "scripted server faults: %r" % srv.errors


@pytest.fixture
def tmp_home(tmp_path):
    """An empty directory to use as HOME (pass env={"HOME": tmp_home})."""
    home = tmp_path / "home"
    home.mkdir()
    return home


@pytest.fixture
def vsftpd_server():
    """A started VsftpdServer (anonymous, writable root); stopped after the test."""
    from lib.servers import VsftpdServer
    with VsftpdServer() as srv:
        yield srv


@pytest.fixture
def pyftpdlib_server():
    """A started PyftpdlibServer (srv.user/srv.password and anonymous); stopped after."""
    from lib.servers import PyftpdlibServer
    with PyftpdlibServer() as srv:
        yield srv
