// The host side of the domain screen (rows/domain.h): a register of layers
// at a time with GCC's vector extension, in AVX2 registers where the CPU has
// them (chosen once at run time, so one build serves any x86-64) and SSE2
// otherwise. AVX-512 compares yield mask registers, whose conversion back to
// lanes costs more than the wider registers save here.
#pragma once

#include <cstdint>

namespace tarnel_native {

// Compare masks are OR-ed, a one-cycle chain per step; a compare that meets
// NaN is false, so NaN passes as in the scalar form. Returns whether any of
// the first n - n % lanes layers may leave the domain; *done gets that count.
template <int Bytes, typename T, bool TwoStream>
__attribute__((always_inline)) inline bool screen_lanes(int64_t n, const T* tau, const T* omega, const T* asymm,
                                                        const T* scaling, T three_p, int64_t* done) {
  typedef T Lanes __attribute__((vector_size(Bytes)));
  using Mask = decltype(Lanes{} < Lanes{});
  constexpr int64_t kLanes = Bytes / static_cast<int64_t>(sizeof(T));
  const Lanes zero = Lanes{};
  const Lanes one = zero + T(1);
  Mask outside = Mask{};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    Lanes t, w, f;
    __builtin_memcpy(&t, tau + i, sizeof(Lanes));
    __builtin_memcpy(&w, omega + i, sizeof(Lanes));
    __builtin_memcpy(&f, scaling + i, sizeof(Lanes));
    outside |= (t < zero) | (w * (one - w) < zero) | (f * (one - f) < zero);
    if constexpr (TwoStream) {
      Lanes g;
      __builtin_memcpy(&g, asymm + i, sizeof(Lanes));
      const Lanes margin = T(0.999) * (one - w * f) - three_p * (w * (g - f));
      outside |= ((one - g) * (one + g) < zero) | (margin <= zero);
    }
  }
  *done = i;
  bool any = false;
  for (int64_t k = 0; k < kLanes; ++k) {
    any = any || outside[k] != 0;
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

}  // namespace tarnel_native
