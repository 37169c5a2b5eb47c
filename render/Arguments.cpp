/*
 * Turns the command line into checked Options, and those into a thread count and a length in
 * frames. Each value is parsed and range-checked as its option is met, while rules that span
 * several arguments wait until the whole line is read. What cannot be accepted leaves
 * parseArguments as a UsageError.
 */
#include "render/Arguments.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <sched.h>

namespace tb::render {

namespace {

// The usage text and the error messages spell these limits out as literals, so a change here has
// to be made there too.
constexpr double lowestRate = 8000, highestRate = 768000;
constexpr uint32_t largestBlock = 4096;
constexpr int64_t defaultBars = 4;
constexpr double longestSeconds = 86400;  // a day is plenty, and keeps frame counts exact
// The four tracks side by side, and the master beside the next block's tracks.
constexpr int64_t mostThreads = 5;

double number(const std::string& option, const std::string& text) {
    // strtod sets errno on a range error but does not clear it on success, so a leftover ERANGE
    // would refuse a good number.
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(text.c_str(), &end);
    // `end` stops at the first character strtod cannot use: "48k" fails at the k. Empty text needs
    // its own test because `end` then points at the terminator, and "inf" and "nan" parse but are
    // not finite.
    if (text.empty() || *end != '\0' || errno == ERANGE || !std::isfinite(value))
        throw UsageError(option + " needs a number, not \"" + text + "\"");
    return value;
}

int64_t whole(const std::string& option, const std::string& text) {
    const double value = number(option, text);
    // The text goes through number() first, so "1e3" is taken as 1000 while "2.5" is refused.
    if (value != std::floor(value)) throw UsageError(option + " needs a whole number, not \"" + text + "\"");
    return int64_t(value);
}

}  // namespace

std::string usageText() {
    return "Usage: tonebench-render SESSION.json -o OUT.wav [--seconds S | --bars N] [--rate R] [--block N]\n"
           "Renders a Tonebench session to a 32-bit float stereo WAV file, without a sound card.\n"
           "\n"
           "  -o, --output OUT.wav  the file to write (replaced if it exists)\n"
           "  --seconds S           length in seconds\n"
           "  --bars N              length in bars of four beats at the session's tempo (default 4)\n"
           "  --rate R              sample rate in Hz, 8000 to 768000 (default 48000)\n"
           "  --block N             frames per block, 1 to 4096 (default 256)\n"
           "  --threads N           threads for the render, 1 to 5 (default: one per processor)\n"
           "  --help                show this text\n"
           "  --version             show the version\n"
           "\n"
           "Test sequences that are on in the session play from bar 1.\n"
           "Exit status: 0 rendered, 1 the render failed, 2 usage error.\n";
}

Options parseArguments(const std::vector<std::string>& arguments) {
    Options o;
    std::vector<std::string> positional;
    for (size_t i = 0; i < arguments.size(); ++i) {
        std::string option = arguments[i], value;
        bool inlineValue = false;
        // Only long options split, and at the first '=': "--output=a=b.wav" gives the value
        // "a=b.wav", while "-o=b.wav" stays whole and ends as an unknown option.
        if (option.rfind("--", 0) == 0) {
            if (const size_t equals = option.find('='); equals != std::string::npos) {
                value = option.substr(equals + 1);
                option = option.substr(0, equals);
                inlineValue = true;
            }
        }
        // Moves `i` past the value it takes, so a branch calls it exactly once. The next argument
        // is taken even when it starts with a dash: "--seconds -1" fails on its range, not as an
        // unknown option.
        auto take = [&]() -> std::string {
            if (inlineValue) return value;
            if (i + 1 >= arguments.size()) throw UsageError(option + " needs a value");
            return arguments[++i];
        };
        if (option == "--help" || option == "-h") o.help = true;
        else if (option == "--version") o.version = true;
        else if (option == "-o" || option == "--output") o.output = take();
        else if (option == "--seconds") {
            o.seconds = number(option, take());
            if (!(*o.seconds > 0 && *o.seconds <= longestSeconds))
                throw UsageError("--seconds needs a length above 0 and up to 86400");
        } else if (option == "--bars") {
            o.bars = whole(option, take());
            if (*o.bars < 1 || *o.bars > 100000) throw UsageError("--bars needs 1 to 100000 bars");
        } else if (option == "--rate") {
            o.rate = number(option, take());
            if (o.rate < lowestRate || o.rate > highestRate) throw UsageError("--rate needs 8000 to 768000 Hz");
        } else if (option == "--block") {
            const int64_t block = whole(option, take());
            if (block < 1 || block > int64_t(largestBlock)) throw UsageError("--block needs 1 to 4096 frames");
            o.block = uint32_t(block);
        } else if (option == "--threads") {
            const int64_t threads = whole(option, take());
            if (threads < 1 || threads > mostThreads) throw UsageError("--threads needs 1 to 5 threads");
            // A lone "-" is too short for this test and counts as a positional argument.
            o.threads = uint32_t(threads);
        } else if (option.size() > 1 && option[0] == '-') {
            throw UsageError("unknown option " + option);
        } else {
            positional.push_back(option);
        }
    }
    // Comes before the checks on the whole line, so --help works without a session or an output. A
    // bad option anywhere still throws first.
    if (o.help || o.version) return o;
    if (o.seconds && o.bars) throw UsageError("give --seconds or --bars, not both");
    if (positional.size() != 1) throw UsageError(positional.empty() ? "no session file given" : "more than one session file given");
    if (o.output.empty()) throw UsageError("no output file given (-o OUT.wav)");
    o.session = positional.front();
    return o;
}

uint32_t renderThreads(const Options& o) {
    if (o.threads) return *o.threads;
    cpu_set_t usable;
    // Counts the processors this process may be scheduled on, not those of the machine, and falls
    // back to one if the query fails. With 16 usable the clamp gives 5.
    const int processors = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    return uint32_t(std::clamp<int64_t>(processors, 1, mostThreads));
}

int64_t lengthInFrames(const Options& o, double tempo) {
    if (o.seconds) return std::llround(*o.seconds * o.rate);
    const double beats = 4.0 * double(o.bars.value_or(defaultBars));
    // `tempo` is a divisor and must be above zero. Four bars are 16 beats; at tempo 120 and 48000
    // Hz that is 8 seconds, or 384000 frames.
    return std::llround(beats * 60.0 / tempo * o.rate);
}

}  // namespace tb::render
