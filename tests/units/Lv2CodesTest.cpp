/*
 * Checks that the four-character codes made from plug-in URIs and makers are repeatable, printable
 * and distinct within a set. codeFor gives one text its natural code, while assignCodes takes a
 * whole list, settles collisions and answers in the order of the requests. The colliding pair is
 * searched for at run time and not written down.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "platform/units/lv2/Lv2Codes.h"

namespace tb::platform::lv2 {
namespace {

bool printable(FourCC code) { return !quotedCode(code).empty(); }

// Two URIs whose natural codes collide, found by walking a numbered family.
std::pair<std::string, std::string> collidingUris() {
    std::unordered_map<FourCC, std::string> seen;
    for (int i = 0;; ++i) {
        std::string uri = "urn:test:plugin" + std::to_string(i);
        // emplace leaves an existing entry alone, so on a collision the iterator still leads to
        // the earlier URI.
        auto [it, added] = seen.emplace(codeFor(uri), uri);
        if (!added) return {it->second, uri};
    }
}

TEST(Lv2Codes, AreStablePrintableAndDependOnTheText) {
    // Sessions store these codes: the same text gives the same code in every build.
    EXPECT_EQ(codeFor("http://drobilla.net/plugins/mda/JX10"), fourcc("LeLQ"));
    EXPECT_EQ(codeFor("http://drobilla.net/plugins/mda/JX11"), fourcc("oib7"));
    EXPECT_EQ(codeFor(""), fourcc("RSay"));
    EXPECT_TRUE(printable(codeFor("")));
    // These bytes are not valid UTF-8, yet the code must still be printable.
    EXPECT_TRUE(printable(codeFor("\xff\xfe")));
}

TEST(Lv2Codes, CollidingUrisGetDistinctCodesWhateverTheOrder) {
    auto [first, second] = collidingUris();
    ASSERT_EQ(codeFor(first), codeFor(second));
    std::string smaller = std::min(first, second), larger = std::max(first, second);
    // The larger URI comes first, so handing out codes in list order would fail the test.
    std::vector<CodeRequest> plugins = {{larger, "A"}, {"urn:other", "A"}, {smaller, "B"}};
    auto codes = assignCodes(plugins);
    EXPECT_EQ(codes[2].subtype, codeFor(smaller));  // the smaller URI keeps its code
    EXPECT_NE(codes[0].subtype, codes[2].subtype);
    EXPECT_TRUE(printable(codes[0].subtype));
    EXPECT_EQ(codes[1].subtype, codeFor("urn:other"));
    EXPECT_EQ(codes[0].maker, codeFor("A"));
    EXPECT_EQ(codes[2].maker, codeFor("B"));

    std::reverse(plugins.begin(), plugins.end());
    auto reversed = assignCodes(plugins);
    // After the reversal the smaller URI is at index 0 and the larger at 2, hence the crossed
    // indexes.
    EXPECT_EQ(reversed[0].subtype, codes[2].subtype);
    EXPECT_EQ(reversed[2].subtype, codes[0].subtype);
}

TEST(Lv2Codes, EveryPluginOfALargeSetGetsItsOwnCode) {
    std::vector<CodeRequest> plugins;
    for (int i = 0; i < 20000; ++i) plugins.push_back({"urn:test:plugin" + std::to_string(i), "M"});
    auto codes = assignCodes(plugins);
    std::set<FourCC> distinct;
    for (const auto& c : codes) distinct.insert(c.subtype);
    EXPECT_EQ(distinct.size(), plugins.size());
}

}  // namespace
}  // namespace tb::platform::lv2
