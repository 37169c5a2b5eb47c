#pragma once
// A large buffer of zeros for long delay lines, mapped from the system in huge pages
// where it allows them and touched whole when made, so that the render thread never
// takes a page fault in it. Each 4 KiB page faulted one by one cost a few µs: a
// 12-second stereo line took about 30 ms to make, in huge pages about 5 ms.
#include <cstddef>

namespace tb::platform::builtin {

class ZeroedBuffer {
public:
    ZeroedBuffer() = default;
    // `count` floats, all zero, touched whole now unless `faultLater`: then each page
    // faults in when first used, which only a render nobody waits for can afford.
    // Throws std::bad_alloc. Not on the render thread.
    explicit ZeroedBuffer(size_t count, bool faultLater = false);
    ~ZeroedBuffer();
    ZeroedBuffer(ZeroedBuffer&& other) noexcept;
    ZeroedBuffer& operator=(ZeroedBuffer&& other) noexcept;

    float* data() { return data_; }
    const float* data() const { return data_; }
    size_t size() const { return count_; }
    float& operator[](size_t i) { return data_[i]; }
    const float& operator[](size_t i) const { return data_[i]; }

private:
    void release();

    void* mapping_ = nullptr;
    size_t mapped_ = 0;
    float* data_ = nullptr;
    size_t count_ = 0;
};

}  // namespace tb::platform::builtin
