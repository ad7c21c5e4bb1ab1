// Vector math against plain loops, at 4 Ki elements (cache-resident) and
// 16 Mi elements (memory-bound). Bytes per second count all bytes read and
// written (two sources and a destination for array-array operations); the
// copies count bytes, so their sizes are 4 KiB and 16 MiB written.
//
// Variants:
//   lib          the tr_math function
//   plain_O3     a plain element loop as the compiler builds it in this build
//                (GCC at -O3 auto-vectorises most with SSE2, but not the
//                zero rule's branch or the stride copy)
//   plain_novec  the same loop with the auto-vectoriser off: scalar code
//   glibc        memcpy from the C library (copies only)
//   std          a loop calling std::log10 / std::sqrt (one call per element,
//                like the lib variant)
#include "tr_math.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

namespace {

constexpr unsigned kSmall = 4u << 10;
constexpr unsigned kLarge = 16u << 20;

// Three buffers per type, filled once: denominators are never zero, log10
// and sqrt arguments positive. Twice kLarge for the stride copy's source.
template <class T>
T* pool(int which)
{
    static std::array<std::vector<T>, 3> buffers = [] {
        std::array<std::vector<T>, 3> b;
        for (int k = 0; k < 3; ++k) {
            b[k].resize(2 * kLarge);
            for (unsigned i = 0; i < 2 * kLarge; ++i) {
                if constexpr (std::is_floating_point_v<T>) {
                    b[k][i] = static_cast<T>(1.0 + (i * 37u + k * 11u) % 1000 * 0.25);
                } else {
                    b[k][i] = static_cast<T>(i * 2654435761u + k);
                }
            }
        }
        return b;
    }();
    return buffers[which].data();
}

// ---------------------------------------------------------------------------
// Plain loops. Integers wrap, so they are computed unsigned.

template <class T>
using Arith = std::conditional_t<std::is_integral_v<T>, uint32_t, T>;

struct Add {
    template <class T>
    static T f(T a, T b)
    {
        return static_cast<T>(Arith<T>(a) + Arith<T>(b));
    }
};
struct Sub {
    template <class T>
    static T f(T a, T b)
    {
        return static_cast<T>(Arith<T>(a) - Arith<T>(b));
    }
};
struct Mul {
    template <class T>
    static T f(T a, T b)
    {
        return static_cast<T>(Arith<T>(a) * Arith<T>(b));
    }
};
struct Div {
    template <class T>
    static T f(T a, T b)
    {
        return a / b;
    }
};
struct DivEx {
    static float f(float a, float b) { return b != 0.0f ? a / b : (a > 0.0f ? 1000.0f : -1000.0f); }
};

// One loop per operation, stamped out twice: as the build compiles it and
// with the vectoriser off.
#define TR_PLAIN_LOOPS(attr, suffix)                                                                         \
    template <class T, class Op>                                                                             \
    attr void arrays_##suffix(T* d, const T* a, const T* b, unsigned n)                                      \
    {                                                                                                        \
        for (unsigned i = 0; i < n; ++i)                                                                     \
            d[i] = Op::f(a[i], b[i]);                                                                        \
    }                                                                                                        \
    template <class T, class Op>                                                                             \
    attr void scalar_##suffix(T* d, const T* a, unsigned n, T s)                                             \
    {                                                                                                        \
        for (unsigned i = 0; i < n; ++i)                                                                     \
            d[i] = Op::f(a[i], s);                                                                           \
    }                                                                                                        \
    attr void stride_##suffix(void* d, const void* s, unsigned n)                                            \
    {                                                                                                        \
        auto* dd = static_cast<uint8_t*>(d);                                                                 \
        auto* ss = static_cast<const uint8_t*>(s);                                                           \
        for (unsigned i = 0; i < n; ++i)                                                                     \
            dd[i] = ss[2 * i + 1];                                                                           \
    }

#define TR_AS_BUILT __attribute__((noinline))
#define TR_NO_VECTOR                                                                                         \
    __attribute__((noinline, optimize("no-tree-vectorize", "no-tree-loop-distribute-patterns")))
TR_PLAIN_LOOPS(TR_AS_BUILT, o3)
TR_PLAIN_LOOPS(TR_NO_VECTOR, novec)

// As built, GCC turns a byte-copy loop into a memcpy call: glibc stands for it.
TR_NO_VECTOR void copy_novec(void* d, const void* s, unsigned n)
{
    auto* dd = static_cast<uint8_t*>(d);
    auto* ss = static_cast<const uint8_t*>(s);
    for (unsigned i = 0; i < n; ++i)
        dd[i] = ss[i];
}

// ---------------------------------------------------------------------------
// Runners

template <class T>
using ArraysFn = void (*)(T*, const T*, const T*, unsigned);
template <class T>
using ScalarFn = void (*)(T*, const T*, unsigned, T);
using CopyFn = void (*)(void*, const void*, unsigned);
using UnaryFn = float (*)(float);

template <class T>
void run_arrays(benchmark::State& state, ArraysFn<T> fn)
{
    const auto n = static_cast<unsigned>(state.range(0));
    T* d = pool<T>(0);
    const T* a = pool<T>(1);
    const T* b = pool<T>(2);
    for (auto _ : state) {
        fn(d, a, b, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 3 * sizeof(T));
}

template <class T>
void run_scalar(benchmark::State& state, ScalarFn<T> fn)
{
    const auto n = static_cast<unsigned>(state.range(0));
    T* d = pool<T>(0);
    const T* a = pool<T>(1);
    for (auto _ : state) {
        fn(d, a, n, T(3));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2 * sizeof(T));
}

// n bytes written; the stride copy reads 2n, a plain copy n.
void run_copy(benchmark::State& state, CopyFn fn, unsigned read_per_byte)
{
    const auto n = static_cast<unsigned>(state.range(0));
    auto* d = pool<uint8_t>(0);
    const auto* s = pool<uint8_t>(1);
    for (auto _ : state) {
        fn(d, s, n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * (1 + read_per_byte));
}

void run_unary(benchmark::State& state, UnaryFn fn)
{
    const auto n = static_cast<unsigned>(state.range(0));
    float* d = pool<float>(0);
    const float* a = pool<float>(1);
    for (auto _ : state) {
        for (unsigned i = 0; i < n; ++i)
            d[i] = fn(a[i]);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * n * 2 * sizeof(float));
}

// ---------------------------------------------------------------------------
// Registration

template <class F, class... Args>
void add(const std::string& name, F run, Args... args)
{
    benchmark::RegisterBenchmark(name.c_str(), run, args...)->Arg(kSmall)->Arg(kLarge);
}

template <class T, class Op>
void add_arrays(const std::string& name, ArraysFn<T> lib)
{
    add(name + "/lib", run_arrays<T>, lib);
    add(name + "/plain_O3", run_arrays<T>, &arrays_o3<T, Op>);
    add(name + "/plain_novec", run_arrays<T>, &arrays_novec<T, Op>);
}

template <class T, class Op>
void add_scalar(const std::string& name, ScalarFn<T> lib)
{
    add(name + "/lib", run_scalar<T>, lib);
    add(name + "/plain_O3", run_scalar<T>, &scalar_o3<T, Op>);
    add(name + "/plain_novec", run_scalar<T>, &scalar_novec<T, Op>);
}

void divide_ex_1000(float* d, const float* a, const float* b, unsigned n)
{
    divide_arrays_neon_Ex(d, a, b, n, 1000.0f);
}
// Not inlined, so that both sides pay one call per element.
TR_AS_BUILT float std_log10(float x)
{
    return std::log10(x);
}
TR_AS_BUILT float std_sqrt(float x)
{
    return std::sqrt(x);
}

const int registered = [] {
    add_arrays<float, Add>("float_add", add_arrays_float_neon);
    add_arrays<float, Sub>("float_sub", subtract_arrays_float_neon);
    add_arrays<float, Mul>("float_mul", multiply_arrays_float_neon);
    add_arrays<float, Div>("float_div", divide_arrays_float_neon);
    add_arrays<float, DivEx>("float_div_ex", divide_ex_1000);
    add_arrays<int32_t, Add>("int32_add", add_arrays_int_neon);
    add_arrays<int32_t, Sub>("int32_sub", subtract_arrays_int_neon);
    add_arrays<int32_t, Mul>("int32_mul", multiply_arrays_int_neon);
    add_arrays<int16_t, Add>("int16_add", add_arrays_int16_neon);
    add_arrays<int16_t, Sub>("int16_sub", subtract_arrays_int16_neon);
    add_arrays<int16_t, Mul>("int16_mul", multiply_arrays_int16_neon);
    add_arrays<double, Add>("double_add", add_arrays_double_neon);
    add_arrays<double, Sub>("double_sub", subtract_arrays_double_neon);
    add_arrays<double, Mul>("double_mul", multiply_arrays_double_neon);
    add_arrays<double, Div>("double_div", divide_arrays_double_neon);

    add_scalar<float, Add>("float_add_scalar", add_scalar_to_array_float_neon);
    add_scalar<float, Sub>("float_sub_scalar", subtract_scalar_from_array_float_neon);
    add_scalar<float, Mul>("float_mul_scalar", multiply_array_by_scalar_float_neon);
    add_scalar<float, Div>("float_div_scalar", divide_array_by_scalar_float_neon);
    add_scalar<double, Add>("double_add_scalar", add_scalar_to_array_double_neon);
    add_scalar<double, Sub>("double_sub_scalar", subtract_scalar_from_array_double_neon);
    add_scalar<double, Mul>("double_mul_scalar", multiply_array_by_scalar_double_neon);
    add_scalar<double, Div>("double_div_scalar", divide_array_by_scalar_double_neon);

    add("memcpy/lib", run_copy, CopyFn{memcpy_neon}, 1u);
    add("memcpy/glibc", run_copy, CopyFn{[](void* d, const void* s, unsigned n) { std::memcpy(d, s, n); }},
        1u);
    add("memcpy/plain_novec", run_copy, CopyFn{copy_novec}, 1u);
    add("stride_copy/lib", run_copy, CopyFn{memcpy_stride_8bit_neon}, 2u);
    add("stride_copy/plain_O3", run_copy, CopyFn{stride_o3}, 2u);
    add("stride_copy/plain_novec", run_copy, CopyFn{stride_novec}, 2u);

    add("log10f/lib", run_unary, UnaryFn{log10f_neon});
    add("log10f/std", run_unary, UnaryFn{std_log10});
    add("sqrtf/lib", run_unary, UnaryFn{sqrtf_neon});
    add("sqrtf/std", run_unary, UnaryFn{std_sqrt});
    return 0;
}();

} // namespace
