# labels: scripted
"""Settings that a command changes for a moment come back however the command ends, an
interrupt during the exchange included."""

import signal
import time

from lib.harness import BackgroundClient, wait_for
from lib.scripted_server import Delay

OPTIONS = ["-u", "-n"]


def test_an_interrupt_during_the_quiet_type_exchange_leaves_verbose_on(scripted_server, tmp_path):
    scripted_server.files["f"] = b"data"
    scripted_server.replies["TYPE"] = Delay(1.5, b"200 Type set.\r\n")
    client = BackgroundClient(OPTIONS, cwd=tmp_path)
    try:
        client.send("open 127.0.0.1 %d\nuser u p\nverbose\nget f\n" % scripted_server.port)
        assert wait_for(lambda: "TYPE" in scripted_server.verbs, timeout=10), client.out
        client.proc.send_signal(signal.SIGINT)
        time.sleep(0.2)
        client.send("status\n")
        res = client.finish(timeout=20)
    finally:
        client.close()
    assert "RETR" not in scripted_server.verbs, res
    assert "Verbose: on" in res.out, res
