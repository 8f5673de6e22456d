// Lanes of several rows side by side: at::vec::Vectorized<T>, whose
// transcendental functions are SLEEF's vector functions (1 ulp), the same in
// every lane, so a row's result does not depend on the lane it sits in.
// Compiled only in the vector rows, once per CPU capability.
#pragma once

#include <cstring>

#include <ATen/cpu/vec/vec.h>

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

template <typename T>
struct Lane<at::vec::Vectorized<T>> {
  using V = at::vec::Vectorized<T>;
  using Scalar = T;
  // A mask is all ones in the lanes where it holds, zero elsewhere.
  using Mask = V;
  static constexpr int kWidth = V::size();

  static V exp(const V& x) { return x.exp(); }
  static V expm1(const V& x) { return x.expm1(); }
  static V log(const V& x) { return x.log(); }
  static V sqrt(const V& x) { return x.sqrt(); }
  static V select(const V& m, const V& a, const V& b) { return V::blendv(b, a, m); }
  // In GCC's vector types `x < low ? x : low` is the min instruction itself,
  // which returns its second operand when either is NaN.
  static V keep_low(const V& x, const V& low) {
    typedef T Raw __attribute__((vector_size(sizeof(V))));
    Raw a, b;
    std::memcpy(&a, &x, sizeof(Raw));
    std::memcpy(&b, &low, sizeof(Raw));
    const Raw r = a < b ? a : b;
    V out;
    std::memcpy(&out, &r, sizeof(Raw));
    return out;
  }
  // zero_mask() has a bit set for every lane that is zero.
  static bool any(const V& m) { return m.zero_mask() != (1 << kWidth) - 1; }
  static V both(const V& a, const V& b) { return a & b; }
  static V either(const V& a, const V& b) { return a | b; }
  static V negate(const V& m) { return m == V(T(0)); }
};

TARNEL_ROWS_END
