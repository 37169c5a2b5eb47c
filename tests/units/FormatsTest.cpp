// What the formats that ship as shared objects share: their search folders, codes
// that never meet another format's, and the per-folder catalog cache, shown with
// LADSPA files from Debian.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/units/Codes.h"
#include "platform/units/formats/FileCatalog.h"
#include "platform/units/formats/SearchPath.h"
#include "platform/units/clap/ClapFormat.h"
#include "platform/units/ladspa/LadspaFormat.h"
#include "platform/units/vst3/Vst3Format.h"

namespace tb::platform::formats {
namespace {

namespace fs = std::filesystem;

// Checks what the file-based formats have in common: how search folders are chosen, how identities
// become codes, and when the catalog cache is reused, refreshed or dropped. The cache tests run on
// a temporary plug-in folder with a cache beside it, and tell a fresh answer from a remembered one
// by the counts in the report. A last test covers how the maker text of a LADSPA plug-in is cut
// down to a name.
TEST(SearchFolders, FollowEachFormatsConvention) {
    // A fixed HOME makes the expansion of ~ predictable; it stays set for the rest of the process.
    setenv("HOME", "/home/player", 1);
    // The flag decides what the variable does to the default folders. With true, "/a:/b/" gives
    // just /a and /b; with false, "/a" comes first and the defaults follow.
    const Locations replaces{"TB_TEST_PATH", true, {"/usr/lib/x", "~/.x"}};
    const Locations precedes{"TB_TEST_PATH", false, {"~/.x", "/usr/lib/x"}};
    struct Case {
        const Locations* locations;
        // Unset and empty differ: unset leaves the defaults, while an empty value that replaces
        // them leaves no folder at all.
        const char* variable;  // null: unset
        // A pinned path overrides both the variable and the defaults, and its repeated folder is
        // listed once.
        std::optional<std::string> pinned;
        // Order counts. Trailing slashes and empty entries disappear, and a repeated folder keeps
        // its first place: "/usr/lib/x::~/y" puts /usr/lib/x in front, so the default of that name
        // is not added again at the end.
        std::vector<std::string> folders;
    } cases[] = {
        {&replaces, nullptr, std::nullopt, {"/usr/lib/x", "/home/player/.x"}},
        {&replaces, "/a:/b/", std::nullopt, {"/a", "/b"}},
        {&replaces, "", std::nullopt, {}},
        {&precedes, "/a", std::nullopt, {"/a", "/home/player/.x", "/usr/lib/x"}},
        {&precedes, "/usr/lib/x::~/y", std::nullopt, {"/usr/lib/x", "/home/player/y", "/home/player/.x"}},
        {&precedes, "/a", std::string("/pinned:/pinned"), {"/pinned"}},
    };
    for (const Case& c : cases) {
        if (c.variable) setenv("TB_TEST_PATH", c.variable, 1);
        else unsetenv("TB_TEST_PATH");
        EXPECT_EQ(searchFolders(*c.locations, c.pinned), c.folders) << (c.variable ? c.variable : "(unset)");
    }
}

TEST(FormatCodes, AreStableAndNeverMeetLv2OrBuiltinCodes) {
    auto codes = formatCodes('-', "ladspa", {"1049:amp_stereo", "1048:amp_mono"});
    // Saved sessions name these: they must not change from one version to the next.
    EXPECT_EQ(quotedCode(codes[0].subtype), quotedCode(formatCodes('-', "ladspa", {"1049:amp_stereo"})[0].subtype));
    EXPECT_EQ(codes[0].maker >> 24, uint32_t('-'));
    EXPECT_NE(codes[0].subtype, codes[1].subtype);
    // The list is reversed here, so amp_mono comes first: a code may depend on the identity but
    // not on its place in the list.
    EXPECT_EQ(formatCodes('-', "ladspa", {"1048:amp_mono", "1049:amp_stereo"})[0].subtype, codes[1].subtype);
    // The same identity in another format gets other codes.
    auto dssi = formatCodes('+', "dssi", {"1049:amp_stereo"});
    EXPECT_NE(dssi[0].maker, codes[0].maker);
    EXPECT_NE(dssi[0].subtype, codes[0].subtype);
    // LV2 and built-in maker codes are letters and digits only, and each file format has
    // a mark of its own.
    EXPECT_EQ(quotedCode(codeFor("David Robillard")).find_first_of("-+~="), std::string::npos);
    std::set<char> marks;
    for (const Format* f : {&ladspa::format(), &ladspa::dssiFormat(), &clap::format(), &vst3::format()}) {
        // A mark outside letters and digits is what keeps these maker codes from equalling an LV2
        // or built-in one.
        EXPECT_FALSE(std::isalnum(static_cast<unsigned char>(f->mark))) << f->key;
        EXPECT_TRUE(marks.insert(f->mark).second) << f->key << " shares its mark";
    }

    std::vector<std::string> many;
    for (int i = 0; i < 20000; ++i) many.push_back(std::to_string(i) + ":label");
    std::set<std::pair<FourCC, FourCC>> seen;
    for (const Codes& c : formatCodes('-', "ladspa", many)) {
        // Subtype and maker identify a plug-in together, so the pair must be distinct for all
        // 20000 identities; one half alone may repeat.
        EXPECT_TRUE(seen.insert({c.subtype, c.maker}).second);
        EXPECT_FALSE(quotedCode(c.maker).empty());
    }
}

// Gives each test a fresh folder with two SDK files and no cache, so the first load has to
// describe both.
class FileCatalogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test runs going on at the same time apart, and remove_all clears
        // what an earlier run may have left under that name.
        root_ = fs::temp_directory_path() / ("tb-file-catalog-" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "plugins");
        for (const char* file : {"amp.so", "delay.so"}) fs::copy_file(sdk(file), root_ / "plugins" / file);
    }
    void TearDown() override { fs::remove_all(root_); }

