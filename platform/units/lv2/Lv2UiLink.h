#pragma once
// What passes between a plug-in and its own interface, wherever the interface runs:
// control values and atom events the interface writes go to the plug-in; control
// values that changed and the events of the plug-in's atom outputs go to the
// interface. Main thread only.
#include <lv2/atom/atom.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "platform/units/lv2/Lv2Scan.h"

namespace tb::platform::lv2 {

class Lv2Unit;

class Lv2UiLink {
public:
    explicit Lv2UiLink(const std::shared_ptr<Lv2Unit>& unit);

    // Takes what the interface wrote to `port` (a float for protocol 0, an atom for
    // atom:eventTransfer); anything else is ignored.
    void fromUi(uint32_t port, uint32_t size, uint32_t protocol, const void* buffer);
    // Gives `deliver` each control value not shown yet and each event waiting for the
    // interface. A value `deliver` refuses (false) is offered again next time.
    using Deliver = std::function<bool(uint32_t port, uint32_t size, uint32_t protocol, const void* buffer)>;
    void toUi(const Deliver& deliver);
    // Every value is sent again on the next toUi(): for an interface started anew.
    void forgetShown();

    uint32_t portIndex(const char* symbol) const;
    std::optional<float> shownValue(uint32_t port) const;
    uint64_t deliveredEvents() const { return delivered_; }
    // Whether the player moved a control in the interface since the last call.
    bool takeEdited() { return std::exchange(edited_, false); }
    uint32_t eventTransfer() const { return eventTransfer_; }
    std::shared_ptr<Lv2Unit> unit() const { return unit_.lock(); }
    const PluginInfo& info() const { return info_; }

private:
    std::weak_ptr<Lv2Unit> unit_;
    const PluginInfo info_;
    std::vector<std::optional<float>> shown_;  // by port
    uint32_t eventTransfer_ = 0;
    uint32_t atomObject_ = 0, patchSet_ = 0;
    std::vector<uint64_t> event_;  // one event on its way to the interface
    uint64_t delivered_ = 0;
    bool edited_ = false;
};

}  // namespace tb::platform::lv2
