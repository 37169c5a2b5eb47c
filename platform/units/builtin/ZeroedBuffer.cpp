/*
 * Maps anonymous memory with room to spare, places the floats on a huge-page boundary inside it,
 * and hands the mapping from owner to owner by move.
 */
#include "platform/units/builtin/ZeroedBuffer.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace tb::platform::builtin {

namespace {

constexpr size_t hugePage = size_t(2) << 20;

}  // namespace

ZeroedBuffer::ZeroedBuffer(size_t count, bool faultLater) : count_(count) {
    if (count == 0) return;
    const size_t bytes = count * sizeof(float);
    // A huge page's worth more than asked, so that the buffer can start on a boundary.
    mapped_ = bytes + hugePage;
    mapping_ = mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping_ == MAP_FAILED) {
        mapping_ = nullptr;
        throw std::bad_alloc();
    }
    // Rounds up to the next 2 MiB boundary: a mapping that begins at 3 MiB puts the data at 4 MiB,
    // and the spare page covers the 1 MiB skipped.
    const uintptr_t start = (reinterpret_cast<uintptr_t>(mapping_) + hugePage - 1) & ~uintptr_t(hugePage - 1);
    data_ = reinterpret_cast<float*>(start);
    madvise(data_, bytes, MADV_HUGEPAGE);  // only advice: small pages where refused
    // The mapping already reads as zeros; the write is there to make the system supply the pages.
    if (!faultLater) std::memset(data_, 0, bytes);  // fault it all in now
}

ZeroedBuffer::~ZeroedBuffer() { release(); }

ZeroedBuffer::ZeroedBuffer(ZeroedBuffer&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      count_(std::exchange(other.count_, 0)) {}

ZeroedBuffer& ZeroedBuffer::operator=(ZeroedBuffer&& other) noexcept {
    // Without this test a self-move would unmap the very memory it should keep.
    if (this != &other) {
        release();
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
        data_ = std::exchange(other.data_, nullptr);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

void ZeroedBuffer::release() {
    // Unmaps from mapping_, not data_, which may lie further in.
    if (mapping_) munmap(mapping_, mapped_);
    mapping_ = nullptr;
    data_ = nullptr;
    count_ = 0;
}

}  // namespace tb::platform::builtin
