#pragma once
// A real engine on scripted devices and the application side the strips talk to.
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "engine/Render.h"
#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "views/Console.h"
#include "views/StripView.h"

namespace tb::test {

class TestConsole : public views::Console {
public:
    explicit TestConsole(engine::Render& engine) : engine_(engine) {}

    engine::Render& engine() override { return engine_; }
    int32_t focus() const override { return focused; }
    void touch() override { ++revision; }
    void focusTrack(int32_t track) override {
        focused = track;
        refresh();
    }
    void toggleTransport() override {
        ++revision;
        ++runID;
        engine_.setRun(engine_.run() != 0 ? 0 : runID);
        refresh();
    }
    void returnToBarOne() override {
        ++revision;
        ++runID;
        engine_.setRun(runID);
        refresh();
    }
    void refresh() override {
        for (auto* strip : strips) strip->refresh();
    }

    int32_t focused = 0;
    uint64_t revision = 0;
    uint32_t runID = 0;
    std::vector<views::StripView*> strips;

private:
    engine::Render& engine_;
};

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine = engine::Render::create(layer);
        ASSERT_TRUE(engine);
        console = std::make_unique<TestConsole>(*engine);
    }

    // The five strips in a parent of the window's content size.
    void makeStrips() {
        parent = std::make_unique<QWidget>();
        parent->resize(760, 558);
        for (int i = 0; i < 5; ++i) {
            auto* strip = new views::StripView(i, *console, parent.get());
            strip->setGeometry(8 + 150 * i, 66, 144, 466);
            console->strips.push_back(strip);
        }
        parent->show();  // delivers the pending resize events
    }

    views::StripView& strip(int i) { return *console->strips.at(i); }
    float gain(int i) const { return engine->graph().strips[i].level.load(); }
    float panOf(int i) const { return engine->graph().strips[i].pan.load(); }

    platform::audio::ScriptedDeviceLayer layer;
    std::unique_ptr<engine::Render> engine;
    std::unique_ptr<TestConsole> console;
    std::unique_ptr<QWidget> parent;
};

}  // namespace tb::test
