// Vector types of the engine's side-by-side code, written with the compilers' vector extensions:
// they become AVX2 in functions built for it (chosen at run time), SSE2 or NEON otherwise, and
// plain instructions where a target has no vectors. Every element goes through the operations
// the scalar code would do, in the same order, so results do not depend on the vector width.
#pragma once

#include <cstdint>

// Where functions can be built for AVX2 beside the baseline and chosen at run time.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define MIREL_SIMD_X86_AVX2 1
#else
#define MIREL_SIMD_X86_AVX2 0
#endif

typedef double mirel_f64x4 __attribute__((vector_size(4 * sizeof(double))));
typedef float mirel_f32x4 __attribute__((vector_size(4 * sizeof(float))));
typedef float mirel_f32x8 __attribute__((vector_size(8 * sizeof(float))));
typedef int32_t mirel_i32x4 __attribute__((vector_size(4 * sizeof(int32_t))));
typedef int32_t mirel_i32x8 __attribute__((vector_size(8 * sizeof(int32_t))));
typedef int16_t mirel_i16x4 __attribute__((vector_size(4 * sizeof(int16_t))));

// Whether the side-by-side code runs on the processor's wider vectors (AVX2 on x86-64, where
// present and mirel_rvoice_simd_enabled is set).
bool mirel_simd_wide() noexcept;
// mirel_simd_wide(), on a processor that also has FMA.
bool mirel_simd_wide_fma() noexcept;

// Transposes four vectors of four: afterwards a holds the first elements of the four, b the
// second ones, and so on. Vectors pass by reference: their calling conventions differ between
// instruction sets.
__attribute__((always_inline)) inline void mirel_transpose4(mirel_f64x4 &a, mirel_f64x4 &b, mirel_f64x4 &c,
                                                            mirel_f64x4 &d) noexcept
{
    const mirel_f64x4 ab0 = __builtin_shufflevector(a, b, 0, 4, 2, 6), ab1 = __builtin_shufflevector(a, b, 1, 5, 3, 7);
    const mirel_f64x4 cd0 = __builtin_shufflevector(c, d, 0, 4, 2, 6), cd1 = __builtin_shufflevector(c, d, 1, 5, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    c = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}
