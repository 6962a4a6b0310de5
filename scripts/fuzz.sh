#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehaviorSanitizer) in
# build-fuzz/ and runs each for SECONDS (default 60), one after the other, at the lowest CPU
# priority. Each starts from the checked-in seeds (tests/fuzz/corpus/NAME) plus what earlier
# runs found (build-fuzz/corpus/NAME); inputs that crash land in build-fuzz/artifacts/NAME/.
#
#     scripts/fuzz.sh [SECONDS] [NAME...]      NAME: sf2 midi sysex command router
#
# Prints one line per harness: executions, coverage, corpus size, crashes. Exits with status 1
# when any harness found a crash.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIREL_FUZZ_BUILD_DIR:-$root/build-fuzz}"
seconds="${1:-60}"
shift || true
names=("$@")
[ ${#names[@]} -gt 0 ] || names=(sf2 midi sysex command router)

"$root/scripts/setup.sh"

nice -n 19 cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DMIREL_BUILD_FUZZERS=ON -DMIREL_BUILD_TESTS=OFF -DMIREL_BUILD_TOOLS=OFF >/dev/null
targets=()
for name in "${names[@]}"; do targets+=("fuzz_$name"); done
nice -n 19 cmake --build "$build" -j"$(nproc)" --target "${targets[@]}" >/dev/null

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
status=0
for name in "${names[@]}"; do
  corpus="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536
           -artifact_prefix="$artifacts/" -print_final_stats=1)
  if [ -f "$root/tests/fuzz/$name.dict" ]; then
    options+=(-dict="$root/tests/fuzz/$name.dict")
  fi
  before=$(find "$artifacts" -type f | wc -l)
  nice -n 19 "$build/tests/fuzz/fuzz_$name" "${options[@]}" "$corpus" "$root/tests/fuzz/corpus/$name" \
    >"$log" 2>&1 || true
  crashes=$(( $(find "$artifacts" -type f | wc -l) - before ))
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  echo "$name: ${last:-no progress line} | corpus $(find "$corpus" -type f | wc -l) files | new crashes $crashes (log: $log)"
  [ "$crashes" -eq 0 ] || status=1
done
exit $status
