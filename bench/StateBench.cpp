// Reading plug-in states: the time and the memory (peak resident, above the process's
// own) of reading a large real-looking state, the largest shapes the bounds accept,
// and hostile shapes they refuse. Each read runs in a child process of its own, so
// that its peak is its own; medians of several runs.
#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Median.h"
#include "session/BinaryLists.h"
#include "session/Session.h"

namespace {

using namespace tb;
using test::BinaryList;
constexpr int runs = 5;

struct Figures {
    double seconds, mebibytes;
    bool accepted;
};

uint64_t residentBytes() {
    uint64_t size = 0, resident = 0;
    std::ifstream("/proc/self/statm") >> size >> resident;
    return resident * uint64_t(::sysconf(_SC_PAGESIZE));
}

// Runs `read` in a child; its time, its peak above what the parent held, and whether
// it accepted.
Figures once(const std::function<bool()>& read) {
    // Memory the parent freed would be reused by the child without being counted.
    ::malloc_trim(0);
    const uint64_t own = residentBytes();
    int pipe[2];
    if (::pipe(pipe) != 0) return {};
    const pid_t child = ::fork();
    if (child == 0) {
        const auto started = std::chrono::steady_clock::now();
        const bool accepted = read();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        const Figures out{seconds, 0, accepted};
        if (::write(pipe[1], &out, sizeof out) != sizeof out) ::_exit(1);
        ::_exit(0);
    }
    ::close(pipe[1]);
    Figures figures{};
    if (::read(pipe[0], &figures, sizeof figures) != sizeof figures) figures = {};
    ::close(pipe[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    const double peak = double(usage.ru_maxrss) * 1024 - double(own);
    figures.mebibytes = peak > 0 ? peak / (1 << 20) : 0;
    return figures;
}

void report(const char* name, const std::function<bool()>& read) {
    std::vector<double> seconds, mebibytes;
    bool accepted = false;
    for (int run = 0; run < runs; ++run) {
        const Figures f = once(read);
        seconds.push_back(f.seconds);
        mebibytes.push_back(f.mebibytes);
        accepted = f.accepted;
    }
    std::printf("%-62s %-8s %10.3f ms %8.1f MiB\n", name, accepted ? "read" : "refused",
                1e3 * bench::median(seconds), bench::median(mebibytes));
}

bool reads(const platform::Bytes& state) {
    std::string error;
    return platform::parsePropertyList(state, error).has_value();
}

platform::Bytes repeating(uint64_t count, uint64_t (*item)(BinaryList&)) {
    BinaryList list;
    const uint64_t one = item(list);
    return test::stateHolding(list, list.array(BinaryList::Refs(count, one)));
}

// A sampler's state as a plug-in would save it: its settings as text, its controls,
// and a recorded sample of 46 MiB, about the most a 64 MiB session holds.
platform::Bytes largeState() {
    platform::PropertyDict controls;
    for (int i = 0; i < 500; ++i) controls["control" + std::to_string(i)] = i * 0.5;
    platform::Bytes sample(46 << 20);
    for (size_t i = 0; i < sample.size(); ++i) sample[i] = uint8_t(i * 2654435761u >> 13);
    return platform::toBinaryPropertyList(platform::PropertyDict{
        {"lv2", std::string(1 << 20, 't')}, {"controls", controls}, {"sample", sample}});
}

// A sequencer's state of 100000 distinct entries.
platform::Bytes patternState() {
    platform::PropertyDict steps;
    for (int i = 0; i < 100000; ++i) steps["step " + std::to_string(i)] = platform::PropertyArray{i, i * 0.25, true};
    return platform::toBinaryPropertyList(platform::PropertyDict{{"steps", steps}});
}

// A session whose 19 states each reach half as many objects as one list may, in a
// few hundred bytes each: every one readable alone.
std::string sessionOfLargeStates() {
    Session s;
    s.units.resize(19);
    BinaryList list;
    const platform::Bytes state = test::stateHolding(list, test::doubling(list, list.boolean(), 18));
    for (Insert& unit : s.units) unit.state = state;
    s.levels.assign(5, Level{});
    s.output = "out";
    s.sources.resize(4);
    return encodeSession(s);
}

}  // namespace

int main() {
    const uint64_t objects = platform::maximumExtent.objects;
    const platform::Bytes large = largeState(), pattern = patternState();
    report("a sampler's state with a 46 MiB sample", [&] { return reads(large); });
    report("a sequencer's state of 100000 entries", [&] { return reads(pattern); });

    const platform::Bytes strings = repeating(objects - 3, [](BinaryList& l) { return l.string(std::string(63, 's')); });
    report("accepted: 2^20 objects reached, 63 MiB of one shared string", [&] { return reads(strings); });
    BinaryList deep;
    uint64_t chain = deep.array(BinaryList::Refs(objects - 600, deep.boolean()));
    for (int level = 0; level < platform::maximumNesting - 2; ++level) chain = deep.array({chain});
    const platform::Bytes deepThenWide = test::stateHolding(deep, chain);
    report("accepted: 510 arrays deep, then 2^20 references", [&] { return reads(deepThenWide); });

    BinaryList doubling;
    const platform::Bytes issue = test::stateHolding(doubling, test::doubling(doubling, doubling.boolean(), 30));
    report("refused: arrays each holding the next twice, 30 deep", [&] { return reads(issue); });
    const platform::Bytes over = repeating(objects - 2, [](BinaryList& l) { return l.boolean(); });
    report("refused: one object more than 2^20 reached", [&] { return reads(over); });
    BinaryList wide;
    const platform::Bytes table = wide.bytes(wide.dict({wide.string("k")}, {wide.boolean()}), objects);
    report("accepted: 2^20 objects in the table, few of them reached", [&] { return reads(table); });
    const std::string hidden = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key><array><!--" +
                               std::string(300000 * 8, ' ') + "-->" + [] {
                                   std::string s;
                                   for (int i = 0; i < 300000; ++i) s += "<array>";
                                   return s;
                               }() + "</dict></plist>";
    const platform::Bytes xml(hidden.begin(), hidden.end());
    report("refused: XML 300000 arrays deep behind a comment", [&] { return reads(xml); });

    const std::string session = sessionOfLargeStates();
    report("refused: a session of 19 states of 2^19 objects each", [&] {
        try {
            decodeSession(session);
            return true;
        } catch (const std::exception&) {
            return false;
        }
    });
    return 0;
}
