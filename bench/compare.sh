#!/usr/bin/env bash
# Compares a base revision with the working tree on whole-program runs:
#
#   bench/compare.sh [BASE_REV] [REPETITIONS]      (defaults: 4bc6676, 5)
#
# The default base is commit 4bc6676, the code before the performance work (tags do not travel
# with every clone, so the commit is named, not a tag).
#
# Builds BASE_REV (in a temporary git worktree) and the working tree in Release, writes the song
# set with mkdemo, then runs, interleaved (base, new, new, base, ...), for every song and for
# examples/demo.mid:
#   mirelsynth -q -F out.wav [-c 2] TimGM6mb.sf2 song.mid
# (one thread pinned to the first processor), and bm_sf2_load for the loading of TimGM6mb.
# Prints a markdown table of medians: wall time, CPU time (user and system, to the
# millisecond; steadier than wall time on a busy machine), the median over the rounds of the
# base's CPU time over the new one's (each round runs both back to back, so it stands up best
# to a machine whose speed drifts), peak resident memory, whether the two renders are the same
# bytes, and the load time. Needs /usr/share/sounds/sf2/TimGM6mb.sf2 and Google Benchmark
# (scripts/setup.sh). Work files go to build-compare/ (MIREL_COMPARE_DIR).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
base_rev="${1:-4bc6676}"
reps="${2:-5}"
work="${MIREL_COMPARE_DIR:-$root/build-compare}"
sf2=/usr/share/sounds/sf2/TimGM6mb.sf2
jobs="$(nproc)"

[ -f "$sf2" ] || { echo "compare.sh: $sf2 is missing" >&2; exit 1; }
mkdir -p "$work"
base_src="$work/base-src"
base_commit="$(git -C "$root" rev-parse --verify "$base_rev^{commit}")"
if [ -d "$base_src" ] && [ "$(git -C "$base_src" rev-parse HEAD 2>/dev/null)" != "$base_commit" ]; then
  git -C "$root" worktree remove --force "$base_src"
fi
[ -d "$base_src" ] || git -C "$root" worktree add --detach "$base_src" "$base_commit" >/dev/null

build() { # source dir, build dir
  cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=Release -DMIREL_BUILD_TESTS=OFF -DMIREL_BUILD_TOOLS=ON \
        -DMIREL_BUILD_BENCHMARKS=ON >/dev/null
  cmake --build "$2" -j"$jobs" --target mirelsynth_cli mkdemo bm_sf2_load >/dev/null
}
echo "building $base_rev and the working tree ..." >&2
build "$base_src" "$work/base"
build "$root" "$work/new"

songs="$work/songs"
mkdir -p "$songs"
"$work/new/tools/mkdemo" --set "$songs" >/dev/null
cp "$root/examples/demo.mid" "$songs/demo.mid"
song_list=(demo pop jazz film dance dense64 dense256)

results="$work/results.txt" # side song cores round wall_s rss_kb cpu_s
: >"$results"
# One-thread renders run on the first processor (both sides alike), when taskset is there.
pin=()
command -v taskset >/dev/null && pin=(taskset -c 0)
run() { # side song cores round
  local out="$work/out-$1-$2-$3.wav" t0 t1 rss cpu
  local -a cmd=("$work/$1/tools/mirelsynth" -q -c "$3" -F "$out" "$sf2" "$songs/$2.mid")
  [ "$3" = 1 ] && cmd=("${pin[@]}" "${cmd[@]}")
  t0=$(date +%s%N)
  # CPU time from the shell's children times, to the millisecond (time(1) gives hundredths).
  cpu=$( ( /usr/bin/time -o "$work/rss.txt" -f "%M" "${cmd[@]}" >/dev/null 2>&1; times ) | awk 'NR == 2 {
    split($1, u, "m"); split($2, s, "m"); printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  t1=$(date +%s%N)
  rss=$(tail -n1 "$work/rss.txt")
  echo "$1 $2 $3 $4 $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.4f", (b - a) / 1e9 }') $rss $cpu" >>"$results"
}
load_times="$work/load.txt" # side ms
: >"$load_times"
load() { # side
  "$work/$1/bench/bm_sf2_load" --benchmark_filter='BM_LoadTimGm/dynamic:0/select:1' --benchmark_min_time=0.5 \
    --benchmark_format=csv 2>/dev/null | awk -F, -v side="$1" '/BM_LoadTimGm/ { print side, $3 }' >>"$load_times"
}

echo "running $reps rounds ..." >&2
for ((r = 0; r < reps; r++)); do
  if ((r % 2 == 0)); then order=(base new); else order=(new base); fi
  for song in "${song_list[@]}"; do
    for cores in 1 2; do
      for side in "${order[@]}"; do run "$side" "$song" "$cores" "$r"; done
    done
  done
  for side in "${order[@]}"; do load "$side"; done
done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
pick() { # side song cores column
  awk -v s="$1" -v g="$2" -v c="$3" -v k="$4" '$1 == s && $2 == g && $3 == c { print $k }' "$results" | median
}
# The median over the rounds of base CPU time / new CPU time: the two runs of a round follow
# each other, so a machine whose speed drifts weighs on both alike.
paired() { # song cores
  awk -v g="$1" -v c="$2" '$2 == g && $3 == c { t[$1, $4] = $7; r[$4] = 1 }
    END { for (k in r) if (t["new", k] > 0) print t["base", k] / t["new", k] }' "$results" | median
}

echo
echo "Base: $base_rev ($(git -C "$root" rev-parse --short "$base_commit")), new: working tree at $(git -C "$root" rev-parse --short HEAD); medians of $reps interleaved runs, TimGM6mb, 44.1 kHz."
echo
echo "| song | cores | wall base (s) | wall new (s) | speed-up (wall) | CPU base (s) | CPU new (s) | speed-up (CPU, paired) | peak RSS base (MB) | peak RSS new (MB) | same output |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
for song in "${song_list[@]}"; do
  for cores in 1 2; do
    wb=$(pick base "$song" "$cores" 5); wn=$(pick new "$song" "$cores" 5)
    rb=$(pick base "$song" "$cores" 6); rn=$(pick new "$song" "$cores" 6)
    cb=$(pick base "$song" "$cores" 7); cn=$(pick new "$song" "$cores" 7)
    pr=$(paired "$song" "$cores")
    if cmp -s "$work/out-base-$song-$cores.wav" "$work/out-new-$song-$cores.wav"; then same=yes; else same=no; fi
    awk -v s="$song" -v c="$cores" -v wb="$wb" -v wn="$wn" -v cb="$cb" -v cn="$cn" -v pr="$pr" -v rb="$rb" -v rn="$rn" \
      -v same="$same" 'BEGIN { printf "| %s | %s | %.3f | %.3f | %.2fx | %.3f | %.3f | %.2fx | %.1f | %.1f | %s |\n",
                               s, c, wb, wn, wb / wn, cb, cn, pr, rb / 1024, rn / 1024, same }'
  done
done
lb=$(awk '$1 == "base" { print $2 }' "$load_times" | median)
ln=$(awk '$1 == "new" { print $2 }' "$load_times" | median)
echo
awk -v b="$lb" -v n="$ln" 'BEGIN { printf "Loading TimGM6mb (bm_sf2_load, whole sample data): base %.2f ms, new %.2f ms.\n", b, n }'
