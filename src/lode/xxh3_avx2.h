// The hash library's functions, inlined and compiled for processors with
// 256-bit vectors, for a file whose callers check the processor first: they
// run about three times as fast as the library's build for any x86-64.
#pragma once

#include <immintrin.h>

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
#define XXH_INLINE_ALL
#define XXH_VECTOR 2  // the library's name for its 256-bit code
#include <xxhash.h>
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif
