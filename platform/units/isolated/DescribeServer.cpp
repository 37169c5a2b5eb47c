/*
 * Answers file requests from a socket in order, one line in and one line out. Received bytes
 * collect in a buffer until it holds a newline; the line is then parsed, the file described and
 * the reply sent in full before the next line is looked at.
 */
#include "platform/units/isolated/DescribeServer.h"

#include <sys/socket.h>
#include <unistd.h>

#include "platform/units/isolated/HostedUnits.h"

namespace tb::platform::isolated {

namespace {

bool sendAll(int socket, const std::string& text) {
    for (size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(socket, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += size_t(n);
    }
    return true;
}

}  // namespace

int serveDescriptions(const std::string& format, int socket) {
    const formats::Describe describe = hostedDescriber(format);
    if (!describe) return 2;
    std::string pending;
    char buffer[4096];
    for (;;) {
        size_t end;
        // Lines already buffered are served before more is received, since one recv may bring
        // several requests or only part of one.
        while ((end = pending.find('\n')) == std::string::npos) {
            const ssize_t n = recv(socket, buffer, sizeof buffer, 0);
            if (n <= 0) return 0;  // the host is done
            pending.append(buffer, size_t(n));
        }
        const std::optional<std::string> file = formats::requestedFile(pending.substr(0, end));
        pending.erase(0, end + 1);
        // A line that names no file, or a reply that cannot be sent, ends the loop with status 2.
        if (!file || !sendAll(socket, formats::describedLine(describe(*file)))) return 2;
    }
}

}  // namespace tb::platform::isolated
