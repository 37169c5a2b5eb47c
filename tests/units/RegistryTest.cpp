// The registry lists its providers in order and each only when a search gets past the
// ones before it: a search the first provider answers never waits for the others' scans.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "platform/units/Registry.h"

namespace tb::platform {
namespace {

class CountingProvider : public ComponentProvider {
public:
    explicit CountingProvider(std::vector<Component> list) : list_(std::move(list)) {}
    std::vector<Component> components() override {
        ++listings;
        return list_;
    }
    std::vector<Component> added() override {
        ++rescans;
        return {};
    }
    void instantiate(const Component&, const Hosting&, InstantiateCompletion completion) override {
        completion(nullptr, Error{"not made here", status::invalidProperty});
    }
    std::atomic<int> listings{0}, rescans{0};

private:
    std::vector<Component> list_;
};

Component named(const char (&subtype)[5], const char (&maker)[5]) {
    return {{kind::effect, fourcc(subtype), fourcc(maker), 0, 0}, subtype, subtype, nullptr, {}};
}

TEST(Registry, LaterProvidersAreListedOnlyWhenASearchReachesThem) {
    auto first = std::make_shared<CountingProvider>(std::vector{named("dly1", "Tnbc"), named("rvb1", "Tnbc")});
    auto second = std::make_shared<CountingProvider>(std::vector{named("amp1", "Othr")});
    Registry registry({first, second});

    const Component* reverb = registry.findNext(nullptr, {kind::effect, fourcc("rvb1"), fourcc("Tnbc"), 0, 0});
    ASSERT_TRUE(reverb);
    EXPECT_EQ(reverb->name, "rvb1");
    EXPECT_EQ(first->listings, 1);
    EXPECT_EQ(second->listings, 0) << "answered by the first provider";

    // A search that runs past the first provider's list lists the second, once, even
    // when several threads ask at the same moment.
    std::vector<std::thread> searches;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        searches.emplace_back([&] {
            if (const Component* c = registry.findNext(nullptr, {0, fourcc("amp1"), 0, 0, 0}); c && c->name == "amp1") ++found;
        });
    for (auto& t : searches) t.join();
    EXPECT_EQ(found, 8);
    EXPECT_EQ(first->listings, 1);
    EXPECT_EQ(second->listings, 1);

    // Every component in provider order, each once.
    std::vector<std::string> all;
    for (const Component* c = registry.findNext(nullptr, {}); c; c = registry.findNext(c, {})) all.push_back(c->name);
    EXPECT_EQ(all, (std::vector<std::string>{"dly1", "rvb1", "amp1"}));
}

TEST(Registry, AnUnknownUnitListsEveryProviderBeforeTheRescan) {
    auto first = std::make_shared<CountingProvider>(std::vector{named("dly1", "Tnbc")});
    auto second = std::make_shared<CountingProvider>(std::vector{named("amp1", "Othr")});
    Registry registry({first, second});
    std::promise<std::optional<Error>> done;
    registry.instantiate({kind::effect, fourcc("none"), fourcc("None"), 0, 0}, {},
                         [&](std::shared_ptr<Unit>, std::optional<Error> error) { done.set_value(error); });
    const auto error = done.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_EQ(error->description, "The operation couldn't be completed. (No such audio unit.)");
    EXPECT_EQ(second->listings, 1);
    EXPECT_EQ(first->rescans, 1);
    EXPECT_EQ(second->rescans, 1);
}

}  // namespace
}  // namespace tb::platform
