// The host side of the domain screen (rows/domain.h): a register of layers
// at a time with GCC's vector extension, in AVX2 registers where the CPU has
// them (chosen once at run time, so one build serves any x86-64) and SSE2
// otherwise. AVX-512 registers were tried: they slow the scalar row code
// around them by more than they save (measured 8-10 % against 1-3 %).
#pragma once

#include <cstdint>

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

// Each range is kept as its smallest and largest value, lane by lane, one
// accumulator per bound so that no chain waits on another: a select on a
// compare is a single min or max instruction, and with the accumulator as
// the operand taken when the compare fails, NaN never enters one (NaN is no
// fault). Infinities make the screen look; the exact test passes them.
// Returns whether any of the first n - n % lanes layers may leave the
// domain; *done gets that count.
template <int Bytes, typename T, bool TwoStream>
__attribute__((always_inline)) inline bool screen_lanes(int64_t n, const T* tau, const T* omega, const T* asymm,
                                                        const T* scaling, T three_p, int64_t* done) {
  typedef T Lanes __attribute__((vector_size(Bytes)));
  constexpr int64_t kLanes = Bytes / static_cast<int64_t>(sizeof(T));
  const Lanes zero = Lanes{};
  const Lanes one = zero + T(1);
  Lanes tau_low = zero, omega_low = zero, omega_high = one, scaling_low = zero, scaling_high = one;
  Lanes asymm_low = -one, asymm_high = one, margin_low = one;
  const auto keep_low = [](Lanes x, Lanes low) { return x < low ? x : low; };
  const auto keep_high = [](Lanes x, Lanes high) { return x > high ? x : high; };
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes t, w, f;
    __builtin_memcpy(&t, tau + i, sizeof(Lanes));
    __builtin_memcpy(&w, omega + i, sizeof(Lanes));
    __builtin_memcpy(&f, scaling + i, sizeof(Lanes));
    tau_low = keep_low(t, tau_low);
    omega_low = keep_low(w, omega_low);
    omega_high = keep_high(w, omega_high);
    scaling_low = keep_low(f, scaling_low);
    scaling_high = keep_high(f, scaling_high);
    if constexpr (TwoStream) {
      Lanes g;
      __builtin_memcpy(&g, asymm + i, sizeof(Lanes));
      asymm_low = keep_low(g, asymm_low);
      asymm_high = keep_high(g, asymm_high);
      margin_low = keep_low(T(0.999) * (one - w * f) - three_p * (w * (g - f)), margin_low);
    }
  }
  *done = i;
  bool any = false;
  for (int64_t k = 0; k < kLanes; ++k) {
    any = any || tau_low[k] < T(0) || omega_low[k] < T(0) || omega_high[k] > T(1) || scaling_low[k] < T(0) ||
          scaling_high[k] > T(1) || asymm_low[k] < T(-1) || asymm_high[k] > T(1) || margin_low[k] <= T(0);
  }
  return any;
}

template <typename T, bool TwoStream>
__attribute__((target("avx2"))) inline bool screen_avx2(int64_t n, const T* tau, const T* omega, const T* asymm,
                                                        const T* scaling, T three_p, int64_t* done) {
  return screen_lanes<32, T, TwoStream>(n, tau, omega, asymm, scaling, three_p, done);
}

inline int host_vector_bytes() {
  static const int bytes = __builtin_cpu_supports("avx2") ? 32 : 16;
  return bytes;
}

template <typename T, bool TwoStream>
inline bool screen_host(int64_t n, const T* tau, const T* omega, const T* asymm, const T* scaling, T three_p,
                        int64_t* done) {
  switch (host_vector_bytes()) {
    case 32:
      return screen_avx2<T, TwoStream>(n, tau, omega, asymm, scaling, three_p, done);
    default:
      return screen_lanes<16, T, TwoStream>(n, tau, omega, asymm, scaling, three_p, done);
  }
}

TARNEL_ROWS_END
