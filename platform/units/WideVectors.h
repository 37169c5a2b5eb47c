#pragma once
// Marks a function to be built twice on x86-64, for AVX2 and for the baseline, and picked
// once at load time: eight lanes per instruction where the processor has them, the same
// results either way (AVX2 brings no fused multiply-add, so nothing is contracted). The
// sanitizers' runtimes are not up when the loader runs the picker, so their builds keep
// the baseline.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && \
    !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
#define TONEBENCH_WIDE_VECTORS __attribute__((target_clones("avx2", "default")))
#else
#define TONEBENCH_WIDE_VECTORS
#endif
