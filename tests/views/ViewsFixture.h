#pragma once
// A real rack and engine on scripted devices, and the application side the strips
// and rows talk to, recording what they ask of it.
#include <gtest/gtest.h>
#include <memory>
#include <vector>

#include "platform/audio/scripted/ScriptedDeviceLayer.h"
#include "platform/tasks/Clock.h"
#include "platform/units/builtin/BuiltinProvider.h"
#include "rack/Rack.h"
#include "views/Console.h"
#include "views/StripView.h"

namespace tb::test {

class TestConsole : public views::Console {
public:
    explicit TestConsole(Rack& rack) : rack_(rack) {}

    Rack& currentRack() override { return rack_; }
    void focusTrack(int32_t track) override {
        if (track == rack_.focus) return;
        rack_.focus = track;
        ++rack_.revision;
        refresh();
    }
    // The transport lives in the application: here only the requests are counted.
    void toggleTransport() override { ++toggles; }
    void returnToBarOne() override { ++returns; }
    void refresh() override {
        ++refreshes;
        for (auto* strip : strips) strip->refresh();
    }
    void chooseSlot(int32_t index, QWidget*) override { chosen.push_back(index); }
    void openEditor(int32_t index) override { editors.push_back(index); }
    bool sessionRunning() const override { return session; }

    int toggles = 0, returns = 0;
    int refreshes = 0;
    bool session = false;
    std::vector<int32_t> chosen, editors;
    std::vector<views::StripView*> strips;

private:
    Rack& rack_;
};

class ViewsTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = engine::Render::create(layer);
        ASSERT_TRUE(made);
        engine = made.get();
        rack = Rack::create(std::move(made), registry);
        console = std::make_unique<TestConsole>(*rack);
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
    platform::Registry registry{{platform::builtin::provider()}};
    engine::Render* engine = nullptr;
    std::shared_ptr<Rack> rack;
    std::unique_ptr<TestConsole> console;
    std::unique_ptr<QWidget> parent;
};

}  // namespace tb::test
