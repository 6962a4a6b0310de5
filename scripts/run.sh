#!/usr/bin/env bash
# The main job: sets up the machine, builds the release version of the library and the
# mirelsynth program, and renders the demo song with the default General MIDI SoundFont into
# out/demo.wav. Given arguments, it renders those MIDI files instead (SoundFonts and mirelsynth
# options may be among them), into out/<name of the first MIDI file>.wav.
#
#   scripts/run.sh
#   scripts/run.sh song.mid
#   scripts/run.sh -g 0.5 my.sf2 song.mid
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIREL_RUN_BUILD_DIR:-$root/build-release}"

"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DMIREL_BUILD_TESTS=OFF -DMIREL_BUILD_TOOLS=ON >/dev/null
cmake --build "$build" -j"$(nproc)" --target mirelsynth_cli

if [ $# -eq 0 ]; then
  set -- "$root/examples/demo.mid"
fi

name=render
for arg in "$@"; do
  case "$arg" in
    *.mid|*.MID|*.midi|*.MIDI|*.kar|*.KAR|*.smf|*.SMF)
      name="$(basename "$arg")"
      name="${name%.*}"
      break
      ;;
  esac
done

mkdir -p "$root/out"
out="$root/out/$name.wav"
# The program prints where the file went, how long it is and how fast it was rendered.
"$build/tools/mirelsynth" -F "$out" "$@"
