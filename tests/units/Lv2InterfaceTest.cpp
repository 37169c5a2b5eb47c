#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include <lv2/atom/atom.h>
#include <lv2/patch/patch.h>

#include "platform/units/lv2/Lv2AtomRing.h"
#include "platform/units/lv2/Lv2UiLink.h"
#include "platform/units/lv2/Lv2Unit.h"
#include "units/Lv2Load.h"
#include "support/AllocationCounter.h"
#include "units/builtin/BuiltinFixture.h"


namespace tb::platform::lv2 {
namespace {

// An atom of `bytes` body bytes, all set to `fill`.
struct TestAtom {
    LV2_Atom header;
    std::array<uint8_t, 64> body{};
    TestAtom(uint32_t bytes, uint8_t fill) : header{bytes, 7} { body.fill(fill); }
};

TEST(AtomRing, KeepsMessagesWholeAndInOrderAcrossTheEnd) {
    AtomRing ring(100);
    std::array<uint64_t, 16> out{};
    auto* atom = reinterpret_cast<LV2_Atom*>(out.data());
    uint32_t port = 0;
    for (int round = 0; round < 10; ++round) {  // wraps around several times
        ASSERT_TRUE(ring.push(3, TestAtom(20, uint8_t(round)).header));
        ASSERT_TRUE(ring.push(5, TestAtom(4, uint8_t(round + 100)).header));
        ASSERT_TRUE(ring.pop(port, atom, sizeof(out)));
        EXPECT_EQ(port, 3u);
        EXPECT_EQ(atom->size, 20u);
        EXPECT_EQ(atom->type, 7u);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(atom + 1)[19], uint8_t(round));
        ASSERT_TRUE(ring.pop(port, atom, sizeof(out)));
        EXPECT_EQ(port, 5u);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(atom + 1)[0], uint8_t(round + 100));
    }
    EXPECT_FALSE(ring.pop(port, atom, sizeof(out)));
}

TEST(AtomRing, DropsWhatDoesNotFitAndSkipsWhatTheReaderCannotTake) {
    AtomRing ring(64);
    EXPECT_TRUE(ring.push(1, TestAtom(32, 1).header));   // 8 + 8 + 32 bytes
    EXPECT_FALSE(ring.push(2, TestAtom(16, 2).header));  // would need 32 more
    EXPECT_TRUE(ring.push(3, TestAtom(0, 3).header));
    std::array<uint64_t, 2> small{};
    uint32_t port = 0;
    ASSERT_TRUE(ring.pop(port, reinterpret_cast<LV2_Atom*>(small.data()), sizeof(small)));
    EXPECT_EQ(port, 3u);  // the first was too large for this reader
    EXPECT_FALSE(ring.pop(port, reinterpret_cast<LV2_Atom*>(small.data()), sizeof(small)));
}

// With an interface attached, x42's scope gets the interface's events and sends it
// audio through its atom ports, and its render cycle still allocates nothing.
TEST(AtomRing, AnInterfacesMessagesCostTheRenderThreadNoAllocation) {
    std::shared_ptr<Lv2Unit> unit = test::loadLv2("http://gareus.org/oss/lv2/sisco#Stereo");
    ASSERT_TRUE(unit) << "x42-plugins is not installed";
    test::prepareUnit(*unit);
    test::TestInput input;
    input.signal = [](int, int64_t frame) { return float(frame % 100) / 100; };
    input.attach(*unit);
    unit->attachInterface(true);
    uint32_t control = 0;
    for (const PortInfo& p : unit->info().ports)
        if (p.kind == PortKind::atomIn) control = p.index;
    // The interface says it is there: an empty object of a type the plug-in may ignore.
    LV2_Atom_Object hello{{sizeof(LV2_Atom_Object_Body), unit->world()->urids.map(LV2_ATOM__Object)},
                          {0, unit->world()->urids.map("http://gareus.org/oss/lv2/sisco#ui_on")}};
    ASSERT_TRUE(unit->sendToPlugin(control, hello.atom));
    test::render(*unit, 256, &input);  // first blocks may set things up
    uint64_t allocations = 0;
    {
        test::AllocationCounter counter;
        ASSERT_TRUE(unit->sendToPlugin(control, hello.atom));
        for (int i = 0; i < 20; ++i) {
            RenderFlags flags = 0;
            BufferListStorage<2> list;
            for (auto& b : list.buffers) b = {1, 0, nullptr};
            TimeStamp time;
            ASSERT_EQ(unit->render(&flags, time, 0, 256, list.list), status::ok);
        }
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0u);
    std::array<uint64_t, 8192> out{};
    uint32_t port = 0;
    EXPECT_TRUE(unit->receiveForInterface(port, reinterpret_cast<LV2_Atom*>(out.data()), sizeof(out)));
}

}  // namespace
}  // namespace tb::platform::lv2

namespace tb::platform::lv2 {
namespace {

// What an interface writes counts as the player's edit only when it changes the plug-in:
// a new control value, or a property set (a sample chosen); not a value written back,
// nor another message.
TEST(InterfaceEdits, CountOnlyWhatThePlayerChanged) {
    std::shared_ptr<Lv2Unit> amp = test::loadLv2("http://lv2plug.in/plugins/eg-amp");
    std::shared_ptr<Lv2Unit> sampler = test::loadLv2("http://lv2plug.in/plugins/eg-sampler");
    ASSERT_TRUE(amp && sampler);
    Lv2UiLink ampLink(amp), samplerLink(sampler);
    const uint32_t gain = amp->parameters().at(0).id;
    auto write = [&](float value) {
        ampLink.fromUi(gain, sizeof value, 0, &value);
        return ampLink.takeEdited();
    };
    EXPECT_FALSE(write(amp->parameter(gain))) << "a value written back";
    EXPECT_TRUE(write(amp->parameter(gain) + 1)) << "a new value";
    EXPECT_FALSE(ampLink.takeEdited()) << "told twice";

    UridMap& urids = sampler->world()->urids;
    auto send = [&](const char* otype) {
        LV2_Atom_Object message{{sizeof(LV2_Atom_Object_Body), urids.map(LV2_ATOM__Object)}, {0, urids.map(otype)}};
        samplerLink.fromUi(0, sizeof message, samplerLink.eventTransfer(), &message);  // its control port
        return samplerLink.takeEdited();
    };
    EXPECT_FALSE(send(LV2_PATCH__Get)) << "a request of the interface's own";
    EXPECT_TRUE(send(LV2_PATCH__Set)) << "a property set";
}

}  // namespace
}  // namespace tb::platform::lv2
