// The LV2 catalog: the parallel scan against the serial one, and the cache, with the
// test bundles (LV2_PATH) and copies of a few of them that a test may change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/units/lv2/Lv2Bundles.h"
#include "platform/units/lv2/Lv2Cache.h"
#include "platform/units/lv2/Lv2Catalog.h"
#include "platform/units/lv2/Lv2Provider.h"

namespace tb::platform::lv2 {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> folders(const std::string& path) {
    std::vector<std::string> list;
    for (const Bundle& b : findBundles(path)) list.push_back(b.folder);
    return list;
}

TEST(Lv2ParallelScan, GivesTheSerialScansPluginsInTheSameOrder) {
    ASSERT_TRUE(std::getenv("LV2_PATH"));
    std::vector<std::string> bundles = folders(std::getenv("LV2_PATH"));
    std::vector<PluginInfo> serial = scanBundles(bundles, 1, {});
    ASSERT_GT(serial.size(), 50u);
    EXPECT_TRUE(std::is_sorted(serial.begin(), serial.end(),
                               [](auto& a, auto& b) { return a.uri < b.uri; }));
    EXPECT_FALSE(serial.front().ports.empty());

    std::vector<PluginInfo> threads = scanBundles(bundles, 4, {});
    EXPECT_EQ(threads, serial);
    // A runner that starts the shares late, after the caller has done most of the work.
    std::vector<std::thread> late;
    std::vector<PluginInfo> pooled = scanBundles(bundles, 3, [&](std::function<void()> job) {
        late.emplace_back([job] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            job();
        });
    });
    for (auto& t : late) t.join();
    EXPECT_EQ(pooled, serial);
    // One that never runs them: the caller does every share.
    EXPECT_EQ(scanBundles(bundles, 3, [](std::function<void()>) {}), serial);
}

// A private LV2 folder with copies of a few example bundles, and a cache folder.
class Lv2Cache : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() / ("tonebench-lv2-cache-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        for (const char* bundle : {"eg-amp.lv2", "eg-midigate.lv2", "eg-metro.lv2"}) add(bundle);
    }
    void TearDown() override { fs::remove_all(root_); }

    std::string lib() const { return (root_ / "lib").string(); }
    std::string cacheFolder() const { return (root_ / "cache").string(); }

    void add(const std::string& bundle, const std::string& into = "lib") {
        fs::create_directories(root_ / into);
        fs::copy(fs::path(std::getenv("LV2_PATH")) / bundle, root_ / into / bundle,
                 fs::copy_options::recursive);
    }

    Catalog load(const std::string& path, bool cached = true) {
        return loadCatalog({path, cached ? std::optional(cacheFolder()) : std::nullopt, 2, {}});
    }

    // The scan without a cache, which every cached result must equal.
    std::vector<PluginInfo> fresh(const std::string& path) { return load(path, false).plugins; }

    static std::vector<std::string> names(const Catalog& catalog) {
        std::vector<std::string> list;
        for (const auto& p : catalog.plugins) list.push_back(p.name);
        return list;
    }

    fs::path root_;
};

TEST_F(Lv2Cache, AnUnchangedSetIsReadFromTheCache) {
    Catalog first = load(lib());
    EXPECT_EQ(first.report.rescannedBundles, 3u);
    EXPECT_TRUE(first.report.cacheWritten);
    // In URI order.
    EXPECT_EQ(names(first), (std::vector<std::string>{"Simple Amplifier", "Example Metronome", "Example MIDI Gate"}));

    Catalog second = load(lib());
    EXPECT_EQ(second.report.cachedBundles, 3u);
    EXPECT_EQ(second.report.rescannedBundles, 0u);
    EXPECT_FALSE(second.report.cacheWritten);
    EXPECT_EQ(second.plugins, first.plugins);
    EXPECT_EQ(second.plugins, fresh(lib()));
}

TEST_F(Lv2Cache, OnlyAddedAndChangedBundlesAreScannedAndRemovedOnesLeave) {
    load(lib());
    // Changed: the amplifier's name, in a file of the same bundle.
    fs::path ttl = root_ / "lib/eg-amp.lv2/amp.ttl";
    std::stringstream text;
    text << std::ifstream(ttl).rdbuf();
    std::string changed = text.str();
    changed.replace(changed.find("Simple Amplifier"), 16, "A Louder Amplifier");
    std::ofstream(ttl, std::ios::trunc) << changed;
    add("eg-sampler.lv2");
    fs::remove_all(root_ / "lib/eg-midigate.lv2");

    Catalog next = load(lib());
    EXPECT_EQ(next.report.rescannedBundles, 2u);
    EXPECT_EQ(next.report.cachedBundles, 1u);
    EXPECT_TRUE(next.report.cacheWritten);
    EXPECT_EQ(names(next), (std::vector<std::string>{"A Louder Amplifier", "Example Metronome", "Exampler"}));
    EXPECT_EQ(next.plugins, fresh(lib()));
    EXPECT_EQ(load(lib()).report.rescannedBundles, 0u);
}

