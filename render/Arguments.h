#pragma once
// The command line of tonebench-render: what to render, into which file, how long,
// at which rate, in which blocks and on how many threads.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tb::render {

struct Options {
    std::string session;
    std::string output;
    std::optional<double> seconds;
    std::optional<int64_t> bars;  // four bars when neither is given
    double rate = 48000;
    uint32_t block = 256;
    std::optional<uint32_t> threads;  // one per processor, up to one per track, when not given
    bool help = false;
    bool version = false;
};

// A command line that cannot be run; `what` says why.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// `--help` and `--version` need nothing else. Throws UsageError.
Options parseArguments(const std::vector<std::string>& arguments);

// The text --help prints and a usage error follows with.
std::string usageText();

// Threads to render on: the option, or one per processor this process may run on, at
// most one per track and one for the master beside them.
uint32_t renderThreads(const Options& options);

// The render's length in frames: the seconds, or the bars of four beats at `tempo`.
int64_t lengthInFrames(const Options& options, double tempo);

}  // namespace tb::render
