// Pieces shared by every row function. Row functions are templates over the
// scalar type that the CPU loops and the CUDA kernels instantiate unchanged.
#pragma once

#include <cmath>
#include <cstdint>
#include <type_traits>

#if defined(__CUDACC__)
#define TARNEL_HD __host__ __device__
#define TARNEL_INLINE __forceinline__
#else
#define TARNEL_HD
#define TARNEL_INLINE inline __attribute__((always_inline))
#endif

namespace tarnel_native {

// exp(-x) is taken as exactly 0 beyond this optical path.
template <typename T>
TARNEL_HD constexpr T exp_cutoff() { return T(88); }

template <typename T>
TARNEL_HD constexpr T pi() { return T(3.141592653589793); }

// Host float rows evaluate exponentials in double on the widened argument and
// round once; device rows use the math library of their own precision.
template <typename T>
TARNEL_HD inline T row_exp(T x) {
#if defined(__CUDA_ARCH__)
  if constexpr (std::is_same_v<T, float>) {
    return expf(x);
  } else {
    return ::exp(x);
  }
#else
  return static_cast<T>(std::exp(static_cast<double>(x)));
#endif
}

template <typename T>
TARNEL_HD inline T row_sqrt(T x) {
#if defined(__CUDA_ARCH__)
  if constexpr (std::is_same_v<T, float>) {
    return sqrtf(x);
  } else {
    return ::sqrt(x);
  }
#else
  return std::sqrt(x);
#endif
}

// exp(x) - 1 without the cancellation of exp(x) - 1 near 0.
template <typename T>
TARNEL_HD inline T row_expm1(T x) {
#if defined(__CUDA_ARCH__)
  if constexpr (std::is_same_v<T, float>) {
    return expm1f(x);
  } else {
    return ::expm1(x);
  }
#else
  return static_cast<T>(std::expm1(static_cast<double>(x)));
#endif
}

template <typename T>
TARNEL_HD inline T row_log(T x) {
#if defined(__CUDA_ARCH__)
  if constexpr (std::is_same_v<T, float>) {
    return logf(x);
  } else {
    return ::log(x);
  }
#else
  return static_cast<T>(std::log(static_cast<double>(x)));
#endif
}

// Quadrature sums of the first-order rows: on the host a float row completes
// each term and the running sum in double (rounding the sum back to float
// after every point); device rows stay in their own precision.
#if defined(__CUDA_ARCH__)
template <typename T>
using SumType = T;
#else
template <typename T>
using SumType = double;
#endif

// exp(-x) in the precision of the quadrature sums.
template <typename T>
TARNEL_HD inline SumType<T> sum_exp(T x) {
#if defined(__CUDA_ARCH__)
  return row_exp(x);
#else
  return std::exp(static_cast<double>(x));
#endif
}

// Transmittance along an optical path, with the cut-off.
template <typename T>
TARNEL_HD inline T transmittance(T optical_path) {
  return optical_path > exp_cutoff<T>() ? T(0) : row_exp(-optical_path);
}

// The operands of one row: operand k's row starts `offset(k)` bytes after its
// base pointer. Operand 0 is the output, 1.. the inputs in the family's order.
// The CPU loop forms offsets from row index and stride, the CUDA launcher
// from its offset calculator.
struct StridedRow {
  char* const* data;
  const int64_t* strides;
  int64_t index;

  template <typename T>
  TARNEL_HD T* out() const { return reinterpret_cast<T*>(data[0] + index * strides[0]); }
  template <typename T>
  TARNEL_HD const T* in(int k) const { return reinterpret_cast<const T*>(data[k] + index * strides[k]); }
};

struct OffsetRow {
  char* const* data;
  const uint32_t* offsets;

  template <typename T>
  TARNEL_HD T* out() const { return reinterpret_cast<T*>(data[0] + offsets[0]); }
  template <typename T>
  TARNEL_HD const T* in(int k) const { return reinterpret_cast<const T*>(data[k] + offsets[k]); }
};

// Workspace element counts are formed from m = max(nlay, 1), so that a row
// without layers still gets a valid buffer.
TARNEL_HD inline int64_t clamped_layers(int nlay) { return nlay < 1 ? 1 : nlay; }

}  // namespace tarnel_native
