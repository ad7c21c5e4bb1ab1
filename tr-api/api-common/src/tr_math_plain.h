// The plain-loop side of the vector math: the operations with the results
// every path must give, the unrolled scalar loop for short arrays and tails,
// and the one-lane "vector" that instruction sets without a wider unit use.
#ifndef TR_MATH_PLAIN_H
#define TR_MATH_PLAIN_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define TR_MATH_INLINE inline __attribute__((always_inline))

namespace tr_math {

// Every vector body iteration takes 64 bytes from each source.
constexpr unsigned kBlockBytes = 64;

template <class T>
constexpr unsigned kBlockElements = kBlockBytes / sizeof(T);

// Tails run in unrolled groups of this many elements, then one by one.
template <class T>
constexpr unsigned kGroupElements = sizeof(T) == 2 ? 8 : 4;

// Integers are computed in unsigned 32-bit arithmetic: wrap-around is then
// defined, and 16-bit products cannot overflow int after promotion.
template <class T>
using Arith = std::conditional_t<std::is_integral_v<T>, uint32_t, T>;

struct Add {
    template <class T>
    T operator()(T a, T b) const
    {
        return static_cast<T>(Arith<T>(a) + Arith<T>(b));
    }
};
struct Sub {
    template <class T>
    T operator()(T a, T b) const
    {
        return static_cast<T>(Arith<T>(a) - Arith<T>(b));
    }
};
struct Mul {
    template <class T>
    T operator()(T a, T b) const
    {
        return static_cast<T>(Arith<T>(a) * Arith<T>(b));
    }
};
struct Div {
    template <class T>
    T operator()(T a, T b) const
    {
        static_assert(std::is_floating_point_v<T>, "division is defined for floating point only");
        return a / b;
    }
};
// Division with a defined result for zero denominators.
struct DivEx {
    float r;
    float operator()(float a, float b) const
    {
        if (b != 0.0f) {
            return a / b;
        }
        return a > 0.0f ? r : -r;
    }
};

// A one-lane vector: plain scalar code with the exact operations. Instruction
// sets specialise this for the element types their vector unit handles.
template <class T>
struct Vec {
    using type = T;
    static constexpr unsigned lanes = 1;
    // Whether the division in this vector goes through a reciprocal estimate.
    static constexpr bool reciprocal_division = false;

    static TR_MATH_INLINE T load(const T* p) { return *p; }
    static TR_MATH_INLINE void store(T* p, T v) { *p = v; }
    static TR_MATH_INLINE T dup(T s) { return s; }
    template <class Op>
    static TR_MATH_INLINE T apply(const Op& op, T a, T b)
    {
        return op(a, b);
    }
};

// Plain 64-byte block moves, for instruction sets without their own.
struct PlainBytes64 {
    static TR_MATH_INLINE void copy(uint8_t* dst, const uint8_t* src) { std::memcpy(dst, src, 64); }
    // 64 upper bytes of 64 little-endian 16-bit values.
    static TR_MATH_INLINE void upper_bytes(uint8_t* dst, const uint8_t* src)
    {
        for (unsigned i = 0; i < 64; ++i) {
            dst[i] = src[2 * i + 1];
        }
    }
};

// Applies f(i) for i in [first, count): groups first, then single elements.
template <class T, class F>
TR_MATH_INLINE void plain_loop(unsigned first, unsigned count, F f)
{
    constexpr unsigned group = kGroupElements<T>;
    unsigned i = first;
    for (; count - i >= group; i += group) {
#pragma GCC unroll 8
        for (unsigned k = 0; k < group; ++k) {
            f(i + k);
        }
    }
    for (; i < count; ++i) {
        f(i);
    }
}

// memcpy that accepts n == 0 with any pointers.
inline void copy_bytes(void* dst, const void* src, unsigned n)
{
    if (n != 0) {
        std::memcpy(dst, src, n);
    }
}

// The address is formed as an integer: prefetching past the end of a buffer
// is harmless, pointer arithmetic past it is not.
template <int Write, class T>
TR_MATH_INLINE void prefetch(const T* p, unsigned bytes_ahead)
{
    __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(p) + bytes_ahead), Write);
}

template <int Write = 0, class T>
TR_MATH_INLINE void prefetch_ahead(const T* p)
{
    prefetch<Write>(p, 256);
    prefetch<Write>(p, 384);
}

} // namespace tr_math

#endif // TR_MATH_PLAIN_H
