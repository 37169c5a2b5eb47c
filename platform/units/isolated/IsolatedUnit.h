#pragma once
// A unit that runs in a helper process (tonebench-unit-host), alone or with the other
// units of its strip, so that a plug-in that crashes, hangs or dies takes down only
// the units of its helper. The object interface goes over the helper's control
// connection; rendering goes through the helper (see Helper.h). Nothing the helper
// describes is taken as it comes: texts are cut short, numbers made finite and in range.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/isolated/Helper.h"

namespace tb::platform::isolated {

// What the host knows of the unit before the helper makes it.
struct UnitSpec {
    std::string format;      // "lv2", "builtin", "ladspa", "dssi", "vst3"
    std::string identifier;  // the format's own key: an LV2 URI, a built-in's name, a file and label
    std::string name;        // for messages
    uint32_t inputBuses = 0;
    uint32_t outputBuses = 1;
    std::optional<std::string> searchPath;  // the plug-in locations the host uses
};

// Where and how large the helper's interface is.
struct EditorGeometry {
    uint64_t widget = 0;
    int width = 0;
    int height = 0;
    uint32_t edits = 0;  // made in the interface so far
};

class IsolatedUnit : public Unit, public std::enable_shared_from_this<IsolatedUnit> {
public:
    // Makes the unit in the helper `shared` gives, or in a helper of its own when that
    // is null, and waits until it exists there (a background thread: this blocks). Null
    // with `error` set when the helper cannot make it.
    static std::shared_ptr<IsolatedUnit> create(const UnitSpec& spec, SharedHelper* shared,
                                                std::optional<Error>& error);
    ~IsolatedUnit() override;

    // A run of this unit alone; the render thread waits idle, so the helper renders
    // on its processor.
    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;
    ChainRenderer* chainRenderer() override { return helper_.get(); }

    // Main thread or a background queue; they block until the helper answers. A helper
    // that does not answer in time is ended. fullState throws StateUnavailable when
    // the helper gives no state that can be read.
    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;
    uint32_t latency() const override;
    std::vector<UnitProgram> programs() const override;
    void selectProgram(size_t index) override;
    std::vector<Parameter> parameters() const override { return parameters_; }
    float parameter(uint32_t id) const override;  // never blocks
    void setParameter(uint32_t id, float value) override;

    bool loadedInProcess() const override { return false; }
    // Passes the word on to the plug-in in its helper; blocks for the answer.
    void setOffline(bool offline) override;

    // The plug-in's own X11 interface, drawn by the helper inside a window of the
    // host's; null when it has none. Any thread; blocks for the helper's answer.
    void requestEditor(std::function<void(std::shared_ptr<EditorView>)> answer) override;
    // The interface's side of the connection; main thread.
    std::optional<Error> openEditor(uint64_t parent, EditorGeometry& geometry);
    bool idleEditor(EditorGeometry& geometry);
    void closeEditor();

    // Any thread.
    uint64_t missedBlocks() const override { return helper_->missedBlocks(member_); }
    // What the plug-in asked in its helper, as the helper's renders raised it.
    uint32_t takeHostRequests() override;
    bool causedFailure() const override { return helper_->causedFailure(member_); }
    bool hung() const override { return helper_->hung(); }
    void setDeadlineShare(double share) { helper_->setDeadlineShare(share); }
    bool helperAlive() const { return helper_->alive(); }
    int helperPid() const { return helper_->pid(); }
    const std::shared_ptr<Helper>& helper() const { return helper_; }

    // The helper's part of a run, on the render thread: the unit's queued MIDI into
    // its place, the clock as the unit reads it, and the run's input pulled through
    // the unit's input callback (silence without one). Never allocate or lock.
    void takeEvents(MemberSection& section);
    void readClock(ClockSnapshot& clock) const;
    Status pullRunInput(float (&input)[2][maxFrames], const TimeStamp& time, uint32_t frames) const;
    uint32_t member() const { return member_; }

protected:
    std::optional<Error> acceptFormat(bool input, uint32_t bus, double rate,
                                      uint32_t channels) override;
    Status prepare() override;
    void release() override;

private:
    IsolatedUnit(UnitSpec spec, std::shared_ptr<Helper> helper);
    bool add(std::optional<Error>& error);
    std::optional<Bytes> call(Op op, const Bytes& payload, int timeoutMs, size_t limit = controlLimit) const;
    Error gone() const;
    // The error at the head of a helper's answer: its own refusal, or the helper gone
    // when the answer cannot be read; nothing when it agreed.
    std::optional<Error> refusal(Reader& reader) const;

    const UnitSpec spec_;
    const std::shared_ptr<Helper> helper_;
    const uint32_t member_;
    std::vector<Parameter> parameters_;  // as the helper describes them
};

// The helper's interface as an editor the host's window embeds. Main thread.
class IsolatedEditor : public EmbeddableEditor {
public:
    explicit IsolatedEditor(std::shared_ptr<IsolatedUnit> unit);
    ~IsolatedEditor() override;
    std::optional<Error> embed(uint64_t parent) override;
    uint64_t widget() const override { return geometry_.widget; }
    int width() const override { return geometry_.width; }
    int height() const override { return geometry_.height; }
    bool idle() override;

private:
    std::weak_ptr<IsolatedUnit> unit_;
    EditorGeometry geometry_;
    bool embedded_ = false;
};

}  // namespace tb::platform::isolated
