#pragma once
// The program's side of a session manager's protocol (NSM, OSC over UDP, API 1.1):
// the announcement, the manager's requests and the program's answers and news. Only
// the manager named by NSM_URL is listened to: a message from any other sender is
// dropped. Main thread; nothing here blocks but for the sending of a datagram.
#include <functional>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>

namespace tb {

// A request to open (or make) the session at `path`, the manager's instance path.
struct NsmOpen {
    std::string path, displayName, clientId;
};

// The URL cannot be used, or no port could be opened to listen on.
struct NsmError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class NsmClient {
public:
    // The manager's error codes this program answers with.
    static constexpr int generalError = -1;
    static constexpr int badProject = -9;
    static constexpr int createFailed = -10;

    struct Handlers {
        std::function<void(const NsmOpen&)> open;
        std::function<void()> save;
        std::function<void(bool shown)> showGui;
        // The manager refused the announcement, saying why.
        std::function<void(const std::string& message)> refused;
    };

    // Listens on a port of its own for `url` (osc.udp://host:port/). Throws NsmError.
    explicit NsmClient(const std::string& url);
    ~NsmClient();
    NsmClient(const NsmClient&) = delete;
    NsmClient& operator=(const NsmClient&) = delete;

    // What the manager's requests run; replaced as a whole.
    void setHandlers(Handlers handlers) { handlers_ = std::move(handlers); }
    void announce(const std::string& name, const std::string& capabilities, const std::string& executable,
                  int pid);
    // Readable while messages wait; `receive` handles them all without waiting.
    int socket() const;
    void receive();

    void reply(const std::string& request, const std::string& message);
    void error(const std::string& request, int code, const std::string& message);
    // The rack's unsaved state and the window's, said only when they change.
    void dirty(bool dirty);
    void guiShown(bool shown);

private:
    struct Lo;
    bool fromManager(void* message) const;

    std::unique_ptr<Lo> lo_;
    Handlers handlers_;
    std::set<std::string> hosts_;  // the manager's numeric addresses
    std::string port_;
    int dirty_ = -1, shown_ = -1;  // not said yet
};

}  // namespace tb
