#!/usr/bin/env bash
# Benchmark of the protected data stream: builds the client and the GSS-API microbenchmark,
# then runs bench/security_bench.py (put and get at clear, safe and private against the RFC
# 2228 test server in a throwaway realm). Arguments go to security_bench.py (e.g. --mib 64).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh build >/dev/null
mkdir -p build-bench
g++ -O2 -std=c++17 -Wall -o build-bench/gss_wrap_bench bench/gss_wrap_bench.cpp \
  $(pkg-config --cflags --libs krb5-gssapi)
exec /usr/bin/python3 bench/security_bench.py --ftp build/ftp --wrap-bench build-bench/gss_wrap_bench "$@"
