#pragma once
// Instantiates an installed LV2 plug-in by URI, waiting for the provider's answer.
#include <future>
#include <memory>
#include <string>

#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::test {

// Null when the plug-in is not installed or fails to start.
inline std::shared_ptr<platform::lv2::Lv2Unit> loadLv2(const std::string& uri) {
    static platform::lv2::Lv2Provider provider;
    for (const platform::Component& c : provider.components()) {
        if (c.identifier != uri) continue;
        std::promise<std::shared_ptr<platform::Unit>> done;
        provider.instantiate(c, 0, [&](std::shared_ptr<platform::Unit> unit,
                                       std::optional<platform::Error>) {
            done.set_value(std::move(unit));
        });
        return std::dynamic_pointer_cast<platform::lv2::Lv2Unit>(done.get_future().get());
    }
    return nullptr;
}

}  // namespace tb::test
