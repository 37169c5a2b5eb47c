// The session document: its JSON form, what a reader accepts, and every check.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "rack/HostError.h"
#include "session/Base64.h"
#include "session/BinaryLists.h"
#include "session/Documents.h"
#include "support/BoundedChild.h"

namespace tb::test {
namespace {

using nlohmann::json;

// badState: refused with the property-list reader's own message. The last ones are a
// reader that went wrong: another message, or past its bounds.
enum class Outcome { accepted, invalid, unreadable, badState, otherMessage, crashed, tooLarge, tooSlow };

// GoogleTest prints the two outcomes of a failed EXPECT_EQ through this operator, so a failing
// case reads "bad state" instead of a bare number.
std::ostream& operator<<(std::ostream& out, Outcome o) {
    // The enumerator's value is the index here, so the names must keep the order and the number of
    // the enumerators in Outcome: badState is 3 and gives names[3], "bad state". An enumerator
    // added without its name would shift the later names or read past the end of the array.
    const char* names[] = {"accepted", "invalid", "unreadable", "bad state", "another message", "crashed",
                           "too large", "too slow"};
    return out << names[int(o)];
}

// `change` edits a fresh copy of the sample document in place, and `outcome` is what reading the
// result must give. The outcome also chooses the memory bound the case runs under, so a wrong one
// can show up as "too large" rather than as a plain mismatch.
struct Case {
    const char* name;
    std::function<void(json&)> change;
    Outcome outcome;
};

// Starting from the writer's own output means a case differs from an accepted document just by its
// change. The text is parsed again on each call, so no caller sees another's edits.
json sampleJson() { return json::parse(encodeSession(sampleSession())); }

// Turns the exceptions of decodeSession into a value that can be compared and sent between
// processes. Exceptions of other types are not caught here and pass on to the caller.
Outcome outcomeOf(const std::string& text) {
    try {
        decodeSession(text);
        return Outcome::accepted;
    } catch (const HostError& e) {
        // The exact text matters, because HostError carries other refusals too, such as "Session
        // exceeds 64 MiB". Those become otherMessage, which no case expects, so a document refused
        // for the wrong reason fails its case.
        return e.message == "Invalid or incompatible Tonebench session" ? Outcome::invalid : Outcome::otherMessage;
    } catch (const SessionReadError& e) {
        // An empty description counts as otherMessage, so a case that expects `unreadable` also
        // checks that the error has something to tell the user.
        return e.description.empty() ? Outcome::otherMessage : Outcome::unreadable;
    } catch (const PlatformFailure& e) {
        return e.error.description == platform::unreadableListText ? Outcome::badState : Outcome::otherMessage;
    }
}

// What reading one document may take: for the largest state accepted a few hundred
// MiB, for a refusal little more than the document and the states it read before;
// a state that expands without bound goes far past either.
const Bounds accepting{uint64_t(1) << 30, std::chrono::seconds(30)};
// A quarter of the memory an accepted document may use, 256 MiB against 1 GiB. A reader that first
// expands a state and only then refuses it would end as tooLarge here, although its message was
// the right one.
const Bounds refusing{uint64_t(256) << 20, std::chrono::seconds(30)};

// Reads the document in a child process within the bounds for `expected`.
Outcome boundedOutcomeOf(const std::string& text, Outcome expected) {
    // The outcome leaves the child as an int status and is cast back below, which works because
    // the enumerators are the small numbers 0 to 7. Running in a child also keeps a stack overflow
    // or endless expansion in one case from ending the whole test program.
    const BoundedRun run = runBounded([&] { return int(outcomeOf(text)); },
                                      expected == Outcome::accepted ? accepting : refusing);
    switch (run.end) {
    case BoundedRun::End::exited: return Outcome(run.status);
    case BoundedRun::End::crashed: return Outcome::crashed;
    case BoundedRun::End::tooLarge: return Outcome::tooLarge;
    case BoundedRun::End::tooSlow: return Outcome::tooSlow;
    }
    // Reached only when `run.end` is none of the values handled above. As no case expects
    // `crashed`, such a run still fails its case.
    return Outcome::crashed;
}

// The defaults of 1 are there because a subtype or maker of 0 is refused: a case about slots must
// not fail for that reason instead. `kind` is compared as a std::string since comparing two char
// pointers would compare addresses. Any kind other than "aumu" or "aufx" gives "aumf".
json plugin(const char* kind, uint32_t subtype = 1, uint32_t maker = 1) {
    const platform::FourCC type = platform::fourcc(kind == std::string("aumu") ? "aumu"
                                                   : kind == std::string("aufx") ? "aufx"
                                                                                : "aumf");
    return {{"type", type}, {"subtype", subtype}, {"maker", maker}, {"brand", "B"}, {"name", "N"}};
}

// A binary property list of arrays nested `depth` deep, each holding the next.
platform::Bytes nestedBinary(uint32_t depth) {
    // The innermost array is added first, because an array can only name indexes that exist; the
    // result is depth + 1 arrays. A level costs 5 bytes for the object and 8 in the offset table,
    // so 200000 levels take about 2.6 MB. The top object is an array, which alone would give
    // `invalid`; getting badState shows that the list was refused while being parsed, before the
    // check for a dictionary.
    BinaryList list;
    uint64_t next = list.array({});
    for (uint32_t i = 0; i < depth; ++i) next = list.array({next});
    return list.bytes(next);
}

// A state whose value `k` is an array of `count` references to `item`.
platform::Bytes repeating(uint64_t count, uint64_t (*item)(BinaryList&)) {
    // The item is stored once and each reference to it takes 4 bytes, so a small file reaches a
    // large total. Reading counts count + 3 objects when the item is a single one: the dictionary,
    // its key, the array and the repeated item. `item` is a plain function pointer, so the lambdas
    // passed here cannot capture anything.
    BinaryList list;
    const uint64_t one = item(list);
    return stateHolding(list, list.array(BinaryList::Refs(count, one)));
}

// Both limits come from the platform, so cases built from them stay at the edge when the limits
// change. Cases with fixed sizes do not follow: the tree of 65 blobs of 1 MiB below, for one, is
// refused only while the byte limit is less than that.
const uint64_t objectLimit = platform::maximumExtent.objects;
const uint64_t byteLimit = platform::maximumExtent.bytes;

// The session's one state: the states of a session share the limit.
void onlyState(json& d, const platform::Bytes& state) {
    // The sample has states in units 0, 2, 9 and 17. Left in, they would use part of the shared
    // allowance, and a state of exactly the limit would be refused. Erasing a key that a unit does
    // not have does nothing.
    for (json& unit : d["units"]) unit.erase("state");
    d["units"][5]["state"] = toBase64(state);
}

// XML lists: a dictionary holding `body` under "k".
std::string xmlState(const std::string& body) {
    // `body` goes in as markup without escaping, so it must be balanced XML. Cases that need their
    // own prolog or document type write the whole text themselves.
    return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>k</key>" + body + "</dict></plist>";
}

platform::Bytes text(const std::string& s) { return platform::Bytes(s.begin(), s.end()); }

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// The property-list writer returns no bytes for a tree it refuses, and that would become an empty
// string here. A case using this helper therefore needs a writable tree, or it would test the
// empty state instead.
std::string base64(const platform::Property& p) { return toBase64(platform::toBinaryPropertyList(p)); }

// Most changes hold a single fault, so the outcome can be traced to one check. Units 3 and 5 are
// empty in the sample and serve as free places for plug-ins and states. Where a case puts its
// state in unit 5 without onlyState, the sample's own states are read as well and count towards
// the shared limits.
const Case cases[] = {
    {"the sample", [](json&) {}, Outcome::accepted},
    {"no output", [](json& d) { d.erase("output"); }, Outcome::invalid},
    {"null output", [](json& d) { d["output"] = nullptr; }, Outcome::invalid},
    {"no input", [](json& d) { d.erase("input"); }, Outcome::accepted},
    {"null input and null optional fields",
     [](json& d) {
         // Unit 3 has neither a plug-in nor a state in the sample, so the two nulls below are
         // added keys, and only `input` loses a value. Null must read like an absent field here,
         // unlike `output`, where both null and absence are refused.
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
         // The marker 0x52 is a string (high nibble 5) of length 2 (low nibble), followed by its
         // characters. Searching for all three bytes finds the key itself and not a stray "ab".
         const uint8_t key[] = {0x52, 'a', 'b'};
         auto at = std::search(state.begin(), state.end(), std::begin(key), std::end(key));
         // A failed ASSERT returns from this lambda only. The document then stays unchanged and is
         // accepted, so the case fails a second time in the loop that runs it.
         ASSERT_NE(at, state.end());
         // Overwriting the "b" in place keeps the length and the offset table right, which leaves
         // the zero as the only fault.
         at[2] = 0;
         d["units"][5]["state"] = toBase64(state);
     }, Outcome::badState},
    {"a state nested deeply, in binary", [](json& d) {
         d["units"][5]["state"] = toBase64(nestedBinary(200000));
     }, Outcome::badState},
    {"a state nested deeply, in XML", [](json& d) {
         // Each level is 15 characters, so the text is about 4.5 MB and 6 MB in base64, far from
         // the session's size limit. Depth has to be what refuses it: a parser that recurses once
         // a level could run out of stack and end as `crashed`.
         const int n = 300000;
         d["units"][5]["state"] = toBase64(text(xmlState(repeated("<array>", n) + repeated("</array>", n))));
     }, Outcome::badState},
    {"a state nested a little, in XML", [](json& d) {
         // The counterpart of the deep cases: 21 arrays inside the dictionary must still be read,
         // so a nesting check that is too strict fails here.
         d["units"][5]["state"] = toBase64(text(xmlState(repeated("<array>", 20) + "<array/>" + repeated("</array>", 20))));
     }, Outcome::accepted},
    // Shapes that expand when read: every reference to an object counts.
    {"a state of arrays that each hold the next twice, 30 deep", [](json& d) {
         // Thirty arrays of 9 bytes reach the boolean 2^30 times, about a thousand million.
         // Following each reference before counting would break the memory or time bound instead
         // of giving badState.
         BinaryList list;
         d["units"][5]["state"] = toBase64(stateHolding(list, doubling(list, list.boolean(), 30)));
     }, Outcome::badState},
    {"a state of dictionaries that each hold the next twice, 30 deep", [](json& d) {
         // Each level refers to the same two key strings, so a dictionary that is reached adds two
         // keys besides its two values, and the total grows faster than with arrays.
         BinaryList list;
         d["units"][5]["state"] = toBase64(stateHolding(list, doubling(list, list.boolean(), 30, true)));
     }, Outcome::badState},
    {"a state reaching one object more than the limit", [](json& d) {
         // The dictionary, its key and the array: three.
         onlyState(d, repeating(objectLimit - 2, [](BinaryList& l) { return l.boolean(); }));
     }, Outcome::badState},
    {"a state reaching as many objects as the limit, and nearly as many bytes", [](json& d) {
         // objectLimit - 3 references plus the dictionary, its key and the array make exactly
         // objectLimit. With the case above, which has one reference more, this pins the limit
         // from both sides.
         onlyState(d, repeating(objectLimit - 3, [](BinaryList& l) { return l.string(std::string(63, 's')); }));
     }, Outcome::accepted},
    {"a state of one string reached for more bytes than the limit", [](json& d) {
         // The division makes the string's references add up to byteLimit when that is a multiple
         // of 65536, and the key's own byte takes the total past it. The number of references
         // stays small, so it is the bytes and not the objects that are tested.
         d["units"][5]["state"] = toBase64(repeating(byteLimit / 65536, [](BinaryList& l) { return l.string(std::string(65536, 's')); }));
     }, Outcome::badState},
    {"a state of one data object reached for more bytes than the limit, through nested arrays", [](json& d) {
         // Six levels of doubling give 2^6 = 64 references to 1 MiB of data, 64 MiB in all, from a
         // file of little more than 1 MiB. Only 129 objects are reached (64 data, 63 arrays, the
         // dictionary and its key), so the object limit plays no part.
         BinaryList list;
         d["units"][5]["state"] = toBase64(stateHolding(list, doubling(list, list.data(1 << 20), 6)));
     }, Outcome::badState},
    {"a state whose table holds more objects than the limit", [](json& d) {
         // Only three objects can be reached from the top. The other table entries repeat the
         // offset of the last object, so the refusal has to come from the size of the table and
         // not from walking the tree.
         BinaryList list;
         d["units"][5]["state"] = toBase64(list.bytes(list.dict({list.string("k")}, {list.boolean()}), objectLimit + 1));
     }, Outcome::badState},
    {"two states that fit alone but not together", [](json& d) {
         // Each state reaches objectLimit / 2 + 3 objects, which fits. Together they reach about
         // six more than the limit, so a reader that started counting afresh for each state would
         // accept the document.
         const platform::Bytes half = repeating(objectLimit / 2, [](BinaryList& l) { return l.boolean(); });
         d["units"][5]["state"] = d["units"][6]["state"] = toBase64(half);
     }, Outcome::badState},
    {"a state that holds itself", [](json& d) {
         BinaryList list;
         // The array needs its own index among its items, so the index is reserved first and the
         // content set afterwards. Until setArray runs the object has no bytes at all, so it must
         // be filled before the list is written out.
         const uint64_t loop = list.reserve();
         list.setArray(loop, {list.boolean(), loop});
         d["units"][5]["state"] = toBase64(stateHolding(list, loop));
     }, Outcome::badState},
    {"a state of more XML elements than the limit", [](json& d) {
         // The elements alone reach the limit, and the array, the dictionary and its key take it
         // three past. `repeated` takes an int, so the cast needs an object limit that fits in
         // one.
         d["units"][5]["state"] = toBase64(text(xmlState("<array>" + repeated("<true/>", int(objectLimit)) + "</array>")));
     }, Outcome::badState},
    {"an XML state whose entities expand", [](json& d) {
         // The entities nest, but the string expands to only about a thousand characters. The
         // refusal thus rests on the use of entities and not on the size they reach.
         d["units"][5]["state"] = toBase64(text(
             "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"aaaaaaaaaaaaaaaa\">"
             "<!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;\">]><plist version=\"1.0\"><dict>"
             "<key>k</key><string>&b;&b;&b;&b;</string></dict></plist>"));
     }, Outcome::badState},
    {"an XML state nested deeply behind closing tags in a comment", [](json& d) {
         // A depth count that took the commented tags for real ones would fall from 1 to -299999,
         // climb back to 1 over the real opening tags and never notice any depth. The n + 1
         // closing tags at the end match the n inner arrays and the outer one, so the XML is
         // balanced.
         const int n = 300000;
         d["units"][5]["state"] = toBase64(text(xmlState("<array><!--" + repeated("</array>", n) + "-->" +
                                                         repeated("<array>", n) + repeated("</array>", n + 1))));
     }, Outcome::badState},
    {"an XML state nested deeply behind closing tags in CDATA", [](json& d) {
         // The same miscount by another way: in CDATA the closing tags are the text of a string
         // and close nothing.
         const int n = 300000;
         d["units"][5]["state"] = toBase64(text(xmlState("<array><string><![CDATA[" + repeated("</array>", n) +
                                                         "]]></string>" + repeated("<array>", n) +
                                                         repeated("</array>", n + 1))));
     }, Outcome::badState},
    {"an XML state nested deeply after an empty processing instruction", [](json& d) {
         const int n = 300000;
         // Written out in full because xmlState starts with a declaration that contains "?>". Here
         // that pair appears nowhere after "<?", so a depth check that searched for it would skip
         // the rest of the text and miss the nesting.
         d["units"][5]["state"] = toBase64(text("<?><plist version=\"1.0\"><dict><key>k</key>" + repeated("<array>", n) +
                                                repeated("</array>", n) + "</dict></plist>"));
     }, Outcome::badState},
    {"an XML state nested deeply in tags whose quotes hold \"/>\"", [](json& d) {
         const int n = 300000;
         // A check that ended the tag at the first ">" would see `<array x="/>` and take it for an
         // empty element, so its depth would never grow. The tag really ends after the closing
         // quote and does open a level.
         d["units"][5]["state"] = toBase64(text(xmlState(repeated("<array x=\"/>/\">", n) + repeated("</array>", n))));
     }, Outcome::badState},
    {"an XML state with empty arrays beside each other", [](json& d) {
         // Guards against the opposite mistake. All 2000 inner arrays are empty and close
         // themselves, so the depth never passes one below the outer array; a check that missed
         // the closing slash would count 2000 levels and refuse them.
         d["units"][5]["state"] = toBase64(text(xmlState("<array>" + repeated("<array/><array x=\"/\"/>", 1000) + "</array>")));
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
    {"a track at -60.01 dB", [](json& d) { d["levels"][2]["db"] = -60.01; }, Outcome::invalid},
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
    {"focus -1", [](json& d) { d["focus"] = -1; }, Outcome::invalid},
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
         // Unknown keys are tried at the top level and inside a unit, a level and the piano, since
         // each is read as an object of its own.
         d["comment"] = {{"nested", {1, 2, {{"x", nullptr}}}}};
         d["units"][0]["colour"] = "red";
         d["levels"][0]["meter"] = true;
         d["piano"]["layout"] = "qwertz";
     },
     Outcome::accepted},
    // Two faults at once: the first check that fails gives the outcome.
    {"tempo as text and focus 4", [](json& d) { d["tempo"] = "120"; d["focus"] = 4; }, Outcome::unreadable},
    {"focus 4 and a state that is no property list",
     [](json& d) { d["focus"] = 4; d["units"][5]["state"] = toBase64({1, 2, 3, 4}); }, Outcome::invalid},
    {"a state that is no property list and a source on a track with an instrument", [](json& d) {
         // Read with the two cases above, this fixes the order of the checks: a field of the wrong
         // type comes before a value out of range, that comes before the contents of a state, and
         // those come before a source on an instrument's track. Reordering the checks in the
         // reader changes which error a user sees.
         d["units"][5]["state"] = toBase64({1, 2, 3, 4});
         d["sources"][0] = {{"left", 0}, {"right", 1}};
     }, Outcome::badState},
    {"the top level an array", [](json& d) { d = json::array({d}); }, Outcome::unreadable},
    // Controller bindings: an older file has none; a bad one fails the reading.
    {"controllers null", [](json& d) { d["controllers"] = nullptr; }, Outcome::accepted},
    {"controllers as an object", [](json& d) { d["controllers"] = json::object(); }, Outcome::unreadable},
    {"a controller above 127",
     [](json& d) { d["controllers"] = {{{"controller", 128}, {"channel", 0}, {"control", "fader"}, {"strip", 0}}}; },
     Outcome::unreadable},
    {"a channel above 15",
     [](json& d) { d["controllers"] = {{{"controller", 1}, {"channel", 16}, {"control", "fader"}, {"strip", 0}}}; },
     Outcome::unreadable},
    {"an unknown control",
     [](json& d) { d["controllers"] = {{{"controller", 1}, {"channel", 0}, {"control", "tempo"}, {"strip", 0}}}; },
     Outcome::unreadable},
    {"the master's pan",
     [](json& d) { d["controllers"] = {{{"controller", 1}, {"channel", 0}, {"control", "pan"}, {"strip", 4}}}; },
     Outcome::unreadable},
    {"a parameter of slot 19",
     [](json& d) {
         // There are 19 units, so 18 is the last slot and 19 the first one past it. Faults in a
         // binding give `unreadable`, not the `invalid` that a plug-in in the wrong slot gives.
         d["controllers"] = {{{"controller", 1}, {"channel", 0}, {"control", "parameter"}, {"slot", 19}, {"parameter", 0}}};
     },
     Outcome::unreadable},
    {"a parameter binding without its parameter",
     [](json& d) { d["controllers"] = {{{"controller", 1}, {"channel", 0}, {"control", "parameter"}, {"slot", 2}}}; },
     Outcome::unreadable},
};

// Each case is read in a child process of bounded memory and time.
TEST(SessionFormat, DocumentsAreAcceptedOrRefusedAsTheirCaseSays) {
    for (const Case& c : cases) {
        // A new sample each time keeps the changes from adding up. The change is made in this
        // process, and only the resulting text is read in the child.
        json document = sampleJson();
        c.change(document);
        EXPECT_EQ(boundedOutcomeOf(document.dump(), c.outcome), c.outcome) << c.name;
    }
}

TEST(SessionFormat, TheFuzzSeedsAreSessions) {
    int seeds = 0;
    // Every entry of the folder must be a readable session, so a file of another kind put there
    // fails the test. These are read in this process, without bounds on memory or time.
    for (const auto& entry : std::filesystem::directory_iterator(SESSION_SEEDS)) {
        EXPECT_NO_THROW(readSession(entry.path())) << entry.path();
        ++seeds;
    }
    // Without a least number, an empty folder would pass the test unnoticed.
    EXPECT_GE(seeds, 2);
}

// Real states read as dictionaries; the hostile ones among them ("refused-…") not at
// all. What the fuzzer once found ("finding-…") it runs again itself.
TEST(SessionFormat, TheStateFuzzSeedsAreReadOrRefusedAsTheirNamesSay) {
    // Counts only the states that must be readable, so the minimum at the end cannot be met by
    // refused states or findings.
    int real = 0;
    for (const auto& entry : std::filesystem::directory_iterator(STATE_SEEDS)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("finding-")) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const platform::Bytes state{std::istreambuf_iterator<char>(in), {}};
        std::string error;
        const auto parsed = platform::parsePropertyList(state, error);
        if (name.starts_with("refused-")) {
            // Only the refusal is checked here; its message is compared in the badState cases
            // above.
            EXPECT_FALSE(parsed) << entry.path();
            continue;
        }
        // Being parsed is not enough: a session accepts a state only if its top object is a
        // dictionary.
        EXPECT_TRUE(parsed && parsed->get<platform::PropertyDict>()) << entry.path() << ": " << error;
        ++real;
    }
    EXPECT_GE(real, 10);
}

// The writer refuses what its reader would refuse or read back otherwise.
TEST(SessionFormat, StatesThatWouldNotReadBackTheSameAreNotWritten) {
    using platform::Property, platform::PropertyArray, platform::PropertyDict;
    // The loop starts at 1 because the empty array is already one level: nested(1) is [] and
    // nested(3) is [[[]]]. The state's dictionary adds one more, so nested(maximumNesting - 1)
    // lands exactly on the limit.
    const auto nested = [](int depth) {
        Property p = PropertyArray{};
        for (int i = 1; i < depth; ++i) p = PropertyArray{p};
        return p;
    };
    // `written` tells whether the writer must produce bytes. Strings with a zero character are
    // given an explicit length, as they would otherwise end at the zero. The date of -3e9 seconds
    // lies beyond the 2147483648 that a signed 32-bit number can hold.
    const struct {
        const char* name;
        Property value;  // under "k"
        bool written;
    } trees[] = {
        {"text in several scripts", "h\u00e9llo \u00b7 \u65e5\u672c \U0001f3b5", true},
        {"text that is not UTF-8", "caf\xe9", false},
        {"an overlong encoding", "\xc0\xaf", false},
        {"an encoded surrogate", "\xed\xa0\x80", false},
        {"a code point past U+10FFFF", "\xf4\x90\x80\x80", false},
        {"a truncated sequence", "\xe6\x97", false},
        {"text with a zero character", std::string("a\0b", 3), false},
        {"a key that is not UTF-8", PropertyDict{{"\xff", 1}}, false},
        {"a key with a zero character", PropertyDict{{std::string("a\0b", 3), 1}}, false},
        {"arrays nested as deeply as a reader takes, in the state", nested(platform::maximumNesting - 1), true},
        {"arrays nested one deeper", nested(platform::maximumNesting), false},
        {"more bytes than a reader takes", PropertyArray(65, platform::Bytes(1 << 20)), false},
        {"a date with a fraction of a second", platform::PropertyDate{86400.25}, true},
        {"a date less than a second before 2001", platform::PropertyDate{-0.25}, true},
        {"a date beyond 32 bits of seconds", platform::PropertyDate{-3e9}, false},
        {"a date that is no number", platform::PropertyDate{std::nan("")}, false},
    };
    for (const auto& t : trees) {
        const PropertyDict state{{"k", t.value}};
        const platform::Bytes written = platform::toBinaryPropertyList(state);
        // The writer reports a refusal by returning no bytes rather than by throwing, so callers
        // have to check for an empty result.
        EXPECT_EQ(!written.empty(), t.written) << t.name;
        if (written.empty()) continue;
        std::string error;
        const auto read = platform::parsePropertyList(written, error);
        // The trees are compared exactly, dates included. The fractions used are quarters, which a
        // double holds without rounding.
        EXPECT_TRUE(read && *read == Property(state)) << t.name;
    }

    // As many objects as a reader takes are written; one more is not.
    const auto ofObjects = [](uint64_t objects) {
        // Builds a tree of exactly `objects` objects, which must be at least 3, because the
        // unsigned subtraction below would wrap otherwise.
        PropertyArray outer;
        // The dictionary, its key and the outer array, then arrays of numbers.
        for (uint64_t left = objects - 3; left > 0;) {
            // One object of what is left pays for the inner array and up to 1024 for its items.
            // For 2052 objects, 2049 are left at first: a pass with 1024 items leaves 1024, and a
            // pass with 1023 items leaves 0. With one left, an empty array uses it up, so the
            // count never falls below zero.
            const uint64_t items = std::min<uint64_t>(left - 1, 1024);
            outer.emplace_back().value = PropertyArray(size_t(items), Property(7));
            left -= items + 1;
        }
        return PropertyDict{{"k", std::move(outer)}};
    };
    EXPECT_FALSE(platform::toBinaryPropertyList(ofObjects(objectLimit)).empty());
    EXPECT_TRUE(platform::toBinaryPropertyList(ofObjects(objectLimit + 1)).empty());
}

TEST(SessionFormat, TextsThatAreNoSessionAreUnreadable) {
    const std::string nested = std::string(2000, '[') + std::string(2000, ']');
    // The list holds char pointers, hence c_str(), and each is copied into a string up to its
    // first zero. The texts cover broken JSON, valid JSON that is no object, bytes that are not
    // UTF-8 and 2000 nested arrays.
    for (const std::string text : {"", "{", "not json", "{\"version\": 1,}", "\"a\"", "null",
                                   "{\"output\": \"\xff\"}", nested.c_str()})
        EXPECT_EQ(outcomeOf(text), Outcome::unreadable) << text.substr(0, 40);
}

TEST(SessionFormat, ASessionComesBackAsItWasWhateverTheOrderOfItsKeys) {
    const Session sample = sampleSession();
    // The sample has units without a plug-in, a plug-in without a state, empty sources and
    // fractional levels, so comparing whole sessions covers the optional parts too.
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

TEST(SessionFormat, ControllerBindingsComeBackAndAreLeftOutWhenThereAreNone) {
    Session s = sampleSession();
    EXPECT_FALSE(json::parse(encodeSession(s)).contains("controllers")) << "older readers see the file as before";
    using engine::ControlKind;
    // One binding for each kind of control, with values at the edges: controller 127 and channel
    // 15 are the highest a reader takes. Strip 4 is the master, which may have a fader bound but
    // not a pan, so the pan is on strip 3.
    s.controllers = {{{74, 0}, {ControlKind::parameter, 2, 7}},
                     {{7, 15}, {ControlKind::fader, 4, 0}},
                     {{10, 1}, {ControlKind::pan, 3, 0}},
                     {{127, 2}, {ControlKind::mute, 0, 0}}};
    const std::string text = encodeSession(s);
    EXPECT_EQ(decodeSession(text), s);
    // The comparison is exact, so a parameter binding must carry its slot and parameter and no
    // strip.
    EXPECT_EQ(json::parse(text)["controllers"][0],
              json::parse(R"({"controller":74,"channel":0,"control":"parameter","slot":2,"parameter":7})"));
}

TEST(SessionFormat, TheWriterLeavesAbsentFieldsOutAndWritesEmptySourcesAsNull) {
    Session s = sampleSession();
    // The sample has an input, so it is removed to see its key left out. Units 1 and 8 already
    // lack a plug-in and a state.
    s.input.reset();
    const json d = json::parse(encodeSession(s));
    EXPECT_FALSE(d.contains("input"));
    EXPECT_FALSE(d["units"][1].contains("plugin"));
    EXPECT_FALSE(d["units"][8].contains("state"));
    // A source belongs to a track by its position, so an empty one has to stay in the array as
    // null; leaving it out would move the later sources to other tracks.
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
    // The lengths from 0 to 6 cover both paddings and none. The last entry reaches the character
    // "/": the bits of ff fe fd split into 63, 63, 59 and 61, which are "/", "/", "7" and "9". The
    // empty text must decode to empty bytes, not to a failure.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (auto [plain, coded] : vectors) {
        const platform::Bytes bytes(plain, plain + std::strlen(plain));
        EXPECT_EQ(toBase64(bytes), coded);
        EXPECT_EQ(fromBase64(coded), bytes) << coded;
    }
    // Besides wrong padding and white space, this refuses bits left over after the last byte. In
    // "Zh==" the "h" is 33, binary 100001, and its low four bits belong to no byte, so they must
    // be zero as in "Zg==". Each sequence of bytes therefore has just one accepted text.
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zh==", "Zm9=", "Zm 9v", "Zm9v\n", "=Zm9", "Zg==Zg=="})
        EXPECT_FALSE(fromBase64(bad)) << bad;
}

TEST(SessionFormat, AWriterRefusesADocumentAboveTheLimit) {
    Session s = sampleSession();
    // Base64 turns 3 bytes into 4 characters, so 48 MiB become exactly 64 MiB and the extra byte
    // adds another group of 4. The size must also stay below the property-list writer's own byte
    // limit, past which stateOf would return nothing and the session would be small enough to
    // encode.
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
