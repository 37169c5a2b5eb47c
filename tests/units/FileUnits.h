#pragma once
// Instantiating plug-ins of the formats that ship as files, waiting for the answer.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <memory>
#include <string>

#include "platform/units/formats/FileProvider.h"

namespace tb::test {

struct Loaded {
    std::shared_ptr<platform::Unit> unit;
    std::optional<platform::Error> error;
};

inline Loaded instantiateNow(platform::ComponentProvider& provider, const platform::Component& component,
                             const platform::Hosting& hosting) {
    std::promise<Loaded> done;
    provider.instantiate(component, hosting,
                         [&](std::shared_ptr<platform::Unit> unit, std::optional<platform::Error> error) {
                             done.set_value({std::move(unit), std::move(error)});
                         });
    return done.get_future().get();
}

// Loads a plug-in by its codes alone, as a session does, through `registry`.
inline Loaded instantiateByCodes(platform::Registry& registry, platform::FourCC type, platform::FourCC subtype,
                                 platform::FourCC maker) {
    std::promise<Loaded> done;
    registry.instantiate({type, subtype, maker, 0, 0}, {},
                         [&](std::shared_ptr<platform::Unit> unit, std::optional<platform::Error> error) {
                             done.set_value({std::move(unit), std::move(error)});
                         });
    return done.get_future().get();
}

// Each identifier fails to load with an error whose text holds the message.
struct FailureCase {
    std::string identifier;
    std::string message;
};
inline void expectFailures(platform::formats::MakeUnit make, const std::vector<FailureCase>& cases) {
    for (const FailureCase& c : cases) {
        std::optional<platform::Error> error;
        EXPECT_FALSE(make(c.identifier, error));
        ASSERT_TRUE(error) << c.identifier;
        EXPECT_NE(error->description.find(c.message), std::string::npos) << error->description;
    }
}

// The component named `name` refuses to start, isolated or not, and says so.
inline void expectRefusal(platform::ComponentProvider& provider, const std::string& name) {
    bool found = false;
    for (const platform::Component& c : provider.components()) {
        if (c.name != name) continue;
        found = true;
        for (bool isolated : {false, true}) {
            Loaded loaded = instantiateNow(provider, c, platform::Hosting{isolated, nullptr});
            EXPECT_FALSE(loaded.unit);
            ASSERT_TRUE(loaded.error);
            EXPECT_NE(loaded.error->description.find("refused to start"), std::string::npos) << loaded.error->description;
        }
    }
    EXPECT_TRUE(found) << name << " is not listed";
}

// One provider per format for all of a test binary, on the pinned search path.
inline std::shared_ptr<platform::formats::FileProvider> sharedProvider(const platform::formats::Format& format) {
    static std::map<std::string, std::shared_ptr<platform::formats::FileProvider>> providers;
    auto& provider = providers[format.key];
    if (!provider) provider = std::make_shared<platform::formats::FileProvider>(format, platform::formats::FileProviderOptions{});
    return provider;
}

// The plug-in `identity` of the format, which must load. Told it renders offline, so
// that an isolated unit waits for every block: on a busy machine a live one may miss
// its deadline and play a block as silence, and the tests compare exact output.
inline Loaded loadFileUnit(const platform::formats::Format& format, const std::string& identity,
                           const platform::Hosting& hosting) {
    auto provider = sharedProvider(format);
    for (const platform::Component& c : provider->components()) {
        if (platform::formats::splitIdentifier(c.identifier)->second != identity) continue;
        Loaded loaded = instantiateNow(*provider, c, hosting);
        EXPECT_TRUE(loaded.unit) << (loaded.error ? loaded.error->description : "");
        if (loaded.unit) loaded.unit->setOffline(true);
        return loaded;
    }
    ADD_FAILURE() << identity << " is not installed";
    return {};
}

}  // namespace tb::test
