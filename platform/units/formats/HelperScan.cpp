/*
 * Describes plug-in files in a child process, so that a file that crashes or hangs while loading
 * costs the helper and not this program. Each describe() starts a helper if none is running, sends
 * one request line over a socket and waits for one reply line. After a failure the helper is
 * stopped, the file counts as having no plug-ins, and the next file gets a fresh helper. If none
 * can be started, files are described in process from then on.
 */
#include "platform/units/formats/HelperScan.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "platform/units/isolated/HelperProcess.h"

namespace tb::platform::formats {

namespace {

// Holds no lock: calls share the socket and `pending_`, so they must not overlap.
class HelperScan {
public:
    HelperScan(std::string format, Describe inProcess, int answerWithinMs)
        : format_(std::move(format)), inProcess_(std::move(inProcess)), answerWithinMs_(answerWithinMs) {}
    ~HelperScan() { stop(); }

    std::vector<FilePlugin> describe(const std::string& file) {
        if (!process_ && !start()) return inProcess_(file);
        std::string why;
        if (std::optional<std::string> reply = exchange(requestLine(file), why)) {
            if (auto plugins = describedFrom(file, *reply)) return *plugins;
            why = "its helper answered what is no description";
        }
        std::fprintf(stderr, "Tonebench: %s could not be scanned: %s; its plug-ins are left out until the file changes\n",
                     file.c_str(), why.c_str());
        // Otherwise a late reply to this file would be read as the answer for the next one.
        stop();
        return {};
    }

private:
    bool start() {
        if (unavailable_) return false;
        const std::string program = isolated::helperProgram();
        int pair[2];
        if (program.empty() || socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            unavailable_ = true;
            return false;
        }
        std::string error;
        // The one socket stands for both of the helper's descriptors: it maps no memory.
        process_ = isolated::HelperProcess::start(program, {std::to_string(getpid()), "--describe", format_},
                                                  pair[1], pair[1], {}, error);
        // While this copy of the helper's end stayed open, recv would not see the stream end when
        // the helper exits.
        close(pair[1]);
        if (!process_) {
            close(pair[0]);
            std::fprintf(stderr, "Tonebench: cannot start the scan helper (%s); scanning in process\n", error.c_str());
            unavailable_ = true;
            return false;
        }
        socket_ = pair[0];
        return true;
    }

    void stop() {
        process_.reset();  // kills it unless it has gone already
        if (socket_ >= 0) close(socket_);
        socket_ = -1;
        pending_.clear();
    }

    // Sends the request and waits for the reply's line; none, with why, when the
    // helper goes or keeps silent.
    std::optional<std::string> exchange(const std::string& request, std::string& why) {
        for (size_t sent = 0; sent < request.size();) {
            // May take only part of the request, hence the loop. With MSG_NOSIGNAL a closed socket
            // gives an error instead of a SIGPIPE that could end the program.
            const ssize_t n = send(socket_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return gone(why);
            sent += size_t(n);
        }
        // One deadline for the whole reply: with a limit of 5000 ms and 3200 ms gone, poll gets
        // 1800, however many pieces have come.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(answerWithinMs_);
        for (;;) {
            if (size_t end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd watched{socket_, POLLIN, 0};
            // The count is tested first because a negative timeout would make poll wait without
            // end.
            if (left.count() <= 0 || poll(&watched, 1, int(left.count())) == 0) {
                why = "it did not finish loading within " + std::to_string(answerWithinMs_ / 1000) + " s";
                return std::nullopt;
            }
            char buffer[4096];
            const ssize_t n = recv(socket_, buffer, sizeof buffer, 0);
            if (n <= 0) return gone(why);
            pending_.append(buffer, size_t(n));
        }
    }

    std::optional<std::string> gone(std::string& why) {
        // The socket can close before the process has ended, so its exit is awaited before it is
        // described.
        process_->waitForExit(1000);
        why = "its helper " + process_->exitDescription();
        return std::nullopt;
    }

    const std::string format_;
    const Describe inProcess_;
    const int answerWithinMs_;
    std::unique_ptr<isolated::HelperProcess> process_;
    int socket_ = -1;
    std::string pending_;
    bool unavailable_ = false;
};

}  // namespace

Describe describeInHelper(const std::string& format, Describe inProcess, int answerWithinMs) {
    // Copies of the returned function share this one helper, which is stopped when the last copy
    // goes.
    auto scan = std::make_shared<HelperScan>(format, std::move(inProcess), answerWithinMs);
    return [scan](const std::string& file) { return scan->describe(file); };
}

}  // namespace tb::platform::formats
