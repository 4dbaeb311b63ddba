#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: first the normal build, then the
# same suite under AddressSanitizer and UndefinedBehaviorSanitizer, then every fuzz target for
# a few seconds (FUZZ_SECONDS, default 4; all at once), so that a parser regression shows.
#
#   scripts/test.sh                 everything (what CI runs)
#   scripts/test.sh --quick         the normal build only, no sanitizer pass
#   scripts/test.sh --quick -L unit only the tests with a CTest label (unit, scripted, real,
#                                   kerberos, layers); other words go to ctest as they are
set -euo pipefail
cd "$(dirname "$0")/.."
quick=0
if [ "${1:-}" = "--quick" ]; then quick=1; shift; fi
scripts/install-deps.sh
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

scripts/build.sh build
(cd build && ctest -j"$jobs" --output-on-failure "$@")
[ $quick -eq 1 ] && exit 0

scripts/build.sh build-asan -DFTP_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
(cd build-asan && ctest -j"$jobs" --output-on-failure "$@")
# Only for a whole run: a run limited to some tests leaves the fuzz targets out.
if [ $# -eq 0 ]; then
  scripts/fuzz.sh "${FUZZ_SECONDS:-4}"
fi
