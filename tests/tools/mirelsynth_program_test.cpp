// End-to-end tests of the mirelsynth program: it is run as a user would run it, on the demo
// song and on short songs built here, with the General MIDI bank of the system. The output is
// read back through libsndfile (or byte by byte for raw files).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if !defined(MIRELSYNTH_PROGRAM)

TEST(MirelsynthProgramTest, NotBuilt)
{
    GTEST_SKIP() << "configured without the programs under tools/";
}

#else

#include <sndfile.h>

#include "engine/gen.h"

#include "support/sf2_builder.h"
#include "support/smf_builder.h"

extern char **environ;

namespace
{

const char *const gm_bank = "/usr/share/sounds/sf2/TimGM6mb.sf2";

using steady = std::chrono::steady_clock;

struct run_result {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
    steady::time_point ended; // when the program was seen to end
};

// Our environment with @p changes applied: "NAME=VALUE" sets a variable, "NAME" removes it.
std::vector<std::string> child_environment(const std::vector<std::string> &changes)
{
    auto name_of = [](const std::string &entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        bool changed = std::any_of(changes.begin(), changes.end(),
                                   [&](const std::string &c) { return name_of(c) == name_of(entry); });
        if (!changed)
            env.push_back(entry);
    }
    for (const std::string &c : changes)
        if (c.find('=') != std::string::npos)
            env.push_back(c);
    return env;
}

// The null-terminated vector of pointers that exec and spawn take, into @p strings.
std::vector<char *> c_strings(std::vector<std::string> &strings)
{
    std::vector<char *> pointers;
    for (std::string &s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The command line that starts the program with @p args. A cross build runs the program
// through the emulator that runs this test (MIRELSYNTH_LAUNCHER, words separated by spaces).
std::vector<std::string> program_command(const std::vector<std::string> &args)
{
    std::vector<std::string> command;
#if defined(MIRELSYNTH_LAUNCHER)
    std::istringstream words(MIRELSYNTH_LAUNCHER);
    for (std::string word; words >> word;)
        command.push_back(word);
#endif
    command.push_back(MIRELSYNTH_PROGRAM);
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

std::vector<std::string> dir_entries(const std::string &dir)
{
    std::vector<std::string> names;
    if (DIR *d = ::opendir(dir.c_str())) {
        while (dirent *e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct audio {
    SF_INFO info{};
    std::vector<double> samples; // interleaved, full scale 1.0
};

// Reads a WAV, FLAC or Ogg file through libsndfile; false when it cannot be opened.
bool read_audio(const std::string &path, audio &a)
{
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &a.info);
    if (sf == nullptr)
        return false;
    a.samples.resize(static_cast<size_t>(a.info.frames * a.info.channels));
    sf_count_t got = sf_readf_double(sf, a.samples.data(), a.info.frames);
    sf_close(sf);
    a.samples.resize(static_cast<size_t>(got * a.info.channels));
    return true;
}

// Raw output: interleaved stereo signed 16-bit in the machine's byte order.
std::vector<int16_t> read_raw(const std::string &path)
{
    std::string bytes = slurp(path);
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

std::vector<int16_t> read_s16(const std::string &path)
{
    SF_INFO info{};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (sf == nullptr)
        return {};
    std::vector<int16_t> samples(static_cast<size_t>(info.frames * info.channels));
    sf_readf_short(sf, samples.data(), info.frames);
    sf_close(sf);
    return samples;
}

double rms(const std::vector<double> &s)
{
    double sum = 0.0;
    for (double v : s)
        sum += v * v;
    return s.empty() ? 0.0 : std::sqrt(sum / s.size());
}

double peak(const std::vector<double> &s)
{
    double p = 0.0;
    for (double v : s)
        p = std::max(p, std::fabs(v));
    return p;
}

class MirelsynthProgramTest : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        if (!exists(gm_bank))
            GTEST_SKIP() << "the General MIDI bank " << gm_bank << " is not installed";
        char tmpl[] = "/tmp/mirelsynth_program_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        if (dir.empty())
            return;
        for (const std::string &name : dir_entries(dir))
            std::remove((dir + "/" + name).c_str());
        ::rmdir(dir.c_str());
    }

    std::string path(const std::string &name) const { return dir + "/" + name; }

    // Runs the program with @p args (no shell involved), the environment changed by @p env
    // (see child_environment) and the file @p input as its standard input, and collects what it
    // printed. A program still running after
    // @p limit_seconds is killed (status 128 + SIGKILL).
    run_result run(const std::vector<std::string> &args, std::atomic<pid_t> *started = nullptr,
                   const std::vector<std::string> &env = {}, double limit_seconds = 120.0)
    {
        std::vector<std::string> argv_strings = program_command(args);
        std::vector<char *> argv = c_strings(argv_strings);
        std::vector<std::string> env_strings = child_environment(env);
        std::vector<char *> envp = c_strings(env_strings);

        std::string out_path = path("stdout.txt"), err_path = path("stderr.txt");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        run_result result;
        if (rc != 0) {
            ADD_FAILURE() << "cannot start " << MIRELSYNTH_PROGRAM << ": " << std::strerror(rc);
            return result;
        }
        if (started != nullptr)
            started->store(pid);
        int wstatus = 0;
        auto limit =
            steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(limit_seconds));
        while (::waitpid(pid, &wstatus, WNOHANG) == 0) {
            if (steady::now() > limit) {
                ADD_FAILURE() << "still running after " << limit_seconds << " s: killed";
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &wstatus, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        result.ended = steady::now();
        result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
        result.out = slurp(out_path);
        result.err = slurp(err_path);
        std::remove(out_path.c_str());
        std::remove(err_path.c_str());
        return result;
    }

    // About two seconds of music: piano chords over bass and drums, with a program change
    // and controllers on the way.
    std::string short_song(const std::string &name = "song.mid")
    {
        mirel_test::SmfBuilder smf(1, 480);
        smf.add_track().tempo(0, 500000).end_of_track();
        mirel_test::SmfTrack &piano = smf.add_track();
        piano.program_change(0, 0, 0).control_change(0, 0, 91, 80);
        const int chords[2][3] = {{60, 64, 67}, {65, 69, 72}};
        for (const auto &chord : chords) {
            for (int key : chord)
                piano.note_on(0, 0, key, 100);
            piano.note_off(480, 0, chord[0], 0).note_off(0, 0, chord[1], 0).note_off(0, 0, chord[2], 0);
        }
        piano.end_of_track();
        mirel_test::SmfTrack &bass = smf.add_track();
        bass.program_change(0, 1, 33).note_on(0, 1, 36, 110).note_off(900, 1, 36, 0).end_of_track();
        mirel_test::SmfTrack &drums = smf.add_track();
        for (int beat = 0; beat < 2; beat++)
            drums.note_on(beat ? 480 : 0, 9, 36, 120)
                .note_on(0, 9, 42, 90)
                .note_off(120, 9, 36, 0)
                .note_off(0, 9, 42, 0)
                .note_on(0, 9, 38, 100)
                .note_off(120, 9, 38, 0);
        drums.end_of_track();
        std::string p = path(name);
        EXPECT_TRUE(smf.write_file(p));
        return p;
    }

    // Ten minutes of music: far longer than any test waits.
    std::string long_song(const std::string &name = "long.mid")
    {
        mirel_test::SmfBuilder smf(0, 96);
        mirel_test::SmfTrack &track = smf.add_track();
        for (int i = 0; i < 1200; i++)
            track.note_on(0, 0, 48 + i % 24, 90).note_off(96, 0, 48 + i % 24, 0);
        track.end_of_track();
        std::string p = path(name);
        EXPECT_TRUE(smf.write_file(p));
        return p;
    }

    // Nothing but the files the test itself made may be left in the directory.
    void expect_no_output(const std::string &output, const std::vector<std::string> &inputs)
    {
        EXPECT_FALSE(exists(output)) << output;
        for (const std::string &name : dir_entries(dir)) {
            bool input = std::find_if(inputs.begin(), inputs.end(),
                                      [&](const std::string &p) { return p == path(name); }) != inputs.end();
            EXPECT_TRUE(input) << "left behind: " << name;
        }
    }

    std::string dir;
    std::string input = "/dev/null";
};

// The demo in all three kinds of lossless output: each holds the same 16-bit samples, and
// the song is as long and as loud as it should be. A low sample rate keeps this quick.
TEST_F(MirelsynthProgramTest, DemoRendersToWavFlacAndRaw)
{
    const char *types[] = {"wav", "flac", "raw"};
    for (const char *type : types) {
        SCOPED_TRACE(type);
        run_result r = run({"-r", "8000", "-F", path(std::string("demo.") + type), gm_bank, MIREL_DEMO_MIDI});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("Rendered"), std::string::npos) << r.out;
    }

    audio wav;
    ASSERT_TRUE(read_audio(path("demo.wav"), wav));
    EXPECT_EQ(wav.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
    EXPECT_EQ(wav.info.channels, 2);
    EXPECT_EQ(wav.info.samplerate, 8000);
    double seconds = static_cast<double>(wav.info.frames) / 8000;
    EXPECT_GT(seconds, 28.0);
    EXPECT_LT(seconds, 45.0);
    double level = peak(wav.samples);
    EXPECT_GT(level, 0.05); // not silent
    EXPECT_LT(level, 0.99); // not clipped
    EXPECT_GT(rms(wav.samples), 0.005);
    // Music from the first second to the last few: no gap of silence in the middle.
    const size_t second = 2 * 8000;
    for (size_t s = 1; s + 1 < static_cast<size_t>(seconds) - 4; s++) {
        std::vector<double> slice(wav.samples.begin() + s * second, wav.samples.begin() + (s + 1) * second);
        EXPECT_GT(rms(slice), 0.002) << "second " << s;
    }

    audio flac;
    ASSERT_TRUE(read_audio(path("demo.flac"), flac));
    EXPECT_EQ(flac.info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    std::vector<int16_t> wav16 = read_s16(path("demo.wav"));
    EXPECT_TRUE(read_s16(path("demo.flac")) == wav16);
    EXPECT_TRUE(read_raw(path("demo.raw")) == wav16);
    EXPECT_EQ(dir_entries(dir), (std::vector<std::string>{"demo.flac", "demo.raw", "demo.wav"}));
}

TEST_F(MirelsynthProgramTest, SampleFormatsAndOggVorbis)
{
    std::string song = short_song();
    struct {
        std::vector<std::string> args;
        const char *file;
        int format;
    } cases[] = {
        {{"-e", "s24"}, "s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24},
        {{"--sample-format=float"}, "f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT},
        {{"-e", "24"}, "s24.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24},
        {{"--file-type", "flac"}, "typed.audio", SF_FORMAT_FLAC | SF_FORMAT_PCM_16},
        {{"--quality", "0.3"}, "song.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", "-r", "22050", "-F", path(c.file), gm_bank, song});
        run_result r = run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, ""); // quiet
        audio a;
        ASSERT_TRUE(read_audio(path(c.file), a));
        EXPECT_EQ(a.info.format, c.format);
        EXPECT_EQ(a.info.samplerate, 22050);
        double seconds = static_cast<double>(a.info.frames) / 22050;
        EXPECT_GT(seconds, 2.0);
        EXPECT_LT(seconds, 10.0);
        EXPECT_GT(peak(a.samples), 0.02);
        EXPECT_LT(peak(a.samples), 1.0);
    }
}

TEST_F(MirelsynthProgramTest, GainScalesTheLevel)
{
    std::string song = short_song();
    // Float output: no dither, no rounding, so the only difference is the gain.
    run_result full = run({"-o", "synth.gain=1.0", "-e", "float", "-F", path("full.wav"), gm_bank, song});
    ASSERT_EQ(full.status, 0) << full.err;
    run_result half = run({"-o", "synth.gain=0.5", "-e", "float", "-F", path("half.wav"), gm_bank, song});
    ASSERT_EQ(half.status, 0) << half.err;
    audio a, b;
    ASSERT_TRUE(read_audio(path("full.wav"), a));
    ASSERT_TRUE(read_audio(path("half.wav"), b));
    EXPECT_EQ(a.info.frames, b.info.frames);
    ASSERT_GT(rms(a.samples), 0.01);
    EXPECT_NEAR(rms(b.samples) / rms(a.samples), 0.5, 0.05);
}

TEST_F(MirelsynthProgramTest, SameInputGivesIdenticalBytes)
{
    std::string song = short_song();
    const char *files[] = {"a.wav", "a.flac", "a.raw"};
    for (const char *file : files) {
        SCOPED_TRACE(file);
        // Float WAV output is the case where a time stamp could sneak into the header.
        std::vector<std::string> extra;
        if (std::string(file) == "a.wav")
            extra = {"-e", "float"};
        std::string first = path(std::string("1-") + file), second = path(std::string("2-") + file);
        for (const std::string &out : {first, second}) {
            std::vector<std::string> args = extra;
            args.insert(args.end(), {"-q", "-F", out, gm_bank, song});
            run_result r = run(args);
            ASSERT_EQ(r.status, 0) << r.err;
        }
        std::string a = slurp(first), b = slurp(second);
        EXPECT_GT(a.size(), 10000u);
        EXPECT_TRUE(a == b);
    }
}

TEST_F(MirelsynthProgramTest, DefaultSoundFontSetting)
{
    std::string song = short_song();
    // The configured default is used when the command line names no SoundFont...
    run_result r = run({"-o", std::string("synth.default-soundfont=") + gm_bank, "-F", path("a.wav"), song});
    EXPECT_EQ(r.status, 0) << r.err;
    // ...and a configured default that does not exist falls back to the system's banks.
    r = run({"-o", "synth.default-soundfont=" + path("none.sf2"), "-F", path("b.wav"), song});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GT(slurp(path("b.wav")).size(), 10000u);
}

// Each of these fails with one line on standard error, a non-zero status and no output file.
TEST_F(MirelsynthProgramTest, FailuresLeaveNoOutput)
{
    std::string song = short_song();
    std::string corrupt = path("corrupt.mid");
    {
        mirel_test::SmfBuilder smf(0, 96);
        smf.add_track().note_on(0, 0, 60, 100).note_off(96, 0, 60, 0).end_of_track();
        std::vector<uint8_t> image = smf.build();
        image.resize(image.size() - 6); // the track stops in the middle of an event
        std::ofstream(corrupt, std::ios::binary)
            .write(reinterpret_cast<const char *>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    std::string text = path("notes.txt");
    std::ofstream(text) << "not music\n";
    std::string bad_sf2 = path("bad.sf2");
    {
        std::ofstream f(bad_sf2, std::ios::binary);
        f.write("RIFF\x20\0\0\0sfbkLIST\x08\0\0\0INFOjunk", 28);
        f << std::string(24, '\x7f');
    }
    const std::string out = path("out.wav");
    const std::vector<std::string> inputs = {song, corrupt, text, bad_sf2};

    struct {
        const char *what;
        std::vector<std::string> args;
        int status;
        std::string message;
    } cases[] = {
        {"corrupt MIDI file", {"-F", out, gm_bank, corrupt}, 1, "mirelsynth: error: cannot play '" + corrupt + "'"},
        {"missing SoundFont",
         {"-F", out, path("missing.sf2"), song},
         1,
         "mirelsynth: error: cannot open '" + path("missing.sf2") + "': No such file or directory\n"},
        {"damaged SoundFont",
         {"-F", out, bad_sf2, song},
         1,
         "mirelsynth: error: cannot load SoundFont '" + bad_sf2 + "'"},
        {"neither kind of file",
         {"-F", out, gm_bank, text, song},
         1,
         "mirelsynth: error: '" + text + "' is neither a SoundFont nor a MIDI file\n"},
        {"missing directory",
         {"-F", path("no/such/dir.wav"), gm_bank, song},
         1,
         "mirelsynth: error: cannot create '" + path("no/such/dir.wav") + "': No such file or directory\n"},
        {"output is an input", {"-F", song, "-T", "wav", gm_bank, song}, 1, "is also an input file"},
        {"raw has no encoder",
         {"--quality", "0.5", "-F", path("out.raw"), gm_bank, song},
         1,
         "mirelsynth: error: raw output has no encoder quality to set\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_TRUE(slurp(song).size() > 0); // the input survived
        expect_no_output(out, inputs);
        expect_no_output(path("out.raw"), inputs);
    }
}

TEST_F(MirelsynthProgramTest, CommandLineErrors)
{
    std::string song = short_song();
    const std::string out = path("out.wav");
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"--bogus"}, "unknown option --bogus"},
        {{"-x"}, "unknown option -x"},
        {{"-o", "synth.no-such-key=1"}, "unknown setting 'synth.no-such-key'"},
        {{"-o", "synth.gain"}, "-o needs NAME=VALUE, not 'synth.gain'"},
        {{"-o", "synth.gain=loud"}, "bad value 'loud' for synth.gain (expected a number)"},
        {{"-o", "synth.gain=20"}, "value 20 out of range for synth.gain (0 to 10)"},
        {{"-o", "synth.polyphony=2.5"}, "bad value '2.5' for synth.polyphony (expected a whole number)"},
        {{"-o", "synth.reverb.active=maybe"}, "bad value 'maybe' for synth.reverb.active (expected on or off)"},
        {{"-o", "synth.midi-bank-select=foo"}, "bad value 'foo' for synth.midi-bank-select (one of: gm, gs, mma, xg)"},
        {{"-r", "100"}, "value 100 out of range for synth.sample-rate"},
        {{"-p", "0"}, "value 0 out of range for synth.polyphony"},
        {{"-g", "-1"}, "value -1 out of range for synth.gain"},
        {{"-R", "sometimes"}, "bad value 'sometimes' for synth.reverb.active"},
        {{"-c", "x"}, "bad value 'x' for synth.cpu-cores"},
        {{"-I", "cubical"}, "bad interpolation 'cubical'"},
        {{"-l", "0"}, "bad loop count '0'"},
        {{"-l", "-1"}, "bad loop count '-1' (a whole number from 1; endless looping cannot be rendered to a file)"},
        {{"--quality", "2"}, "bad quality '2'"},
        {{"-T", "mp3"}, "unknown file type 'mp3'"},
        {{"-e", "s8"}, "unknown sample format 's8'"},
        {{"-e", "float", "-T", "flac"}, "FLAC holds 16-bit or 24-bit samples, not float"},
        {{"-e", "s24", "-T", "raw"}, "raw output is 16-bit only"},
        {{"-e", "s16", "-T", "ogg"}, "Ogg Vorbis is compressed and has no sample format to choose"},
        {{"--quality", "0.5"}, "--quality applies to Ogg Vorbis output only"},
        {{"-o", "player.timing-source=system"}, "rendering to a file needs player.timing-source=sample"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-F", out, gm_bank, song});
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        run_result r = run(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("mirelsynth: error: " + c.message), std::string::npos) << r.err;
        expect_no_output(out, {song});
    }

    // Missing pieces of a render.
    struct {
        std::vector<std::string> args;
        std::string message;
    } incomplete[] = {
        {{"-i", gm_bank}, "mirelsynth: error: nothing to play: no MIDI files given\nUsage: mirelsynth"},
        {{"-F", out, gm_bank}, "no MIDI files to render"},
        {{"-F", path("out.mp3"), gm_bank, song}, "cannot tell the file type of '" + path("out.mp3") + "'"},
        {{song, "-F"}, "mirelsynth: error: option -F needs a value"},
        {{song, "--fast-render"}, "mirelsynth: error: option --fast-render needs a value"},
        {{"--no-shell"}, "mirelsynth: error: nothing to play: no MIDI files given\nUsage: mirelsynth"},
    };
    for (const auto &c : incomplete) {
        SCOPED_TRACE(c.message);
        run_result r = run(c.args, nullptr, {"MIREL_AUDIO_BACKEND=null"});
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        expect_no_output(out, {song});
    }
}

TEST_F(MirelsynthProgramTest, HelpVersionAndSettings)
{
    run_result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("Usage: mirelsynth", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("--fast-render"), std::string::npos);
    EXPECT_NE(r.out.find("-a, --audio-driver=NAME    oboe or opensles (default oboe)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("-z, --period-size=N        frames per audio period, 64 to 8192"), std::string::npos);
    EXPECT_NE(r.out.find("master gain, 0 to 10 (default 0.2)"), std::string::npos) << r.out;

    r = run({"-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("mirelsynth 2.5.3\n", 0), 0u) << r.out;

    // Settings on the command line show up in the listing, in the order given.
    r = run({"-g", "0.7", "-o", "synth.polyphony=64", "-R", "off", "--list-settings"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("synth.gain = 0.7  (number, 0 to 10)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("synth.polyphony = 64  (integer, 1 to 65535)\n"), std::string::npos);
    EXPECT_NE(r.out.find("synth.reverb.active = off  (on/off)\n"), std::string::npos);
    EXPECT_NE(r.out.find("audio.file.type = \"raw\"  (one of: raw)\n"), std::string::npos);
}

TEST_F(MirelsynthProgramTest, InterruptRemovesThePartialFile)
{
    // Far longer than the time it takes to interrupt the render.
    std::string song = long_song();
    std::string out = path("long.wav");

    std::atomic<pid_t> pid{-1};
    run_result r;
    std::thread runner([&] { r = run({"-q", "-F", out, gm_bank, song}, &pid); });
    // The temporary file appears once rendering is about to begin; interrupt then.
    bool seen = false;
    for (int i = 0; i < 60000 && !seen; i++) {
        if (pid.load() > 0)
            for (const std::string &name : dir_entries(dir))
                if (name.rfind(".long.wav.", 0) == 0)
                    seen = true;
        if (!seen)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (pid.load() > 0)
        ::kill(pid.load(), SIGINT);
    runner.join();
    ASSERT_TRUE(seen);
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_NE(r.err.find("mirelsynth: error: interrupted"), std::string::npos) << r.err;
    expect_no_output(out, {song});
}

// ---- Playing in real time ----
//
// The library's audio output plays into no device when MIREL_AUDIO_BACKEND is "null" (or, without
// it, when the ALSA device MIREL_AUDIO_DEVICE does not open), calling back at real-time pace.

const char *const null_output = "MIREL_AUDIO_BACKEND=null";

double seconds_between(steady::time_point a, steady::time_point b)
{
    return std::chrono::duration<double>(b - a).count();
}

// A song of two seconds plays for as long as it lasts plus the player's tail (two seconds after
// the last voice fell silent), then the program ends by itself.
TEST_F(MirelsynthProgramTest, PlaysASongToItsEnd)
{
    std::string song = short_song();
    const double song_seconds = 1.0; // the last note-off of short_song()
    // No backend named and a device that does not exist: the output falls back to silence and
    // the user is told. The time counts from the "Playing" line, printed as the music starts.
    std::atomic<bool> ended{false};
    run_result r;
    std::thread runner([&] {
        r = run({"-z", "256", gm_bank, song}, nullptr,
                {"MIREL_AUDIO_BACKEND", "MIREL_AUDIO_DEVICE=nonexistent_device_xyz"}, 30.0);
        ended = true;
    });
    bool playing = false;
    steady::time_point started{};
    for (int i = 0; i < 3000 && !playing && !ended; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        playing = slurp(path("stdout.txt")).rfind("Playing", 0) == 0;
        started = steady::now();
    }
    runner.join();
    ASSERT_TRUE(playing);
    double took = seconds_between(started, r.ended);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Playing '" + song + "' with TimGM6mb.sf2 (oboe audio driver, 44100 Hz)\n");
    EXPECT_EQ(r.err.rfind("mirelsynth: warning: Audio output: no sound device", 0), 0u) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    // In real time, not faster (rendering this song to a file takes a fraction of a second)...
    EXPECT_GE(took, song_seconds - 0.05);
    // ...and over soon after the song's end, once the notes have faded (at most 0.75 s, then a
    // short fade), rather than after the player's two seconds of silence; with room for a loaded
    // machine.
    EXPECT_LT(took, song_seconds + 1.9);
}

TEST_F(MirelsynthProgramTest, QuietPlayingPrintsNothing)
{
    mirel_test::SmfBuilder smf(0, 96);
    smf.add_track().note_on(0, 0, 72, 100).note_off(24, 0, 72, 0).end_of_track();
    std::string blip = path("blip.mid");
    ASSERT_TRUE(smf.write_file(blip));
    run_result r = run({"-q", "--sample-format=float", gm_bank, blip}, nullptr,
                       {"MIREL_AUDIO_BACKEND", "MIREL_AUDIO_DEVICE=nonexistent_device_xyz"}, 30.0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// An interruption stops the music within half a second (the song would go on for minutes), with
// status 130.
TEST_F(MirelsynthProgramTest, InterruptStopsPlaying)
{
    std::string song = long_song();
    const int signals[] = {SIGINT, SIGTERM};
    for (int sig : signals) {
        SCOPED_TRACE(sig == SIGINT ? "SIGINT" : "SIGTERM");
        std::atomic<pid_t> pid{-1};
        std::atomic<bool> ended{false};
        run_result r;
        std::thread runner([&] {
            r = run({gm_bank, song}, &pid, {null_output}, 30.0);
            ended = true;
        });
        // Once the program says it plays, let it play for a while.
        bool playing = false;
        for (int i = 0; i < 2000 && !playing && !ended; i++) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            playing = slurp(path("stdout.txt")).rfind("Playing", 0) == 0;
        }
        if (playing)
            std::this_thread::sleep_for(std::chrono::milliseconds(700));
        auto signalled = steady::now();
        if (pid.load() > 0 && !ended)
            ::kill(pid.load(), sig);
        runner.join();
        EXPECT_TRUE(playing);
        EXPECT_EQ(r.status, 130) << r.err;
        EXPECT_EQ(r.err, "mirelsynth: error: interrupted\n");
        // Well within a second on an idle machine; the room is for a loaded one. A program that
        // ignored the signal would play on for minutes.
        EXPECT_LT(seconds_between(signalled, r.ended), 3.0);
    }
}

// No audio output: one error line that passes on the library's reason, status 1.
TEST_F(MirelsynthProgramTest, NoAudioOutputIsOneError)
{
    std::string song = short_song();
    const char *const drivers[] = {"oboe", "opensles"};
    for (const char *driver : drivers) {
        SCOPED_TRACE(driver);
        run_result r = run({"-a", driver, gm_bank, song}, nullptr,
                           {"MIREL_AUDIO_BACKEND=alsa", "MIREL_AUDIO_DEVICE=nonexistent_device_xyz"}, 30.0);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err.rfind("mirelsynth: error: cannot open the audio output: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("'nonexistent_device_xyz'"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(MirelsynthProgramTest, PlayingCommandLineErrors)
{
    std::string song = short_song();
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"-a", "pulse"}, "unknown audio driver 'pulse' (one of: oboe, opensles)"},
        {{"--audio-driver=Oboe"}, "unknown audio driver 'Oboe' (one of: oboe, opensles)"},
        {{"-z", "32"}, "value 32 out of range for audio.period-size (64 to 8192)"},
        {{"--period-size", "16384"}, "value 16384 out of range for audio.period-size (64 to 8192)"},
        {{"-z", "many"}, "bad value 'many' for audio.period-size (expected a whole number)"},
        {{"-e", "s24"}, "sample format 's24' cannot be played (s16 or float)"},
        {{"-e", "u8"}, "sample format 'u8' cannot be played (s16 or float)"},
        {{"-T", "wav"}, "--file-type applies to rendering with -F only"},
        {{"--quality", "0.5"}, "--quality applies to rendering with -F only"},
        {{"-l", "0"}, "bad loop count '0' (a whole number from 1, or -1 to play endlessly)"},
        {{"-l", "-2"}, "bad loop count '-2'"},
        {{"-a", "oboe", "-F", path("out.wav")}, "--audio-driver applies to playing only"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {gm_bank, song});
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        run_result r = run(args, nullptr, {null_output}, 30.0);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.err.rfind("mirelsynth: error: " + c.message, 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
        expect_no_output(path("out.wav"), {song});
    }
}

// ---- The shell ----

void write_text(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Without MIDI files the program reads commands from its input, also from a pipe or a file,
// and ends at the end of that input. Answers go to standard output, without a prompt.
TEST_F(MirelsynthProgramTest, ShellRunsTheCommandsOfItsInputUntilItsEnd)
{
    input = path("commands.txt");
    write_text(input, "noteon 0 60 100\n"
                      "get synth.gain\n"
                      "set synth.gain 0.5\n"
                      "get synth.gain\n"
                      "set synth.sample-rate 22050\n"
                      "fonts\n"
                      "noteon 0 sixty 100\n"
                      "bogus\n"
                      "echo 'last line without a line feed'");
    run_result r = run({gm_bank}, nullptr, {null_output}, 30.0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0.200\n"
                     "0.500\n"
                     "Warning: 'synth.sample-rate' is not a realtime setting, changes won't take effect.\n"
                     "ID  Name\n"
                     " 1  " + std::string(gm_bank) + "\n"
                     "noteon: invalid argument\n"
                     "unknown command: bogus (try help)\n"
                     "last line without a line feed\n");
    EXPECT_EQ(r.err, "");

    // quit ends it early; an empty input ends it at once.
    write_text(input, "echo one\nquit\necho two\n");
    r = run({gm_bank}, nullptr, {null_output}, 30.0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "one\ncheers!\n");
    input = "/dev/null";
    r = run({"-q", gm_bank}, nullptr, {null_output}, 30.0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The user's configuration file, then the system's, then -f's file run before anything plays,
// in every mode. A render shows it: "gain 0" makes silence, a later "gain 1" undoes it.
TEST_F(MirelsynthProgramTest, CommandFilesRunFirst)
{
    std::string song = short_song();
    std::string home = path("home");
    ASSERT_EQ(::mkdir(home.c_str(), 0700), 0);
    std::string config = home + "/.mirelsynth";
    std::string mute = path("mute.txt"), unmute = path("unmute.txt");
    write_text(mute, "# silence\ngain 0\n");
    write_text(unmute, "gain 1\n");
    auto level = [&](const std::vector<std::string> &extra, const std::string &env) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-e", "float", "-F", path("out.wav"), gm_bank, song});
        run_result r = run(args, nullptr, {env});
        EXPECT_EQ(r.status, 0) << r.err;
        audio a;
        EXPECT_TRUE(read_audio(path("out.wav"), a));
        std::remove(path("out.wav").c_str());
        return peak(a.samples);
    };
    EXPECT_GT(level({}, "HOME=" + home), 0.01) << "no configuration file";
    // (Silence but for the ramp of the gain within the first block.)
    EXPECT_LT(level({"-f", mute}, "HOME=" + home), 1e-6);
    write_text(config, "gain 0\n");
    EXPECT_LT(level({}, "HOME=" + home), 1e-6) << "the user's configuration file";
    EXPECT_GT(level({"-f", unmute}, "HOME=" + home), 0.01) << "-f's file runs after it";
    EXPECT_GT(level({}, "HOME"), 0.01) << "no HOME, no user configuration";
    std::remove(config.c_str());

    // A command file that cannot be read is an error before anything plays or is written.
    const std::vector<std::string> missing_cases[] = {
        {"-f", path("missing.txt"), "-F", path("out.wav"), gm_bank, song},
        {"-i", "-f", path("missing.txt"), gm_bank, song},
        {"-f", home, gm_bank},
    };
    for (const auto &args : missing_cases) {
        SCOPED_TRACE(args[1]);
        run_result r = run(args, nullptr, {null_output}, 30.0);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("mirelsynth: error: cannot read the command file '"), std::string::npos) << r.err;
        EXPECT_FALSE(exists(path("out.wav")));
    }
    ::rmdir(home.c_str());

    // With -i and no MIDI files, the commands of -f play and the program ends once they died away.
    write_text(mute, "noteon 0 60 100\nsleep 300\nnoteoff 0 60\necho played\n");
    run_result r = run({"-i", "-f", mute, gm_bank}, nullptr, {null_output}, 60.0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "played\n");
}

// The program's shell as a user meets it: on a terminal, with a prompt, typing commands while
// the sound plays.
class ProgramOnATerminal
{
  public:
    explicit ProgramOnATerminal(const std::vector<std::string> &args)
    {
        std::vector<std::string> argv_strings = program_command(args);
        std::vector<char *> argv = c_strings(argv_strings);
        std::vector<std::string> env_strings = child_environment({"MIREL_AUDIO_BACKEND=null", "TERM=dumb"});
        std::vector<char *> envp = c_strings(env_strings);
        pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
        if (pid_ == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        EXPECT_GT(pid_, 0) << std::strerror(errno);
    }

    ~ProgramOnATerminal()
    {
        if (pid_ > 0 && status_ < 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    // Reads until @p text has appeared after what earlier calls consumed; false after
    // @p seconds without it. Everything read stays in transcript().
    bool expect(const std::string &text, double seconds = 20.0)
    {
        auto limit = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        for (;;) {
            size_t at = transcript_.find(text, consumed_);
            if (at != std::string::npos) {
                consumed_ = at + text.size();
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - steady::now()).count();
            if (left <= 0)
                return false;
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buf[1024];
            ssize_t n = ::read(master_, buf, sizeof buf);
            if (n <= 0)
                return false; // the program closed the terminal
            transcript_.append(buf, static_cast<size_t>(n));
        }
    }

    void type(const std::string &line) { ASSERT_EQ(::write(master_, line.data(), line.size()), (ssize_t)line.size()); }

    // The exit status (or 128 + signal); -1 when the program is still running after @p seconds.
    int wait_for_end(double seconds = 20.0)
    {
        auto limit = steady::now() + std::chrono::duration_cast<steady::duration>(std::chrono::duration<double>(seconds));
        int wstatus = 0;
        while (steady::now() < limit) {
            // Keep the terminal drained, so that the program never waits to write.
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 10) > 0) {
                char buf[1024];
                ssize_t n = ::read(master_, buf, sizeof buf);
                if (n > 0)
                    transcript_.append(buf, static_cast<size_t>(n));
            }
            if (::waitpid(pid_, &wstatus, WNOHANG) == pid_) {
                status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
                return status_;
            }
        }
        return -1;
    }

    pid_t pid() const { return pid_; }
    const std::string &transcript() const { return transcript_; }

  private:
    pid_t pid_ = -1;
    int master_ = -1;
    int status_ = -1;
    std::string transcript_;
    size_t consumed_ = 0;
};

TEST_F(MirelsynthProgramTest, ShellOnATerminal)
{
    // A SoundFont of our own to load at the prompt: one looping sine preset, so that the note
    // still sounds when the voice count is asked for, however slowly the commands come.
    mirel_test::Sf2Builder sf2;
    const int sine = mirel_test::add_looping_sine(sf2);
    sf2.add_preset({"looping sine", 0, 0, {{{mirel_test::sf2_gen(MIREL_GEN_INSTRUMENT, sine)}, {}}}});
    mirel_test::TempFile small(sf2.build());
    std::string song = long_song();
    {
        SCOPED_TRACE("a session");
        ProgramOnATerminal program({gm_bank});
        ASSERT_TRUE(program.expect("Type 'help' for the commands, 'quit' to leave.")) << program.transcript();
        ASSERT_TRUE(program.expect("> ")) << program.transcript();
        program.type("load " + small.path() + "\r");
        EXPECT_TRUE(program.expect("loaded SoundFont has ID 2")) << program.transcript();
        program.type("noteon 0 60 100\r");
        program.type("voice_count\r");
        EXPECT_TRUE(program.expect("voice_count: ")) << program.transcript();
        EXPECT_TRUE(program.expect("\n")) << program.transcript();
        program.type("set synth.gain 0.5\r");
        program.type("get synth.gain\r");
        EXPECT_TRUE(program.expect("0.500")) << program.transcript();
        program.type("fonts\r");
        EXPECT_TRUE(program.expect(" 2  " + small.path())) << program.transcript();
        program.type("quit\r");
        EXPECT_TRUE(program.expect("cheers!")) << program.transcript();
        EXPECT_EQ(program.wait_for_end(), 0) << program.transcript();
        // The note sounded: the voice count right after it was not 0.
        size_t at = program.transcript().find("voice_count: ");
        ASSERT_NE(at, std::string::npos);
        EXPECT_NE(program.transcript()[at + 13], '0') << program.transcript();
        EXPECT_EQ(program.transcript().find("error"), std::string::npos) << program.transcript();
    }
    {
        SCOPED_TRACE("MIDI files play while the shell runs; the end of the input ends it");
        ProgramOnATerminal program({gm_bank, song});
        ASSERT_TRUE(program.expect("Playing '" + song + "' with TimGM6mb.sf2")) << program.transcript();
        ASSERT_TRUE(program.expect("> ")) << program.transcript();
        program.type("player_stop\r");
        program.type("echo stopped\r");
        EXPECT_TRUE(program.expect("stopped")) << program.transcript();
        program.type("\x04"); // Ctrl-D: the end of the terminal's input
        EXPECT_EQ(program.wait_for_end(), 0) << program.transcript();
    }
    {
        SCOPED_TRACE("Ctrl-C ends the program at once, also while the shell waits for a line");
        ProgramOnATerminal program({gm_bank, song});
        ASSERT_TRUE(program.expect("> ")) << program.transcript();
        program.type("\x03");
        EXPECT_EQ(program.wait_for_end(5.0), 130) << program.transcript();
        EXPECT_NE(program.transcript().find("mirelsynth: error: interrupted"), std::string::npos)
            << program.transcript();
    }
    {
        SCOPED_TRACE("Ctrl-C while a command runs");
        ProgramOnATerminal program({gm_bank});
        ASSERT_TRUE(program.expect("> ")) << program.transcript();
        program.type("sleep 600000\r");
        ASSERT_TRUE(program.expect("sleep 600000")) << program.transcript();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        program.type("\x03");
        EXPECT_EQ(program.wait_for_end(5.0), 130) << program.transcript();
    }
}

} // namespace

#endif // MIRELSYNTH_PROGRAM
