#pragma once
// The worker a plug-in schedules non-real-time jobs on: jobs go from the render
// thread to a worker thread, responses come back for the next run, both through
// lock-free rings.
#include <lv2/worker/worker.h>

#include <atomic>
#include <functional>
#include <memory>
#include <semaphore>
#include <thread>
#include <vector>

namespace tb::platform::lv2 {

// A single-producer, single-consumer ring of size-prefixed messages.
class MessageRing {
public:
    explicit MessageRing(uint32_t capacity);
    // False (and nothing written) when the message does not fit.
    bool write(const void* data, uint32_t size);
    // Copies the next message into `out` (which holds `capacity` bytes); 0 when empty.
    uint32_t read(void* out, uint32_t capacity);

private:
    void copyIn(uint64_t at, const void* data, uint32_t size);
    void copyOut(uint64_t at, void* out, uint32_t size) const;

    std::vector<uint8_t> buffer_;
    std::atomic<uint64_t> written_{0};
    std::atomic<uint64_t> read_{0};
};

class Worker {
public:
    static constexpr uint32_t ringSize = 1 << 16;

    // `busy` hears of each job's start (true) and end (false), on the worker thread.
    explicit Worker(std::function<void(bool)> busy);
    ~Worker();
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    // Starts the thread for `interface` on `handle`; a null interface leaves it idle.
    void start(const LV2_Worker_Interface* interface, LV2_Handle handle);
    void stop();
    LV2_Feature* feature() { return &feature_; }

    // Render thread: hands the responses that arrived to the plug-in, then ends the run.
    void deliverResponses();
    void endRun();

private:
    static LV2_Worker_Status schedule(LV2_Worker_Schedule_Handle, uint32_t size, const void* data);
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle, uint32_t size, const void* data);
    void loop();

    const LV2_Worker_Interface* interface_ = nullptr;
    LV2_Handle handle_ = nullptr;
    LV2_Worker_Schedule schedule_{this, &Worker::schedule};
    LV2_Feature feature_{LV2_WORKER__schedule, &schedule_};
    MessageRing jobs_{ringSize};
    MessageRing responses_{ringSize};
    std::vector<uint8_t> job_;       // the worker thread's copy of a job
    std::vector<uint8_t> response_;  // the render thread's copy of a response
    std::function<void(bool)> busy_;
    std::counting_semaphore<> wake_{0};
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace tb::platform::lv2
