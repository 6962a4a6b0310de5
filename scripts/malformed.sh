#!/usr/bin/env bash
# Damaged files from outside the project's own corpora: zzuf flips bits of valid SoundFont and
# MIDI files (TimGM6mb, examples/demo.mid, the song set of mkdemo) at several ratios, over the
# whole file or only its structure (a SoundFont's headers and preset data), and files are cut
# short at random points. Each damaged file is played by the mirelsynth program built with
# AddressSanitizer, LeakSanitizer and UndefinedBehaviorSanitizer:
#
#     scripts/malformed.sh [COUNT] [SEED]        (defaults: 200 files, seed 1)
#
# A file passes when the program renders it (status 0), or rejects it with exactly one line,
# "mirelsynth: error: ...", and status 1. A crash, a sanitizer report, a hang (30 s), or a
# rejection with no message or several fails the run (a song that still renders after 30 s is
# stopped and counted apart: a damaged MIDI file may last for hours); the offending files are
# kept under build-test/malformed/failed/ with their output.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIREL_TEST_BUILD_DIR:-$root/build-test}"
count="${1:-200}"
seed="${2:-1}"
sf2=/usr/share/sounds/sf2/TimGM6mb.sf2

"$root/scripts/setup.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE=ON -DMIREL_BUILD_TESTS=ON >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target mirelsynth_cli mkdemo >/dev/null
program="$build/tools/mirelsynth"

