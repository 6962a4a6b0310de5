#!/usr/bin/env bash
# Sets up the machine, builds the library and its tests with AddressSanitizer and
# UndefinedBehaviorSanitizer, runs every test, then plays damaged SoundFont and MIDI files made
# by zzuf (scripts/malformed.sh). Then builds again with ThreadSanitizer and
# runs the tests where threads meet: audio drivers, render timers, the control thread against
# the rendering thread, the player, the router, the sequencer, threads and timers, shell threads,
# and the stress test where all of these run at once (MIREL_TEST_TSAN=0 skips this part).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${MIREL_TEST_BUILD_DIR:-$root/build-test}"
tsan="${MIREL_TSAN_BUILD_DIR:-$root/build-tsan}"

"$root/scripts/setup.sh"

cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE=ON -DMIREL_BUILD_TESTS=ON
cmake --build "$build" -j"$(nproc)"
(cd "$build" && ctest --output-on-failure -j"$(nproc)")

# Damaged files from outside the test tree's own corpora, played by the program built above
# (MIREL_TEST_MALFORMED=N files, 0 skips this part).
if [ "${MIREL_TEST_MALFORMED:-120}" != 0 ]; then
  "$root/scripts/malformed.sh" "${MIREL_TEST_MALFORMED:-120}"
fi

if [ "${MIREL_TEST_TSAN:-1}" != 0 ]; then
  cmake -S "$root" -B "$tsan" -DCMAKE_BUILD_TYPE=Debug -DMIREL_SANITIZE_THREAD=ON -DMIREL_BUILD_TESTS=ON \
        -DMIREL_BUILD_TOOLS=OFF
  cmake --build "$tsan" -j"$(nproc)" --target test_drivers test_synth test_midi test_utils test_shell \
    test_stress test_engine
  # A report makes the test program exit with a failure status.
  "$tsan/tests/test_drivers" --gtest_brief=1 --gtest_filter='-AlsaOutput*'
  "$tsan/tests/test_synth" --gtest_brief=1 --gtest_filter='Concurrency*:RenderTimer*:RealTime*'
  "$tsan/tests/test_midi" --gtest_brief=1 --gtest_filter='Player*:Router*:Sequencer*'
  "$tsan/tests/test_utils" --gtest_brief=1 --gtest_filter='Threads*:Locks*:Atomics*:ThreadSlots*:Timers*'
  "$tsan/tests/test_shell" --gtest_brief=1 --gtest_filter='ShellThread*'
  "$tsan/tests/test_stress" --gtest_brief=1
  "$tsan/tests/test_engine" --gtest_brief=1 --gtest_filter='Mixer.*:*MixerThreads*'
fi
