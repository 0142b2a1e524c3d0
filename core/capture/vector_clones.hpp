#pragma once
// Hot per-pixel loops get an AVX2 clone, chosen at load time; GCC vectorises both clones.
// Not under ThreadSanitizer: the clone resolver runs before its runtime is set up.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && !defined(__SANITIZE_THREAD__)
#define VECTOR_CLONES [[gnu::target_clones("avx2", "default"), gnu::optimize("O3")]]
#else
#define VECTOR_CLONES
#endif