work="$build/malformed"
rm -rf "$work/run"
mkdir -p "$work/run" "$work/failed" "$work/seeds"
"$build/tools/mkdemo" --set "$work/seeds" >/dev/null
cp "$root/examples/demo.mid" "$work/seeds/demo.mid"
# A short song that every damaged SoundFont plays: notes on four channels with program
# changes, a controller and a pitch bend.
printf 'MThd\0\0\0\6\0\0\0\1\0\x60MTrk\0\0\0\x38' >"$work/seeds/short.mid"
printf '\0\xc0\0\0\x90\x3c\x64\0\xc1\x08\0\x91\x40\x64\0\xc9\0\0\x99\x24\x64\0\xc2\x28\0\x92\x43\x64' >>"$work/seeds/short.mid"
printf '\x60\xb0\x07\x5a\x60\xe0\0\x46\x0a\x80\x3c\0\0\x81\x40\0\0\x89\x24\0\0\x82\x43\0\0\xff\x2f\0' >>"$work/seeds/short.mid"
midis=("$work"/seeds/*.mid)

# The preset data (pdta) of the SoundFont: where its LIST chunk starts.
pdta_offset=$(grep -boa 'pdta' "$sf2" | tail -n 1 | cut -d: -f1)
sf2_size=$(stat -c %s "$sf2")

# Writes damaged file number $1 as $work/run/$1.(sf2|mid) and prints the program's arguments.
make_case() {
  local n=$1 kind=$(( ($1 * 7 + seed) % 6 )) s=$(( seed * 100003 + $1 ))
  local mid="${midis[$(( (n + seed) % ${#midis[@]} ))]}"
  # Ratios of flipped bits: from a few flips in the file to many.
  local whole=(0.0000002 0.000001 0.000005 0.00002 0.0001) parts=(0.000005 0.00002 0.0001 0.0005 0.002)
  local mid_ratios=(0.00002 0.0001 0.0005 0.002 0.01)
  local pick=$(( (n / 6 + seed) % 5 ))
  case $kind in
    0) # bits flipped over the whole SoundFont
      zzuf -s "$s" -r "${whole[$pick]}" <"$sf2" >"$work/run/$n.sf2"
      echo "$work/run/$n.sf2 $work/seeds/short.mid" ;;
    1|2) # bits flipped in the SoundFont's headers and preset data only
      zzuf -s "$s" -r "${parts[$pick]}" -b "0-4096,$((pdta_offset - 8))-" <"$sf2" >"$work/run/$n.sf2"
      echo "$work/run/$n.sf2 $work/seeds/short.mid" ;;
    3) # a SoundFont cut short
      head -c $(( (s * 7919) % sf2_size )) "$sf2" >"$work/run/$n.sf2"
      echo "$work/run/$n.sf2 $work/seeds/short.mid" ;;
    4) # bits flipped in a MIDI file
      zzuf -s "$s" -r "${mid_ratios[$pick]}" <"$mid" >"$work/run/$n.mid"
      echo "$sf2 $work/run/$n.mid" ;;
    5) # a MIDI file cut short
      head -c $(( (s * 7919) % $(stat -c %s "$mid") )) "$mid" >"$work/run/$n.mid"
      echo "$sf2 $work/run/$n.mid" ;;
  esac
}

# Plays case $1; prints "ok", "long", "rejected" or "FAIL <why>". A damaged MIDI file may
# legitimately last for hours (a delta time or tempo grown by a flipped bit): a render still
# writing its output after 30 s is stopped and counted as "long"; one that stopped writing is a
# hang.
run_case() {
  local n=$1 args out wav status lines pid size1 size2 verdict=""
  args=$(make_case "$n")
  out="$work/run/$n.out"
  wav="$work/run/$n.wav"
  ASAN_OPTIONS=detect_leaks=1:exitcode=86:abort_on_error=0 UBSAN_OPTIONS=halt_on_error=1:exitcode=87:print_stacktrace=1 \
    "$program" -q -i -r 8000 -p 32 -F "$wav" $args >"$out" 2>&1 </dev/null &
  pid=$!
  for _ in $(seq 1 300); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$pid" 2>/dev/null; then
    # The program writes into a hidden file beside the target and renames it at the end.
    size1=$(stat -c %s "$work/run/.$n.wav."* 2>/dev/null | head -n 1)
    sleep 2
    size2=$(stat -c %s "$work/run/.$n.wav."* 2>/dev/null | head -n 1)
    if [ -e "$wav" ]; then
      # The render has ended and the file is in place: the program is finishing (the leak
      # check at exit takes a moment on a large heap). Judge it by how it exits.
      for _ in $(seq 1 300); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
      done
    fi
  fi
  if kill -0 "$pid" 2>/dev/null; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    if [ ! -e "$wav" ] && [ "${size2:-0}" -gt "${size1:-0}" ]; then verdict=long; else verdict="FAIL hang"; fi
  else
    set +e
    wait "$pid"
    status=$?
    set -e
    lines=$(wc -l <"$out")
    if [ "$status" -eq 0 ]; then
      verdict=ok
    elif [ "$status" -eq 1 ] && [ "$lines" -eq 1 ] && grep -q '^mirelsynth: error: ' "$out"; then
      verdict=rejected
    elif [ "$status" -eq 1 ]; then
      verdict="FAIL $lines lines of messages"
    else
      verdict="FAIL status $status"
    fi
  fi
  rm -f "$wav" "$work/run/.$n.wav."*
  if [ "${verdict%% *}" = FAIL ]; then
    mkdir -p "$work/failed/$n"
    cp $args "$out" "$work/failed/$n/" 2>/dev/null || true
  fi
  rm -f "$work/run/$n.sf2" "$work/run/$n.mid" "$out"
  local kinds=(sf2-bits sf2-structure sf2-structure sf2-cut midi-bits midi-cut)
  echo "${kinds[$(( (n * 7 + seed) % 6 ))]} $verdict"
}
export -f make_case run_case
export work seed sf2 program pdta_offset sf2_size
export midis_list="${midis[*]}"

echo "playing $count damaged files with $program ..." >&2
results=$(seq 1 "$count" | xargs -P "$(nproc)" -I{} bash -c 'midis=($midis_list); run_case {}')
ok=$(grep -c ' ok$' <<<"$results" || true)
long=$(grep -c ' long$' <<<"$results" || true)
rejected=$(grep -c ' rejected$' <<<"$results" || true)
failed=$(grep -c ' FAIL' <<<"$results" || true)
sort <<<"$results" | uniq -c | sed 's/^/  /'
echo "damaged files: $count | played: $ok | still playing after 30 s: $long | rejected with one message: $rejected | failures: $failed"
if [ "$failed" -gt 0 ]; then
  echo "failing files and their output: $work/failed/" >&2
  exit 1
fi
