#pragma once
// Instantiates an installed LV2 plug-in by URI, waiting for the provider's answer.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "platform/units/lv2/Lv2Provider.h"
#include "platform/units/lv2/Lv2Unit.h"

namespace tb::test {

// One provider for all of a test binary: scanning the bundles takes a while.
inline platform::lv2::Lv2Provider& lv2Provider() {
    static platform::lv2::Lv2Provider provider;
    return provider;
}

// Null when the plug-in is not installed or fails to start, with the reason added as
// a failure when `mustLoad` is set.
inline std::shared_ptr<platform::lv2::Lv2Unit> loadLv2(const std::string& uri, bool mustLoad = false) {
    for (const platform::Component& c : lv2Provider().components()) {
        if (c.identifier != uri) continue;
        std::promise<std::pair<std::shared_ptr<platform::Unit>, std::optional<platform::Error>>> done;
        lv2Provider().instantiate(c, {}, [&](std::shared_ptr<platform::Unit> unit,
                                                std::optional<platform::Error> error) {
            done.set_value({std::move(unit), std::move(error)});
        });
        auto [unit, error] = done.get_future().get();
        if (mustLoad && error) ADD_FAILURE() << error->description;
        return std::dynamic_pointer_cast<platform::lv2::Lv2Unit>(unit);
    }
    if (mustLoad) ADD_FAILURE() << uri << " is not installed";
    return nullptr;
}

}  // namespace tb::test
