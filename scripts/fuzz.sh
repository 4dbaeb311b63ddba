#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, AddressSanitizer, UndefinedBehaviorSanitizer)
# into build-fuzz/ and runs each of them for SECONDS (default 60), all at once on separate
# cores. Each starts from its seeds in fuzz/corpus/NAME plus what earlier runs found
# (build-fuzz/corpus/NAME; FUZZ_BUILD_DIR names another build directory). Prints the executions and coverage of each; exits non-zero when
# any target crashed, leaked or timed out (the input is left in build-fuzz/artifacts/).
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
shift || true
root=$(pwd)
out=${FUZZ_BUILD_DIR:-$root/build-fuzz}

CC=clang CXX=clang++ cmake -S fuzz -B "$out" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$out" -j"$(nproc)" >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for t in fuzz/targets/*.cpp; do targets+=("$(basename "$t" .cpp)"); done
fi

# The security targets build a real context from a service ticket cached here once per run
# (a throwaway realm is started for it and stopped again).
rm -rf "$out/krb"
python3 fuzz/make_context.py "$out/krb"
export FUZZ_KRB_DIR=$out/krb

mkdir -p "$out/artifacts" "$out/logs"
pids=()
for t in "${targets[@]}"; do
  mkdir -p "$out/corpus/$t"
  args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3
        -print_final_stats=1 -artifact_prefix="$out/artifacts/$t-")
  [ -f "fuzz/dict/$t.dict" ] && args+=(-dict="$root/fuzz/dict/$t.dict")
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$out/fuzz_$t" "${args[@]}" "$out/corpus/$t" "$root/fuzz/corpus/$t" >"$out/logs/$t.log" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!targets[@]}"; do
  t=${targets[$i]}
  if wait "${pids[$i]}"; then status=ok; else status=FAILED; failed=1; fi
  log=$out/logs/$t.log
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  cov=$( (grep -E '^#[0-9]+' "$log" || true) | tail -1 | sed -n 's/.* cov: \([0-9]*\) ft: \([0-9]*\).*/cov \1 ft \2/p')
  printf '%-16s %-6s execs %-10s %s\n' "$t" "$status" "${execs:-?}" "${cov:-?}"
  if [ $status = FAILED ]; then
    (grep -E 'ERROR|SUMMARY|Test unit written|ParseDictionary' "$log" || tail -5 "$log") | head -5 >&2
  fi
done
exit $failed
