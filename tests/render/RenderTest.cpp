// tonebench-render end to end: sessions written as the program writes them, rendered by
// the real executable, and the WAV files read back with libsndfile.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sndfile.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/files/Property.h"
#include "platform/units/lv2/Lv2Codes.h"
#include "session/Session.h"
#include "support/Programs.h"

namespace tb::test {
namespace {

namespace fs = std::filesystem;

Outcome render(const std::vector<std::string>& arguments, const fs::path& logs) {
    std::vector<std::string> argv{TONEBENCH_RENDER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return runProgram(argv, logs);
}

struct Wav {
    int rate = 0, channels = 0, format = 0;
    std::vector<float> left, right;
};

Wav readWav(const fs::path& file) {
    // libsndfile expects a zeroed SF_INFO when opening a file for reading.
    SF_INFO info{};
    SNDFILE* f = sf_open(file.c_str(), SFM_READ, &info);
    Wav wav;
    // An unreadable file gives an empty Wav with rate 0, so the callers' checks on rate, size or
    // notes fail instead of the reader.
    if (!f) return wav;
    wav.rate = info.samplerate;
    wav.channels = info.channels;
    wav.format = info.format;
    std::vector<float> frames(size_t(info.frames) * size_t(info.channels));
    sf_readf_float(f, frames.data(), info.frames);
    sf_close(f);
    // The samples are interleaved, left then right. The step of two assumes a stereo file; another
    // channel count would mix up the two lists.
    for (size_t i = 0; i + 1 < frames.size(); i += 2) {
        wav.left.push_back(frames[i]);
        wav.right.push_back(frames[i + 1]);
    }
    return wav;
}

// The built-in synth as a plain, short tone: a triangle through an open filter whose
// notes end within milliseconds of their note-off.
Insert synth() {
    platform::PropertyDict values{{"Shape", 2.0},        {"Detune", 0.0}, {"Cutoff", 20000.0},
                                  {"Filter Envelope", 0.0}, {"Release", 1.0}, {"Attack", 1.0}};
    // The values sit one level down, under "parameters", and are encoded as a binary property
    // list, the form in which an Insert carries its state.
    platform::PropertyDict state{{"parameters", values}};
    return {Plugin{platform::kind::instrument, platform::fourcc("syn1"), platform::fourcc("Tnbc"),
                   "Tonebench", "Synth"},
            platform::toBinaryPropertyList(state), false};
}

Session sequencing(double tempo) {
    Session s;
    // Each of the four tracks owns four consecutive units, track t starting at 4 * t, and the
    // master's units follow from 16. The synth in unit 4 is therefore on track 1, the track whose
    // level turns the sequence on.
    s.units.resize(19);
    s.units[4] = synth();
    s.levels.assign(5, Level{});
    s.levels[1].sequence = true;
    s.tempo = tempo;
    s.output = "speakers";
    s.sources.resize(4);
    return s;
}

class RenderTest : public ::testing::Test {
protected:
    // The sessions and renders in one folder, what the programs print in another.
    void SetUp() override {
        for (fs::path* made : {&folder, &logs}) {
            std::string name = (fs::temp_directory_path() / "tonebench-render-XXXXXX").string();
            // mkdtemp replaces the X's inside the string's own buffer. The member is set only
            // after success, so a failed SetUp leaves its path empty and TearDown, which still
            // runs, skips it.
            ASSERT_TRUE(::mkdtemp(name.data())) << std::strerror(errno);
            *made = name;
        }
    }
    void TearDown() override {
        for (const fs::path& made : {folder, logs})
            if (!made.empty()) fs::remove_all(made);
    }
    // The names in the folder, sorted: what a render left besides its output.
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename());
        // A directory iterator gives names in no fixed order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path save(const Session& session, const std::string& name = "session.json") {
        // Saving again under the same name replaces the earlier session, so a test that loops over
        // tempos still finds a single session.json in the folder.
        writeSession(session, folder / name);
        return folder / name;
    }
    fs::path folder, logs;
};

// Where each note begins: the first sample above -80 dB after a silent stretch.
std::vector<size_t> onsets(const std::vector<float>& x) {
    std::vector<size_t> found;
    size_t quiet = 1000;  // silence before the start counts
    for (size_t i = 0; i < x.size(); ++i) {
        if (std::fabs(x[i]) > 1e-4f) {
            // A tone passes near zero twice in each period, so a few quiet samples do not end a
            // note. Only 200 in a row, about 4 ms at 48000 Hz, make the next loud sample a new
            // onset.
            if (quiet >= 200) found.push_back(i);
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return found;
}

// Measures pitch from upward zero crossings between from and to, for audio at 48000 Hz. N
// crossings enclose N - 1 periods: 101 crossings spread over 18347 samples give 100 * 48000 /
// 18347, about 261.6 Hz. Fewer than two crossings give 0 and avoid a division by zero.
double frequency(const std::vector<float>& x, size_t from, size_t to) {
    int crossings = 0;
    size_t first = 0, last = 0;
    for (size_t i = from + 1; i < to; ++i)
        if (x[i - 1] < 0 && x[i] >= 0) {
            if (!crossings) first = i;
            last = i;
            ++crossings;
        }
    return crossings > 1 ? (crossings - 1) * 48000.0 / double(last - first) : 0;
}

TEST_F(RenderTest, TheSequencePlaysItsFourNotesOnTheBeatGrid) {
    for (double tempo : {120.0, 90.0}) {
        const fs::path out = folder / "out.wav";
        const Outcome run = render({save(sequencing(tempo)).string(), "-o", out.string()}, logs);
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(listing(), (std::vector<std::string>{"out.wav", "session.json"})) << "nothing left beside it";
        const Wav wav = readWav(out);
        EXPECT_EQ(wav.rate, 48000);
        EXPECT_EQ(wav.channels, 2);
        EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
        // Frames per beat: 24000 at tempo 120 and 32000 at 90, so sixteen beats are 384000 and
        // 512000 frames.
        const double beat = 48000 * 60 / tempo;
        ASSERT_EQ(wav.left.size(), size_t(std::llround(16 * beat))) << "four bars by default";
        const std::vector<size_t> notes = onsets(wav.left);
        // One note falls on each beat, and the four pitches repeat in every bar. This must be an
        // ASSERT, as the loop below relies on the onsets being the notes.
        ASSERT_EQ(notes.size(), 16u) << "tempo " << tempo;
        const double pitches[] = {261.63, 329.63, 392.00, 523.25};  // 60, 64, 67, 72
        for (size_t k = 0; k < notes.size(); ++k) {
            EXPECT_NEAR(double(notes[k]), k * beat, 2.0) << "note " << k << " at tempo " << tempo;
            // The window keeps 10 ms away from the note's start and from the half beat. At tempo
            // 120 it runs from 480 to 11520 samples after the onset, about 60 periods of the
            // lowest note.
            const size_t from = notes[k] + 480, to = notes[k] + size_t(beat / 2) - 480;
            EXPECT_NEAR(frequency(wav.left, from, to), pitches[k % 4], 3.0) << "note " << k;
        }
        EXPECT_EQ(wav.left, wav.right);
    }
}

TEST_F(RenderTest, RendersAreBitIdenticalRunAfterRunAndAcrossBlockSizes) {
    const fs::path session = save(sequencing(120));
    std::vector<std::string> files;
    // A beat is 24000 frames: 375 blocks of 64 and 24 blocks of 1000, but 93.75 blocks of 256.
    // Notes thus begin both on block edges and inside blocks, and neither may change the result.
    for (const char* block : {"256", "256", "64", "1000"}) {
        const fs::path out = folder / (std::string("out-") + std::to_string(files.size()) + ".wav");
        const Outcome run = render({session.string(), "-o", out.string(), "--block", block, "--bars", "2"}, logs);
        ASSERT_EQ(run.status, 0) << run.err;
        files.push_back(slurp(out));
    }
    // Whole files are compared, header included, so even a difference in the last bit of one
    // sample fails.
    EXPECT_EQ(files[0], files[1]) << "two runs";
    EXPECT_EQ(files[0], files[2]) << "blocks of 64";
    EXPECT_EQ(files[0], files[3]) << "blocks of 1000";
}

// Four busy tracks: each track's chain renders on one thread, so the file is the same
// however many threads share the tracks.
TEST_F(RenderTest, TracksOnSeveralThreadsRenderTheSameFile) {
    // The array reference accepts only a literal of four characters plus its terminator, which is
    // the length of a code. These inserts carry no saved state.
    auto builtin = [](platform::FourCC type, const char (&code)[5], const char* name) {
        return Insert{Plugin{type, platform::fourcc(code), platform::fourcc("Tnbc"), "Tonebench", name},
                      std::nullopt, false};
    };
    Session busy = sequencing(132);
    for (int track = 0; track < 4; ++track) {
        busy.units[size_t(4 * track)] = track == 1 ? synth() : builtin(platform::kind::instrument, "syn1", "Synth");
        busy.units[size_t(4 * track + 1)] = builtin(platform::kind::effect, "dly1", "Delay");
        // The reverb lands in units 2, 7, 10 and 15, so tracks 1 and 3 have an empty unit in the
        // middle of their chain.
        busy.units[size_t(4 * track + 2 + track % 2)] = builtin(platform::kind::effect, "rvb1", "Reverb");
        // The first two values run 0, -3, -6, -9 and -0.375, -0.125, 0.125, 0.375, so that no two
        // tracks are mixed alike and the two channels differ.
        busy.levels[size_t(track)] = Level{-3.0 * track, 0.25 * (track - 1.5), false, true};
    }
    busy.units[16] = builtin(platform::kind::effect, "cmp1", "Compressor");
    busy.units[17] = builtin(platform::kind::effect, "dly1", "Delay");  // the tempo, on the master
    const fs::path session = save(busy);
    std::vector<std::string> files;
    // From one thread for everything to one more than there are tracks; 5 is also the highest
    // count the option accepts.
    for (const char* threads : {"1", "2", "3", "4", "5"}) {
        const fs::path out = folder / (std::string("out-") + threads + ".wav");
        const Outcome run = render({session.string(), "-o", out.string(), "--threads", threads, "--block", "100"}, logs);
        ASSERT_EQ(run.status, 0) << run.err;
        files.push_back(slurp(out));
    }
    // Silent files would be identical too, so the first render must be audible and truly stereo
    // before the comparison means anything.
    const Wav wav = readWav(folder / "out-1.wav");
    EXPECT_GT(*std::max_element(wav.left.begin(), wav.left.end()), 0.05f);
    EXPECT_NE(wav.left, wav.right);
    for (size_t k = 1; k < files.size(); ++k) EXPECT_EQ(files[0], files[k]) << k + 1 << " threads";
}

TEST_F(RenderTest, LengthRateAndBlockFollowTheOptions) {
    const fs::path session = save(sequencing(90));
    // Frames are seconds times rate: 1.5 * 48000 is 72000. One bar at tempo 90 lasts 4 * 60 / 90
    // seconds, which is 117600 frames at 44100 Hz. The last case also tries the --name=value
    // spelling, and its 24000 frames are no multiple of the 4096 block, so the final block is a
    // partial one.
    struct Case {
        std::vector<std::string> options;
        int rate;
        size_t frames;
    } cases[] = {
        {{"--seconds", "1.5"}, 48000, 72000},
        {{"--bars", "1", "--rate", "44100"}, 44100, 117600},
        {{"--seconds=0.25", "--rate=96000", "--block=4096"}, 96000, 24000},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{session.string(), "-o", (folder / "out.wav").string()};
        args.insert(args.end(), c.options.begin(), c.options.end());
        const Outcome run = render(args, logs);
        ASSERT_EQ(run.status, 0) << run.err;
        const Wav wav = readWav(folder / "out.wav");
        EXPECT_EQ(wav.rate, c.rate);
        EXPECT_EQ(wav.left.size(), c.frames);
    }
}

TEST_F(RenderTest, AMissingPlugInIsNamedAndTheRestRenders) {
    Session s = sequencing(120);
    // The unknown plug-in goes on track 0, away from the synth on track 1, whose four notes in the
    // single bar must still be heard.
    s.units[0] = {Plugin{platform::kind::instrument, platform::fourcc("Gone"), platform::fourcc("Nobo"),
                         "Nobody", "Vanished Piano"},
                  std::nullopt, false};
    const Outcome run = render({save(s).string(), "-o", (folder / "out.wav").string(), "--bars", "1"}, logs);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("Vanished Piano"), std::string::npos) << run.err;
    EXPECT_EQ(onsets(readWav(folder / "out.wav").left).size(), 4u);
}

// A test plug-in of the pinned bundle that plays its free-wheeling port's value on the
// left: 1 throughout, for a render is offline.
TEST_F(RenderTest, LV2PlugInsAreToldTheyRenderOffline) {
    Session s = sequencing(120);
    // Removes the synth, so the test plug-in is all that sounds.
    s.units[4] = {};
    s.units[0] = {Plugin{platform::kind::instrument, platform::lv2::codeFor("urn:tonebench:test:freewheel"),
                         platform::lv2::codeFor("Tonebench Tests"), "Tonebench Tests", "Free Wheel"},
                  std::nullopt, false};
    const Outcome run = render({save(s).string(), "-o", (folder / "out.wav").string(), "--bars", "1"}, logs);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const Wav wav = readWav(folder / "out.wav");
    ASSERT_EQ(wav.left.size(), 96000u);
    // The last sample serves as the reference and all 96000 must equal it exactly, so a port set
    // only after the first block would be noticed. The check against 0.5 rules out a file that is
    // constant because it is silent.
    const float unity = wav.left.back();  // the track's own level and pan at unity fader
    EXPECT_GT(unity, 0.5f);
    EXPECT_EQ(std::count(wav.left.begin(), wav.left.end(), unity), ptrdiff_t(wav.left.size()));
}

TEST_F(RenderTest, FailuresSayWhatWentWrongWithTheirExitStatus) {
    Session badTempo = sequencing(120);
    // writeSession stores this tempo without complaint; the refusal is expected from the renderer
    // when it reads the file.
    badTempo.tempo = 400;
    const std::string session = save(sequencing(120)).string(), out = (folder / "out.wav").string();
    const std::string invalid = save(badTempo, "invalid.json").string();
    std::ofstream(folder / "garbage.json") << "{ not json";
    // Status 2 stands for a command line that cannot be used, status 1 for a session or output
    // file that fails. The values 4097 and 6 lie just past the limits their messages name.
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{}, 2, "Usage: tonebench-render"},
        {{session}, 2, "no output file given"},
        {{session, "-o", out, "--seconds", "2", "--bars", "1"}, 2, "not both"},
        {{session, "-o", out, "--block", "4097"}, 2, "--block needs 1 to 4096 frames"},
        {{session, "-o", out, "--rate", "fast"}, 2, "--rate needs a number"},
        {{session, "-o", out, "--loud"}, 2, "unknown option --loud"},
        {{session, "-o", out, "--threads", "6"}, 2, "--threads needs 1 to 5 threads"},
        {{(folder / "absent.json").string(), "-o", out}, 1, "absent.json"},
        {{invalid, "-o", out}, 1, "Invalid or incompatible Tonebench session"},
        {{(folder / "garbage.json").string(), "-o", out}, 1, "tonebench-render: "},
        {{session, "-o", (folder / "no" / "such" / "folder.wav").string()}, 1, "folder.wav"},
    };
    for (const auto& c : cases) {
        const Outcome run = render(c.args, logs);
        EXPECT_EQ(run.status, c.status) << c.says;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"garbage.json", "invalid.json", "session.json"}))
        << "no failed render leaves a file behind";

    // The file is written while the render goes on: a write the disk refuses part-way
    // (here a file size limit of 64 KiB) still fails the render with the file's name, and
    // an earlier file of that name stays as it was, with nothing left beside it.
    std::ofstream(out) << "an earlier render";
    // The paths reach the shell as its arguments, never as part of its script.
    const Outcome full = runProgram({"/bin/sh", "-c", "ulimit -f 64; exec \"$0\" \"$@\"", TONEBENCH_RENDER,
                                     session, "-o", out, "--bars", "8"},
                                    logs);
    // Eight bars are 768000 frames of 8 bytes, about 6 MB, so the limit is hit early in the
    // render. Exceeding it also raises SIGXFSZ, which by default kills the process; an exit status
    // of 1 with a message needs the program to survive that signal and see the failed write.
    EXPECT_EQ(full.status, 1) << full.err;
    EXPECT_NE(full.err.find("Cannot write “out.wav”: File too large"), std::string::npos) << full.err;
    EXPECT_EQ(slurp(out), "an earlier render");
    EXPECT_EQ(listing(), (std::vector<std::string>{"garbage.json", "invalid.json", "out.wav", "session.json"}));

    // Help that was asked for goes to standard output with status 0, while the same usage text
    // after an empty command line goes to standard error with status 2.
    const Outcome help = render({"--help"}, logs);
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: tonebench-render", 0), 0u);
    const Outcome version = render({"--version"}, logs);
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.rfind("tonebench-render ", 0), 0u);
}

}  // namespace
}  // namespace tb::test
