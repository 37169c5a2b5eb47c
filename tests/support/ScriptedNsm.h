#pragma once
// A session manager for tests: it listens on loopback UDP, keeps every OSC message a
// client sends it, and sends the manager's requests to that client. Test thread.
#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tb::test {

struct OscMessage {
    std::string path;
    std::vector<std::variant<std::string, int32_t>> arguments;
    std::string text(size_t i) const { return std::get<std::string>(arguments.at(i)); }
    int32_t number(size_t i) const { return std::get<int32_t>(arguments.at(i)); }
};

class ScriptedNsm {
public:
    ScriptedNsm();
    ~ScriptedNsm();
    ScriptedNsm(const ScriptedNsm&) = delete;
    ScriptedNsm& operator=(const ScriptedNsm&) = delete;

    // What NSM_URL says to a client.
    std::string url() const;
    // The next message with that path, taking the ones before it off the queue too;
    // `pump` runs between looks (an event loop, when the client lives in this process).
    std::optional<OscMessage> waitFor(const std::string& path, std::chrono::milliseconds limit,
                                      const std::function<void()>& pump = {});
    // Sends to where the client's announcement came from (from another port of this
    // host when `stranger`).
    void send(const std::string& path, const std::vector<std::variant<std::string, int32_t>>& arguments = {},
              bool stranger = false);

private:
    void receive(std::chrono::milliseconds wait);
    struct Lo;
    Lo* lo_;
    std::deque<OscMessage> received_;
};

}  // namespace tb::test