// An edit of the same length whose file gets its old modification time back, as a
// copy that keeps times would leave it: the inode's change time still tells.
TEST_F(Lv2Cache, AnEditThatKeepsSizeAndModificationTimeIsSeen) {
    load(lib());
    fs::path ttl = root_ / "lib/eg-amp.lv2/amp.ttl";
    auto modified = fs::last_write_time(ttl);
    std::stringstream text;
    text << std::ifstream(ttl).rdbuf();
    std::string changed = text.str();
    changed.replace(changed.find("Simple Amplifier"), 16, "Simple Amplifie2");
    // File times advance by the kernel's tick: let one pass since the copy.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::ofstream(ttl, std::ios::trunc) << changed;
    fs::last_write_time(ttl, modified);

    Catalog next = load(lib());
    EXPECT_EQ(next.report.rescannedBundles, 1u);
    EXPECT_EQ(next.plugins.front().name, "Simple Amplifie2");
}

TEST_F(Lv2Cache, ADamagedOrForeignCacheIsRebuiltNeverTrusted) {
    std::vector<PluginInfo> expected = fresh(lib());
    std::string file = cacheFile(cacheFolder(), lib());
    load(lib());
    std::stringstream written;
    written << std::ifstream(file, std::ios::binary).rdbuf();
    std::string good = written.str();
    ASSERT_GT(good.size(), 100u);

    std::string flipped = good;
    flipped[good.size() / 2] ^= 0x01;
    std::string otherPath = good;
    otherPath.replace(otherPath.find(lib()), lib().size(), lib() + "x");
    struct Case {
        const char* what;
        std::string content;
    } cases[] = {
        {"truncated", good.substr(0, good.size() / 2)},
        {"a flipped bit", flipped},
        {"empty", ""},
        {"another program's file", "{\"plugins\": []}\n"},
        {"made for another path", otherPath},
        {"of the right format but wrong shape", "tonebench-lv2-catalog 2 cbf29ce484222325\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.content;
        Catalog rebuilt = load(lib());
        EXPECT_EQ(rebuilt.report.rescannedBundles, 3u);
        EXPECT_TRUE(rebuilt.report.cacheWritten);
        EXPECT_EQ(rebuilt.plugins, expected);
        EXPECT_EQ(load(lib()).report.rescannedBundles, 0u);  // and sound again
    }
}

TEST_F(Lv2Cache, AChangedPathHasACacheOfItsOwn) {
    add("eg-sampler.lv2", "more");
    std::string both = lib() + ":" + (root_ / "more").string();
    load(lib());
    Catalog wider = load(both);
    EXPECT_EQ(wider.report.rescannedBundles, 4u);
    EXPECT_EQ(wider.plugins, fresh(both));
    EXPECT_EQ(load(lib()).report.rescannedBundles, 0u);
    EXPECT_EQ(load(both).report.rescannedBundles, 0u);
}

// The provider keeps no lilv world once it has its list; a plug-in's data is loaded
// again when it is instantiated, and the codes do not depend on the cache.
TEST_F(Lv2Cache, ProvidersWithAndWithoutTheCacheGiveTheSameComponentsAndUnits) {
    Lv2Provider uncached(ProviderOptions{lib(), std::nullopt, 2, {}});
    Lv2Provider cold(ProviderOptions{lib(), cacheFolder(), 2, {}});
    auto expected = uncached.components();
    EXPECT_EQ(World::alive(), 0);
    ASSERT_EQ(cold.components().size(), expected.size());
    Lv2Provider warm(ProviderOptions{lib(), cacheFolder(), 2, {}});
    auto components = warm.components();
    EXPECT_EQ(warm.report().rescannedBundles, 0u);
    ASSERT_EQ(components.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(components[i].name, expected[i].name);
        EXPECT_EQ(components[i].identifier, expected[i].identifier);
        EXPECT_EQ(components[i].description, expected[i].description);
    }
    EXPECT_EQ(World::alive(), 0);

    std::promise<std::shared_ptr<Unit>> done;
    warm.instantiate(components[0], {}, [&](std::shared_ptr<Unit> unit, std::optional<Error> error) {
        EXPECT_FALSE(error);
        done.set_value(std::move(unit));
    });
    std::shared_ptr<Unit> unit = done.get_future().get();
    ASSERT_TRUE(unit);
    EXPECT_FALSE(unit->parameters().empty());
    EXPECT_EQ(World::alive(), 1);
    unit.reset();
    EXPECT_EQ(World::alive(), 0);
}

}  // namespace
}  // namespace tb::platform::lv2