    // LADSPA_PATH must be set and name a single folder, since its value is used whole and not
    // split at colons.
    static fs::path sdk(const char* file) { return fs::path(std::getenv("LADSPA_PATH")) / file; }

    // With `cached` false no cache folder is passed, so the answer comes from the files
    // themselves.
    FileCatalog load(bool cached = true) {
        return loadFileCatalog({"ladspa", ".so", {(root_ / "plugins").string()},
                                cached ? std::optional((root_ / "cache").string()) : std::nullopt,
                                ladspa::describe});
    }
    static std::vector<std::string> identities(const FileCatalog& c) {
        std::vector<std::string> out;
        for (const auto& p : c.plugins) out.push_back(p.identity);
        return out;
    }

    fs::path root_;
};

TEST_F(FileCatalogTest, TheCacheGivesTheSameListAndFollowsChangedFiles) {
    FileCatalog first = load();
    // Two files give three plug-ins. The delay comes before both amplifiers although amp.so sorts
    // first by file name, and index 2 below relies on this order.
    EXPECT_EQ(identities(first), (std::vector<std::string>{"1043:delay_5s", "1048:amp_mono", "1049:amp_stereo"}));
    EXPECT_EQ(first.report.describedFiles, 2u);
    EXPECT_EQ(first.plugins[2].maker, "Richard Furse (LADSPA example plugins)");
    EXPECT_EQ(first.plugins[2].type, kind::effect);
    EXPECT_EQ(first.plugins[2].audioInputs, 2u);

    FileCatalog again = load();
    EXPECT_EQ(again.report.cachedFiles, 2u);
    EXPECT_EQ(again.report.describedFiles, 0u);
    EXPECT_EQ(again.plugins, first.plugins);
    EXPECT_EQ(load(false).plugins, first.plugins);

    // Another plug-in copied over a cached file, a file that is no plug-in, a removal.
    fs::copy_file(sdk("filter.so"), root_ / "plugins" / "delay.so", fs::copy_options::overwrite_existing);
    std::ofstream(root_ / "plugins" / "notes.so") << "not a plug-in";
    FileCatalog changed = load();
    // The overwritten delay.so and the new notes.so are described; amp.so is unchanged and comes
    // from the cache.
    EXPECT_EQ(changed.report.describedFiles, 2u);
    EXPECT_EQ(identities(changed), (std::vector<std::string>{"1041:lpf", "1042:hpf", "1048:amp_mono", "1049:amp_stereo"}));
    EXPECT_EQ(load().report.describedFiles, 0u);  // the file that is no plug-in is remembered too
    fs::remove(root_ / "plugins" / "amp.so");
    // Entries of a deleted file must go, even though the cache had them.
    EXPECT_EQ(identities(load()), (std::vector<std::string>{"1041:lpf", "1042:hpf"}));
}

TEST_F(FileCatalogTest, ADamagedCacheIsNotTrusted) {
    FileCatalog first = load();
    for (const auto& entry : fs::directory_iterator(root_ / "cache")) {
        // Opening for both reading and writing keeps the contents, so the three bytes are
        // overwritten in place and the file's length stays the same. Damage therefore cannot be
        // noticed by size alone.
        std::fstream file(entry.path(), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(-3, std::ios::end);
        file << "!!!";
    }
    FileCatalog again = load();
    // Both files are described anew, and the list must equal the one from before the damage.
    EXPECT_EQ(again.report.describedFiles, 2u);
    EXPECT_EQ(again.plugins, first.plugins);
}

TEST(LadspaMakers, LoseTheirMailAddress) {
    EXPECT_EQ(ladspa::makerName("Steve Harris <steve@plugin.org>"), "Steve Harris");
    EXPECT_EQ(ladspa::makerName("Richard Furse (LADSPA example plugins)"), "Richard Furse (LADSPA example plugins)");
    // A text that is nothing but an address leaves an empty name, as does a null pointer.
    EXPECT_EQ(ladspa::makerName("<someone@example.org>"), "");
    EXPECT_EQ(ladspa::makerName(nullptr), "");
}

}  // namespace
}  // namespace tb::platform::formats
