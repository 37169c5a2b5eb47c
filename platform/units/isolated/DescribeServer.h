#pragma once
// The helper's scan mode: it describes the files the host names on the socket, one
// reply line each, until the host closes it. A file whose loading crashes or hangs
// ends the helper, which is the point: the host names it and goes on without it.
#include <string>

namespace tb::platform::isolated {

// The helper's main thread; blocks until the host closes the socket. The exit status.
int serveDescriptions(const std::string& format, int socket);

}  // namespace tb::platform::isolated
