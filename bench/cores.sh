#!/usr/bin/env bash
# Two cores against one, on whole-program renders:
#
#   bench/cores.sh BUILD_DIR [REPETITIONS] [SONG...]      (defaults: 5, dense64 dense256)
#
# Runs `BUILD_DIR/tools/mirelsynth -q -F out.wav TimGM6mb.sf2 SONG.mid` with one thread pinned
# to the first processor, with one thread pinned to the second, and with `-c 2` unpinned,
# interleaved, and prints the medians of the wall times. On a virtual machine the two processors
# need not be equally fast (one may share its physical core with another guest), so one core is
# taken as the mean of both, and the two-core time is also set against what both processors
# together could do at best (1 / (1/t0 + 1/t1)). That best assumes the processors do not slow
# each other down; they may (a shared physical core, cache or memory), so the script also runs
# two one-thread renders at the same time, one pinned to each processor, and sets the two-core
# time against what those two together did (1 / (1/t0' + 1/t1')), the ceiling this machine
# offers two threads. Songs come from `mkdemo --set` into
# BUILD_DIR/songs (written when missing). Needs taskset (util-linux).
set -euo pipefail

build="$(cd "$1" && pwd)"
reps="${2:-5}"
shift $(($# >= 2 ? 2 : 1))
songs=("$@")
[ ${#songs[@]} -gt 0 ] || songs=(dense64 dense256)
sf2=/usr/share/sounds/sf2/TimGM6mb.sf2
[ -f "$sf2" ] || { echo "cores.sh: $sf2 is missing" >&2; exit 1; }
[ "$(nproc)" -ge 2 ] || { echo "cores.sh: needs two processors" >&2; exit 1; }
dir="$build/songs"
if [ ! -f "$dir/dense256.mid" ]; then
  mkdir -p "$dir"
  "$build/tools/mkdemo" --set "$dir" >/dev/null
fi
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

wall() { # command... -> seconds
  local t0 t1
  t0=$(date +%s%N)
  "$@" >/dev/null 2>&1
  t1=$(date +%s%N)
  awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", (b - a) / 1e9 }'
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "| song | 1 core on cpu 0 (s) | 1 core on cpu 1 (s) | 2 cores (s) | 2 cores vs the mean of 1 | share of the best for both | both at once on cpu 0, cpu 1 (s) | share of what both did at once |"
echo "|---|---|---|---|---|---|---|---|"
for song in "${songs[@]}"; do
  p0="" p1="" c2="" b0="" b1=""
  run=("$build/tools/mirelsynth" -q -F "$out/out.wav" "$sf2" "$dir/$song.mid")
  for _ in $(seq "$reps"); do
    p0="$p0 $(wall taskset -c 0 "${run[@]}")"
    p1="$p1 $(wall taskset -c 1 "${run[@]}")"
    c2="$c2 $(wall "${run[0]}" -c 2 "${run[@]:1}")"
    wall taskset -c 0 "${run[0]}" -q -F "$out/b0.wav" "${run[@]:4}" >"$out/b0.t" &
    wall taskset -c 1 "${run[0]}" -q -F "$out/b1.wav" "${run[@]:4}" >"$out/b1.t"
    wait
    b0="$b0 $(cat "$out/b0.t")" b1="$b1 $(cat "$out/b1.t")"
  done
  m0=$(echo "$p0" | median) m1=$(echo "$p1" | median) m2=$(echo "$c2" | median)
  n0=$(echo "$b0" | median) n1=$(echo "$b1" | median)
  awk -v s="$song" -v a="$m0" -v b="$m1" -v c="$m2" -v d="$n0" -v e="$n1" 'BEGIN {
    printf "| %s | %.3f | %.3f | %.3f | %.2f× | %.0f %% | %.3f, %.3f | %.0f %% |\n", s, a, b, c, (a + b) / 2 / c,
      100 / (1 / a + 1 / b) / c, d, e, 100 / (1 / d + 1 / e) / c }'
done
