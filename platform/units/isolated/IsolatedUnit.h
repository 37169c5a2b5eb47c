#pragma once
// A unit that runs in a helper process of its own (tonebench-unit-host), so that a
// plug-in that crashes, hangs or dies takes only its slot down.
//
// Control calls go over a socket and wait for the helper's answer. A render writes
// the block's request into shared memory, wakes the helper once and waits for its
// one wake-up, at most until a deadline well inside the block period: a block the
// helper misses plays as silence and is counted, and the next blocks play silence
// without waiting until the helper has caught up. A helper that stays behind for
// `hangLimit` is ended; that, or dying, fails the render with instanceInvalidated, and
// its exit is posted as an invalidation. The render neither allocates nor locks.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/units/Unit.h"
#include "platform/units/isolated/Channel.h"
#include "platform/units/isolated/SpinPolicy.h"

namespace tb::platform::isolated {

struct SharedBlock;
class HelperProcess;

// What the host knows of the plug-in before its helper starts.
struct UnitSpec {
    std::string identifier;  // the LV2 URI
    std::string name;        // for messages
    uint32_t inputBuses = 0;
    uint32_t outputBuses = 1;
    std::optional<std::string> lv2Path;  // the bundle locations the host uses
};

// Where and how large the helper's interface is.
struct EditorGeometry {
    uint64_t widget = 0;
    int width = 0;
    int height = 0;
};

class IsolatedUnit : public Unit, public std::enable_shared_from_this<IsolatedUnit> {
public:
    // The share of the block period a render waits for the helper, by default.
    static constexpr double deadlineShare = 0.5;
    // How long a helper may stay behind before it counts as hung.
    static constexpr int64_t hangLimitNs = 500'000'000;
    // Rendering offline (setOffline(true): faster or slower than real time), every
    // block is waited for, up to this long before the helper counts as hung.
    static constexpr int64_t offlineLimitNs = 30'000'000'000;
    // How long a render waits awake, where that pays, before it sleeps on the
    // helper's wake-up.
    static constexpr int64_t spinNs = 50'000;

    // Starts the helper and waits until the unit exists in it (a background thread:
    // this blocks). Null with `error` set when the helper cannot start the plug-in.
    static std::shared_ptr<IsolatedUnit> create(const UnitSpec& spec, std::optional<Error>& error);
    ~IsolatedUnit() override;

    Status render(RenderFlags* flags, const TimeStamp& time, uint32_t bus, uint32_t frames,
                  BufferList& list) override;
    // Wakes the helper for the block and returns; the wait is in finishRender. The
    // caller goes on meanwhile, so the helper renders on a processor of its own;
    // render() waits idle, and the helper renders on the waiting processor.
    bool startRender(const TimeStamp& time, uint32_t frames) override;
    Status finishRender(RenderFlags* flags, uint32_t frames, BufferList& list) override;

    // Main thread or a background queue; they block until the helper answers. A helper
    // that does not answer in time is ended. The last state read or set stays
    // available after the helper is gone.
    PropertyDict fullState() const override;
    std::optional<Error> setFullState(const PropertyDict& state) override;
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

    // Any thread. Tests that compare output exactly on a busy machine wait longer.
    void setDeadlineShare(double share) { deadline_.store(share); }
    uint64_t missedBlocks() const override { return missed_.load(); }
    bool helperAlive() const { return !dead_.load(); }
    int helperPid() const;

protected:
    std::optional<Error> acceptFormat(bool input, uint32_t bus, double rate,
                                      uint32_t channels) override;
    Status prepare() override;
    void release() override;

private:
    explicit IsolatedUnit(UnitSpec spec);
    bool start(std::optional<Error>& error);
    // One request and its answer; nothing when the helper failed to answer in time.
    std::optional<Bytes> call(Op op, const Bytes& payload, int timeoutMs) const;
    void helperExited();
    Error gone() const;
    // The error at the head of a helper's answer: its own refusal, or the helper gone
    // when the answer cannot be read; nothing when it agreed.
    std::optional<Error> refusal(Reader& reader) const;

    Status renderSilence(uint32_t channels, uint32_t frames, BufferList& list, RenderFlags* flags);
    bool sendBlock(const TimeStamp& time, uint32_t frames, int32_t nearCpu);
    void writeRequest(const TimeStamp& time, uint32_t frames, int32_t nearCpu);
    Status pullInto(const TimeStamp& time, uint32_t frames);

    const UnitSpec spec_;
    std::vector<Parameter> parameters_;  // as the helper describes them
    int socket_ = -1;
    SharedBlock* block_ = nullptr;
    std::unique_ptr<HelperProcess> process_;
    std::atomic<bool> dead_{false};
    mutable std::mutex callMutex_;
    mutable PropertyDict lastState_;
    mutable bool haveState_ = false;
    std::vector<float> silence_;  // what a missed block hands back

    // Render thread only.
    enum class Pending { none, waiting, silence, failed };
    Pending pending_ = Pending::none;  // what finishRender delivers
    Status failure_ = status::ok;
    int64_t startedAt_ = 0;
    uint32_t sent_ = 0;
    bool behind_ = false;       // the helper has not finished block `sent_`
    bool near_ = false;         // block `sent_` renders on this thread's processor
    bool hungReported_ = false;
    int64_t behindSince_ = 0;
    SpinPolicy spin_;
    std::atomic<uint64_t> missed_{0};
    std::atomic<double> deadline_{deadlineShare};
    std::atomic<bool> offline_{false};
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
