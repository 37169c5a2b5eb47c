// Broken LV2 bundles are left out of the components, or fail with a reason.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "platform/units/lv2/Lv2Provider.h"

namespace tb::platform::lv2 {
namespace {

namespace fs = std::filesystem;

const char* prefixes = R"(@prefix lv2: <http://lv2plug.in/ns/lv2core#> .
@prefix doap: <http://usefulinc.com/ns/doap#> .
@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .
)";

// A stereo effect described in a bundle's manifest, with an optional required feature.
std::string effectTurtle(const std::string& uri, const std::string& binary,
                         const std::string& feature = "", int firstOutputIndex = 2) {
    // Ports come out as four blank nodes, two inputs and then two outputs, with symbols p0 to p3
    // and names P0 to P3.
    std::string ports;
    const char* kinds[] = {"lv2:InputPort", "lv2:InputPort", "lv2:OutputPort", "lv2:OutputPort"};
    for (int i = 0; i < 4; ++i) {
        // Inputs take indexes 0 and 1, and outputs start at firstOutputIndex. The default of 2
        // gives 0, 1, 2, 3, while 5 gives 0, 1, 5, 6 and leaves a hole at 2 to 4.
        int index = i < 2 ? i : firstOutputIndex + i - 2;
        ports += std::string(i ? " , " : "") + "[ a lv2:AudioPort , " + kinds[i] +
                 " ; lv2:index " + std::to_string(index) + " ; lv2:symbol \"p" +
                 std::to_string(i) + "\" ; lv2:name \"P" + std::to_string(i) + "\" ]";
    }
    // Appended, not added: GCC 12 misjudges a temporary string's bounds in the sum.
    std::string turtle = prefixes;
    turtle.append("<").append(uri).append("> a lv2:Plugin ; lv2:binary <").append(binary);
    turtle += "> ; doap:name \"Broken Effect\" ; ";
    if (!feature.empty()) turtle += "lv2:requiredFeature <" + feature + "> ; ";
    return turtle + "lv2:port " + ports + " .\n";
}

class BadBundles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart. Both tests of one
        // process get the same path, so TearDown has to empty it before the next SetUp.
        dir_ = fs::temp_directory_path() /
               ("tonebench-lv2-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "-" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void bundle(const std::string& name, const std::string& manifest,
                const std::string& binary = "", const std::string& binaryText = "") {
        fs::create_directories(dir_ / name);
        // The temporary stream closes at the end of the statement, so the text is on disk before a
        // provider scans the folder.
        std::ofstream(dir_ / name / "manifest.ttl") << manifest;
        // Without a binary name no file is written, which is how a manifest can point to a library
        // that does not exist.
        if (!binary.empty()) std::ofstream(dir_ / name / binary) << binaryText;
    }

    fs::path dir_;
};

TEST_F(BadBundles, AreLeftOutOrFailToLoadWithAReason) {
    bundle("syntax.lv2", "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n<urn:a> a lv2:Plugin ;;; <<<");
    bundle("nobinary.lv2", effectTurtle("urn:test:nobinary", "missing.so"));
    bundle("feature.lv2", effectTurtle("urn:test:feature", "feature.so", "urn:test:magic"),
           "feature.so", "not a library");
    bundle("gap.lv2", effectTurtle("urn:test:gap", "gap.so", "", 5), "gap.so", "no library");
    // The manifest is complete and the file exists, so this bundle is listed. That the file is no
    // shared library shows when it is instantiated.
    bundle("garbage.lv2", effectTurtle("urn:test:garbage", "garbage.so"), "garbage.so",
           "not a library either");

    Lv2Provider provider(ProviderOptions{dir_.string(), std::nullopt, 0, {}});
    auto components = provider.components();
    ASSERT_EQ(components.size(), 1u);
    EXPECT_EQ(components[0].identifier, "urn:test:garbage");
    EXPECT_EQ(components[0].description.type, kind::effect);

    // The promise lets the test wait for the callback whichever thread runs it. Waiting here also
    // keeps the captured locals alive until the answer has come.
    std::promise<std::optional<Error>> done;
    provider.instantiate(components[0], {}, [&](std::shared_ptr<Unit> unit, std::optional<Error> e) {
        EXPECT_FALSE(unit);
        done.set_value(std::move(e));
    });
    auto error = done.get_future().get();
    ASSERT_TRUE(error);
    EXPECT_NE(error->description.find("Broken Effect"), std::string::npos) << error->description;

    Component unknown = components[0];
    unknown.identifier = "urn:test:not-installed";
    std::optional<Error> missing;
    // There is no wait here: the test expects the answer for an unknown identifier before
    // instantiate returns.
    provider.instantiate(unknown, {}, [&](std::shared_ptr<Unit>, std::optional<Error> e) { missing = e; });
    EXPECT_TRUE(missing);
}

TEST_F(BadBundles, AnEmptyPathGivesNoComponents) {
    Lv2Provider provider(ProviderOptions{dir_.string(), std::nullopt, 0, {}});
    EXPECT_TRUE(provider.components().empty());
}

}  // namespace
}  // namespace tb::platform::lv2
