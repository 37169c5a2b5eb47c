// Saves two different sessions to one file in turn, without end, so that a test can
// kill it in the middle of any step of a save. A line on standard output follows
// every finished save.
#include <cstdio>
#include <cstdlib>

#include "session/Documents.h"

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    using namespace tb;
    const auto sessions = test::writerSessions();
    for (unsigned n = 0;; ++n) {
        writeSession(sessions[n % 2], argv[1]);
        std::puts("saved");
        std::fflush(stdout);
    }
}
