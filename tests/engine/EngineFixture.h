/*
 * Lets a test act as the audio device: it creates an engine over a layer without devices and calls
 * the output callback itself, one block at a time. Each successful block moves the sample time on,
 * so consecutive calls form one continuous stream, and the samples stay in `out` until the next
 * block. SetUp must run before the engine is used, so a derived fixture calls it first in its own.
 */
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/Render.h"

namespace tb::test {

using platform::Status;

// A device layer with no devices: the engine tests drive the render cycle themselves.
class NoDevices : public platform::audio::DeviceLayer {
public:
    using ObjectId = platform::audio::ObjectId;
    using Address = platform::audio::PropertyAddress;
    Status propertySize(ObjectId, const Address&, uint32_t&) override { return platform::status::badDevice; }
    Status property(ObjectId, const Address&, uint32_t&, void*) override { return platform::status::badDevice; }
    Status text(ObjectId, const Address&, std::optional<std::string>&) override { return platform::status::badDevice; }
    Status setProperty(ObjectId, const Address&, uint32_t, const void*) override { return platform::status::badDevice; }
    bool hasOutputComponent() override { return false; }
    Status createOutput(std::unique_ptr<platform::audio::OutputStream>&) override { return platform::status::paramError; }
    Status createIOProc(ObjectId, platform::audio::IOProc, void*, platform::audio::IOProcId&) override { return platform::status::badDevice; }
    Status startIO(ObjectId, platform::audio::IOProcId) override { return platform::status::badDevice; }
    // Stopping and destroying report success, unlike creating and starting, so a teardown meets no
    // error here.
    Status stopIO(ObjectId, platform::audio::IOProcId) override { return 0; }
    Status destroyIOProc(ObjectId, platform::audio::IOProcId) override { return 0; }
};

// An engine at 48000 Hz whose blocks the test renders one by one.
class EngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = engine::Render::create(devices);
        // A fatal failure in SetUp makes GoogleTest skip the test body, which would otherwise use
        // a null engine.
        ASSERT_TRUE(engine);
        // Set by hand, as no device is started that could supply a rate.
        engine->graph().rate = 48000;
    }

    // Renders one block of n frames at the running sample time; returns the status.
    Status block(uint32_t n) { return blockAt(sampleTime, n); }
    Status blockAt(double time, uint32_t n) {
        // The value -99 marks samples the engine did not write. At least one element is kept so
        // that a block of 0 frames still passes a real pointer.
        out[0].assign(std::max<uint32_t>(n, 1), -99.0f);
        out[1].assign(std::max<uint32_t>(n, 1), -99.0f);
        platform::BufferListStorage<2> device;
        for (int c = 0; c < 2; ++c) device.buffers[c] = {1, n * 4, out[c].data()};
        platform::TimeStamp stamp{time, 0, 1};
        Status s = engine::Render::renderOutput(&engine->graph(), nullptr, &stamp, 0, n, &device.list);
        // A refused block leaves the time where it was, so the next one continues from the last
        // that succeeded.
        if (s == 0) sampleTime = time + n;
        return s;
    }

    // Declared before the engine, which is created over it, and therefore destroyed after it.
    NoDevices devices;
    std::unique_ptr<engine::Render> engine;
    std::vector<float> out[2];
    double sampleTime = 0;
};

}  // namespace tb::test
