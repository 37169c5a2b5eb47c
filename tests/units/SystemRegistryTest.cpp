/*
 * Looks into the system registry itself: an LV2 plug-in found and loaded by codes, the built-in
 * units at the head of the list, and an unknown description turned down. Searches go straight to
 * systemRegistry(), while loads go through instantiateFrom, which makes the registry's completion
 * callback into a plain return value. The first two tests need the MDA LV2 plug-ins to be
 * installed.
 */
#include <gtest/gtest.h>

#include <future>

#include "platform/units/builtin/BuiltinProvider.h"
#include "platform/units/lv2/Lv2Codes.h"
#include "platform/units/system/SystemRegistry.h"

namespace tb::platform {
namespace {

struct Outcome {
    std::shared_ptr<Unit> unit;
    std::optional<Error> error;
};

Outcome instantiateFrom(const ComponentDescription& description) {
    std::promise<Outcome> done;
    systemRegistry().instantiate(description, Hosting{true, nullptr},
                                 [&](std::shared_ptr<Unit> unit, std::optional<Error> error) {
                                     done.set_value({std::move(unit), std::move(error)});
                                 });
    // `done` is captured by reference, so the wait also keeps the promise alive until the
    // completion has run.
    return done.get_future().get();
}

TEST(SystemRegistry, InstantiatesAnLv2PluginFromItsThreeCodes) {
    // The subtype comes from the plug-in's URI and the maker code from its author's name; the
    // search has nothing else to go by.
    ComponentDescription jx10{kind::instrument, lv2::codeFor("http://drobilla.net/plugins/mda/JX10"),
                              lv2::codeFor("David Robillard"), 0, 0};
    const Component* found = systemRegistry().findNext(nullptr, jx10);
    ASSERT_TRUE(found);
    std::optional<std::string> name;
    ASSERT_EQ(systemRegistry().copyName(found, name), status::ok);
    EXPECT_EQ(name, "David Robillard: MDA JX10");

    Outcome outcome = instantiateFrom(jx10);
    ASSERT_TRUE(outcome.unit) << outcome.error->description;
    EXPECT_FALSE(outcome.unit->loadedInProcess()) << "LV2 plug-ins run isolated";
    EXPECT_EQ(outcome.unit->outputBusCount(), 1u);
    EXPECT_FALSE(outcome.unit->parameters().empty());
}

TEST(SystemRegistry, ListsTheBuiltInUnitsFirst) {
    const Component* first = systemRegistry().findNext(nullptr, {});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->description.maker, builtin::maker);
    bool lv2 = false;
    // An empty description matches any component, so this steps through the whole list until null.
    for (const Component* c = first; c; c = systemRegistry().findNext(c, {}))
        lv2 = lv2 || c->identifier.starts_with("http://drobilla.net/plugins/mda/");
    EXPECT_TRUE(lv2);
}

TEST(SystemRegistry, AnUnknownDescriptionFailsWithAReason) {
    Outcome outcome = instantiateFrom({kind::effect, fourcc("none"), fourcc("None"), 0, 0});
    EXPECT_FALSE(outcome.unit);
    ASSERT_TRUE(outcome.error);
    EXPECT_FALSE(outcome.error->description.empty());
}

}  // namespace
}  // namespace tb::platform
