// The session document: its JSON form, what a reader accepts, and every check.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "rack/HostError.h"
#include "session/Base64.h"
#include "session/Documents.h"

namespace tb::test {
namespace {

using nlohmann::json;

enum class Outcome { accepted, invalid, unreadable, badState };

struct Case {
    const char* name;
    std::function<void(json&)> change;
    Outcome outcome;
};

json sampleJson() { return json::parse(encodeSession(sampleSession())); }

Outcome outcomeOf(const std::string& text) {
    try {
        decodeSession(text);
        return Outcome::accepted;
    } catch (const HostError& e) {
        EXPECT_EQ(e.message, "Invalid or incompatible Tonebench session");
        return Outcome::invalid;
    } catch (const SessionReadError& e) {
        EXPECT_FALSE(e.description.empty());
        return Outcome::unreadable;
    } catch (const PlatformFailure& e) {
        EXPECT_FALSE(e.error.description.empty());
        return Outcome::badState;
    }
}

json plugin(const char* kind, uint32_t subtype = 1, uint32_t maker = 1) {
    const platform::FourCC type = platform::fourcc(kind == std::string("aumu") ? "aumu"
                                                   : kind == std::string("aufx") ? "aufx"
                                                                                : "aumf");
    return {{"type", type}, {"subtype", subtype}, {"maker", maker}, {"brand", "B"}, {"name", "N"}};
}

// A binary property list of arrays nested `depth` deep, each holding the next.
platform::Bytes nestedBinary(uint32_t depth) {
    platform::Bytes data{'b', 'p', 'l', 'i', 's', 't', '0', '0'};
    auto put = [&](uint64_t v, int bytes) {
        for (int b = bytes - 1; b >= 0; --b) data.push_back(uint8_t(v >> (8 * b)));
    };
    std::vector<uint64_t> offsets;
    for (uint32_t i = 0; i < depth; ++i) {
        offsets.push_back(data.size());
        data.push_back(0xa1);
        put(i + 1, 4);
    }
    offsets.push_back(data.size());
    data.insert(data.end(), {0x10, 0});
    const uint64_t table = data.size();
    for (uint64_t o : offsets) put(o, 4);
    data.insert(data.end(), 6, 0);
    data.insert(data.end(), {4, 4});
    put(depth + 1, 8);
    put(0, 8);
    put(table, 8);
    return data;
}

platform::Bytes text(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

std::string base64(const platform::Property& p) { return toBase64(platform::toBinaryPropertyList(p)); }

const Case cases[] = {
    {"the sample", [](json&) {}, Outcome::accepted},
    {"no output", [](json& d) { d.erase("output"); }, Outcome::invalid},
    {"null output", [](json& d) { d["output"] = nullptr; }, Outcome::invalid},
    {"no input", [](json& d) { d.erase("input"); }, Outcome::accepted},
    {"null input and null optional fields",
     [](json& d) {
         d["input"] = nullptr;
         d["units"][3]["plugin"] = nullptr;
         d["units"][3]["state"] = nullptr;
     },
     Outcome::accepted},
    {"18 units", [](json& d) { d["units"].erase(18); }, Outcome::invalid},
    {"20 units", [](json& d) { d["units"].push_back(d["units"][18]); }, Outcome::invalid},
    {"4 levels", [](json& d) { d["levels"].erase(0); }, Outcome::invalid},
    {"5 sources", [](json& d) { d["sources"].push_back(nullptr); }, Outcome::invalid},
    {"version 2", [](json& d) { d["version"] = 2; }, Outcome::invalid},
    {"an instrument in slot 1", [](json& d) { d["units"][1]["plugin"] = plugin("aumu"); }, Outcome::invalid},
    {"an effect in slot 8", [](json& d) { d["units"][8]["plugin"] = plugin("aufx"); }, Outcome::invalid},
    {"a music effect in slot 4", [](json& d) { d["units"][4]["plugin"] = plugin("aumf"); }, Outcome::invalid},
    {"an instrument in slot 17", [](json& d) { d["units"][17]["plugin"] = plugin("aumu"); }, Outcome::invalid},
    {"an effect of another type", [](json& d) { d["units"][2]["plugin"]["type"] = 1635083897; }, Outcome::invalid},
    {"a music effect in slot 18", [](json& d) { d["units"][18]["plugin"] = plugin("aumf"); }, Outcome::accepted},
    {"subtype 0", [](json& d) { d["units"][3]["plugin"] = plugin("aufx", 0, 1); }, Outcome::invalid},
    {"maker 0", [](json& d) { d["units"][3]["plugin"] = plugin("aufx", 1, 0); }, Outcome::invalid},
    {"a state without a plug-in", [](json& d) { d["units"][5]["state"] = base64(platform::PropertyDict{{"a", 1}}); }, Outcome::accepted},
    {"a state that is an array", [](json& d) { d["units"][5]["state"] = base64(platform::PropertyArray{1, 2}); }, Outcome::invalid},
    {"a state that is no property list", [](json& d) { d["units"][5]["state"] = toBase64({1, 2, 3, 4}); }, Outcome::badState},
    {"an empty state", [](json& d) { d["units"][5]["state"] = ""; }, Outcome::badState},
    {"a state in XML", [](json& d) {
         const std::string xml = "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>"
                                 "<integer>3</integer></dict></plist>";
         d["units"][5]["state"] = toBase64(platform::Bytes(xml.begin(), xml.end()));
     }, Outcome::accepted},
    {"a binary state with a zero in a key", [](json& d) {
         platform::Bytes state = platform::toBinaryPropertyList(platform::PropertyDict{{"ab", 1}});
         const uint8_t key[] = {0x52, 'a', 'b'};
         auto at = std::search(state.begin(), state.end(), std::begin(key), std::end(key));
         ASSERT_NE(at, state.end());
         at[2] = 0;
         d["units"][5]["state"] = toBase64(state);
     }, Outcome::badState},
    {"a state nested deeply, in binary", [](json& d) {
         d["units"][5]["state"] = toBase64(nestedBinary(200000));
     }, Outcome::badState},
    {"a state nested deeply, in XML", [](json& d) {
         const int n = 100000;
         d["units"][5]["state"] = toBase64(text("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>" +
                                                repeated("<array>", n) + repeated("</array>", n) + "</dict></plist>"));
     }, Outcome::badState},
    {"a state nested a little, in XML", [](json& d) {
         d["units"][5]["state"] = toBase64(text("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>" +
                                                repeated("<array>", 20) + "<array/>" + repeated("</array>", 20) +
                                                "</dict></plist>"));
     }, Outcome::accepted},
    {"a state that is not base64", [](json& d) { d["units"][5]["state"] = "abc"; }, Outcome::unreadable},
    {"a state with bits after its end", [](json& d) { d["units"][5]["state"] = "QR=="; }, Outcome::unreadable},
    {"a mono source", [](json& d) { d["sources"][1] = {{"left", 5}, {"right", 5}}; }, Outcome::accepted},
    {"a source two channels wide", [](json& d) { d["sources"][1] = {{"left", 0}, {"right", 2}}; }, Outcome::invalid},
    {"a source below zero", [](json& d) { d["sources"][1] = {{"left", -1}, {"right", 0}}; }, Outcome::invalid},
    {"a source backwards", [](json& d) { d["sources"][1] = {{"left", 3}, {"right", 2}}; }, Outcome::invalid},
    {"a source past channel 65535", [](json& d) { d["sources"][1] = {{"left", 65535}, {"right", 65536}}; }, Outcome::invalid},
    {"a source with int32's last channels", [](json& d) { d["sources"][1] = {{"left", 2147483647}, {"right", 2147483647}}; }, Outcome::invalid},
    {"a source on a track with an instrument", [](json& d) { d["sources"][0] = {{"left", 0}, {"right", 1}}; }, Outcome::invalid},
    {"a source wider than 32 bits", [](json& d) { d["sources"][1] = {{"left", 4294967296}, {"right", 0}}; }, Outcome::unreadable},
    {"master pan -0", [](json& d) { d["levels"][4]["pan"] = -0.0; }, Outcome::accepted},
    {"master pan 0.01", [](json& d) { d["levels"][4]["pan"] = 0.01; }, Outcome::invalid},
    {"master muted", [](json& d) { d["levels"][4]["mute"] = true; }, Outcome::invalid},
    {"master sequencing", [](json& d) { d["levels"][4]["sequence"] = true; }, Outcome::invalid},
    {"a track at -60 and +6 dB", [](json& d) { d["levels"][0]["db"] = -60; d["levels"][1]["db"] = 6; }, Outcome::accepted},
    {"a track at +6.01 dB", [](json& d) { d["levels"][1]["db"] = 6.01; }, Outcome::invalid},
    {"a track panned past the right", [](json& d) { d["levels"][1]["pan"] = 1.0001; }, Outcome::invalid},
    {"velocity 0", [](json& d) { d["piano"]["velocity"] = 0; }, Outcome::invalid},
    {"velocity 128", [](json& d) { d["piano"]["velocity"] = 128; }, Outcome::invalid},
    {"velocity 256", [](json& d) { d["piano"]["velocity"] = 256; }, Outcome::unreadable},
    {"velocity -1", [](json& d) { d["piano"]["velocity"] = -1; }, Outcome::unreadable},
    {"channel 15", [](json& d) { d["piano"]["channel"] = 15; }, Outcome::accepted},
    {"channel 16", [](json& d) { d["piano"]["channel"] = 16; }, Outcome::invalid},
    {"octave -1", [](json& d) { d["piano"]["octave"] = -1; }, Outcome::accepted},
    {"octave 8", [](json& d) { d["piano"]["octave"] = 8; }, Outcome::accepted},
    {"octave -2", [](json& d) { d["piano"]["octave"] = -2; }, Outcome::invalid},
    {"octave 9", [](json& d) { d["piano"]["octave"] = 9; }, Outcome::invalid},
    {"tempo 30", [](json& d) { d["tempo"] = 30; }, Outcome::accepted},
    {"tempo 300", [](json& d) { d["tempo"] = 300.0; }, Outcome::accepted},
    {"tempo 29.99", [](json& d) { d["tempo"] = 29.99; }, Outcome::invalid},
    {"tempo 300.01", [](json& d) { d["tempo"] = 300.01; }, Outcome::invalid},
    {"tempo as text", [](json& d) { d["tempo"] = "120"; }, Outcome::unreadable},
    {"focus 3", [](json& d) { d["focus"] = 3; }, Outcome::accepted},
    {"focus 4", [](json& d) { d["focus"] = 4; }, Outcome::invalid},
    {"focus 1.0", [](json& d) { d["focus"] = 1.0; }, Outcome::unreadable},
    {"pair 65534", [](json& d) { d["pair"] = 65534; }, Outcome::accepted},
    {"pair 65535", [](json& d) { d["pair"] = 65535; }, Outcome::invalid},
    {"pair -1", [](json& d) { d["pair"] = -1; }, Outcome::invalid},
    {"bypass missing", [](json& d) { d["units"][3].erase("bypass"); }, Outcome::unreadable},
    {"bypass as a number", [](json& d) { d["units"][3]["bypass"] = 1; }, Outcome::unreadable},
    {"a type wider than 32 bits", [](json& d) { d["units"][2]["plugin"]["type"] = 4294967296; }, Outcome::unreadable},
    {"a plug-in without a name", [](json& d) { d["units"][2]["plugin"].erase("name"); }, Outcome::unreadable},
    {"tempo missing", [](json& d) { d.erase("tempo"); }, Outcome::unreadable},
    {"sources missing", [](json& d) { d.erase("sources"); }, Outcome::unreadable},
    {"a source that is a number", [](json& d) { d["sources"][2] = 3; }, Outcome::unreadable},
    {"units as an object", [](json& d) { d["units"] = json::object(); }, Outcome::unreadable},
    {"extra keys everywhere",
     [](json& d) {
         d["comment"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
         d["units"][0]["colour"] = "red";
         d["levels"][0]["meter"] = true;
         d["piano"]["layout"] = "qwertz";
     },
     Outcome::accepted},
    {"the top level an array", [](json& d) { d = json::array({d}); }, Outcome::unreadable},
};

TEST(SessionFormat, DocumentsAreAcceptedOrRefusedAsTheirCaseSays) {
    for (const Case& c : cases) {
        json document = sampleJson();
        c.change(document);
        EXPECT_EQ(outcomeOf(document.dump()), c.outcome) << c.name;
    }
}

TEST(SessionFormat, TheFuzzSeedsAreSessions) {
    int seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(SESSION_SEEDS)) {
        EXPECT_NO_THROW(readSession(entry.path())) << entry.path();
        ++seeds;
    }
    EXPECT_GE(seeds, 2);
}

TEST(SessionFormat, TextsThatAreNoSessionAreUnreadable) {
    const std::string nested = std::string(2000, '[') + std::string(2000, ']');
    for (const std::string text : {"", "{", "not json", "{\"version\": 1,}", "\"a\"", "null",
                                   "{\"output\": \"\xff\"}", nested.c_str()})
        EXPECT_EQ(outcomeOf(text), Outcome::unreadable) << text.substr(0, 40);
}

TEST(SessionFormat, ASessionComesBackAsItWasWhateverTheOrderOfItsKeys) {
    const Session sample = sampleSession();
    EXPECT_EQ(decodeSession(encodeSession(sample)), sample);

    // The same document with its keys reversed at every level.
    std::function<json(const json&)> reversed = [&](const json& j) -> json {
        if (j.is_array()) {
            json out = json::array();
            for (const auto& item : j) out.push_back(reversed(item));
            return out;
        }
        if (!j.is_object()) return j;
        std::string text = "{";
        std::vector<std::pair<std::string, json>> items;
        for (const auto& item : j.items()) items.emplace_back(item.key(), item.value());
        for (auto it = items.rbegin(); it != items.rend(); ++it)
            text += (text.size() > 1 ? "," : "") + json(it->first).dump() + ":" + reversed(it->second).dump();
        return json::parse(text + "}", nullptr, true, false);
    };
    const std::string text = encodeSession(sample);
    const std::string flipped = reversed(json::parse(text)).dump();
    EXPECT_NE(flipped.find("\"sources\""), std::string::npos);
    EXPECT_EQ(decodeSession(flipped), sample);
}

TEST(SessionFormat, TheWriterLeavesAbsentFieldsOutAndWritesEmptySourcesAsNull) {
    Session s = sampleSession();
    s.input.reset();
    const json d = json::parse(encodeSession(s));
    EXPECT_FALSE(d.contains("input"));
    EXPECT_FALSE(d["units"][1].contains("plugin"));
    EXPECT_FALSE(d["units"][8].contains("state"));
    EXPECT_TRUE(d["sources"][0].is_null());
    EXPECT_EQ(d["sources"][1], (json{{"left", 0}, {"right", 1}}));
    // States are binary property lists in padded standard base64.
    const std::string state = d["units"][0]["state"];
    EXPECT_EQ(state.size() % 4, 0u);
    auto bytes = fromBase64(state);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->begin() + 8), "bplist00");
}

TEST(SessionFormat, Base64AsTheStandardDefinesIt) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (auto [plain, coded] : vectors) {
        const platform::Bytes bytes(plain, plain + std::strlen(plain));
        EXPECT_EQ(toBase64(bytes), coded);
        EXPECT_EQ(fromBase64(coded), bytes) << coded;
    }
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "=Zm9", "Zg==Zg=="})
        EXPECT_FALSE(fromBase64(bad)) << bad;
}

TEST(SessionFormat, AWriterRefusesADocumentAboveTheLimit) {
    Session s = sampleSession();
    s.units[0].state = stateOf("Big", 3 * 16 * 1024 * 1024 + 1);  // base64 above 64 MiB
    try {
        encodeSession(s);
        FAIL() << "encoded";
    } catch (const HostError& e) {
        EXPECT_EQ(e.message, "Session exceeds 64 MiB");
    }
}

}  // namespace
}  // namespace tb::test
