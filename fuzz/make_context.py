#!/usr/bin/env python3
"""Caches what the security fuzz targets need to build a real security context in-process:
a throwaway realm is started once, the user's ticket for ftp/localhost is fetched into a
credential cache, and that cache, the service keytab and a krb5.conf are copied into the
output directory. The KDC is stopped again; the targets need it no more.

    make_context.py OUTDIR
"""
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
from lib.krb5realm import Krb5Realm  # noqa: E402


def main():
    out = os.path.abspath(sys.argv[1])
    os.makedirs(out, exist_ok=True)
    with Krb5Realm() as realm:
        env = dict(os.environ, **realm.client_env())
        subprocess.run(["/usr/bin/kvno", "-c", "FILE:" + realm.ccache, "ftp/localhost"],
                       env=env, check=True, timeout=30, capture_output=True)
        shutil.copy(realm.ccache, os.path.join(out, "ccache"))
        shutil.copy(realm.service_keytab, os.path.join(out, "service.keytab"))
        shutil.copy(realm.krb5_conf, os.path.join(out, "krb5.conf"))
    os.makedirs(os.path.join(out, "rcache"), exist_ok=True)


if __name__ == "__main__":
    main()
