#pragma once
// Flushes denormal floats to zero for the scope of a render call: decaying filter and
// reverb tails would otherwise slow the render thread down by orders of magnitude.
#if defined(__SSE__)
#include <xmmintrin.h>
#endif

namespace tb::platform::builtin {

class DenormalGuard {
public:
#if defined(__SSE__)
    DenormalGuard() : saved_(_mm_getcsr()) { _mm_setcsr(saved_ | 0x8040); }  // FTZ | DAZ
    ~DenormalGuard() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
#endif
};

}  // namespace tb::platform::builtin
