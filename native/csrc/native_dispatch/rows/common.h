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

// Row code compiled for one CPU capability (the vector rows, built once per
// instruction set) lives in a namespace of that capability, so that no inline
// function compiled with wider instructions can stand in for the plain
// build's copy of the same function when the linker merges them.
#if defined(CPU_CAPABILITY)
#define TARNEL_ROWS_BEGIN \
  namespace tarnel_native {  \
  inline namespace CPU_CAPABILITY {
#define TARNEL_ROWS_END \
  }                     \
  }
#else
#define TARNEL_ROWS_BEGIN namespace tarnel_native {
#define TARNEL_ROWS_END }
#endif

TARNEL_ROWS_BEGIN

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

// Wide precision of the scalar rows: on the host a float first-order row
// completes each quadrature term and the running sum in double (rounding the
// sum back to float after every point), and every row takes its exp and log
// in double; device rows stay in their own precision.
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

// A lane holds one quantity for the rows evaluated together: one row (a
// scalar, as in the CUDA kernels and the scalar CPU path), or several side by
// side (at::vec::Vectorized<T> in the vector CPU rows, whose Lane
// specialisation is in vectorized/lanes.h). Row steps written over a lane
// type L use arithmetic, comparisons and the functions below, so that a
// branch on a row's own values becomes a select; a branch on the call's
// parameters stays a branch. Constants are written L(c).
template <typename L>
struct Lane {
  using Scalar = L;
  using Mask = bool;
  static constexpr int kWidth = 1;

  TARNEL_HD static L exp(L x) { return row_exp(x); }
  TARNEL_HD static L expm1(L x) { return row_expm1(x); }
  TARNEL_HD static L log(L x) { return row_log(x); }
  TARNEL_HD static L sqrt(L x) { return row_sqrt(x); }
  TARNEL_HD static L select(bool m, L a, L b) { return m ? a : b; }
  TARNEL_HD static L keep_low(L x, L low) { return x < low ? x : low; }
  TARNEL_HD static L keep_high(L x, L high) { return x > high ? x : high; }
  TARNEL_HD static bool any(bool m) { return m; }
  TARNEL_HD static bool both(bool a, bool b) { return a && b; }
  TARNEL_HD static bool either(bool a, bool b) { return a || b; }
  TARNEL_HD static bool negate(bool m) { return !m; }

  // Wide precision (SumType above): quadrature terms are completed in Sum and
  // the running sum rounded back to the rows' type after every point.
  using Sum = SumType<L>;
  TARNEL_HD static Sum widen(L x) { return static_cast<Sum>(x); }
  TARNEL_HD static L narrow(Sum x) { return static_cast<L>(x); }
  TARNEL_HD static Sum exp_sum(L x) { return sum_exp(x); }
  TARNEL_HD static Sum log_sum(L x) {
#if defined(__CUDA_ARCH__)
    return row_log(x);
#else
    return std::log(static_cast<double>(x));
#endif
  }
};

template <typename L>
using LaneScalar = typename Lane<L>::Scalar;
template <typename L>
using LaneMask = typename Lane<L>::Mask;
template <typename L>
inline constexpr bool kScalarLane = Lane<L>::kWidth == 1;

template <typename L>
TARNEL_HD inline L lane_exp(const L& x) { return Lane<L>::exp(x); }
template <typename L>
TARNEL_HD inline L lane_expm1(const L& x) { return Lane<L>::expm1(x); }
template <typename L>
TARNEL_HD inline L lane_log(const L& x) { return Lane<L>::log(x); }
template <typename L>
TARNEL_HD inline L lane_sqrt(const L& x) { return Lane<L>::sqrt(x); }
// a where m holds, b elsewhere.
template <typename L>
TARNEL_HD inline L select(const LaneMask<L>& m, const L& a, const L& b) { return Lane<L>::select(m, a, b); }
// x where x < low, else low: a NaN x keeps low (one min instruction).
template <typename L>
TARNEL_HD inline L keep_low(const L& x, const L& low) { return Lane<L>::keep_low(x, low); }
// x where x > high, else high (one max instruction).
template <typename L>
TARNEL_HD inline L keep_high(const L& x, const L& high) { return Lane<L>::keep_high(x, high); }
template <typename L>
TARNEL_HD inline bool any_lane(const LaneMask<L>& m) { return Lane<L>::any(m); }

template <typename L>
using LaneSum = typename Lane<L>::Sum;
// The first-order rows' quadrature sums: the scalar rows complete each term
// and the running sum in SumType; vector lanes sum in their own type. Every
// term is positive, so a float exp and product lose nothing the float sum
// keeps (float vector rows stay within 2.5e-7 of a row's scale of the scalar
// rows), and widening would double the float rows' cost of exponentials.
template <typename L>
using QuadratureSum = std::conditional_t<kScalarLane<L>, LaneSum<L>, L>;
// A lane value, or a call-wide value of the rows' type, in the precision of
// the quadrature sums.
template <typename L>
TARNEL_HD inline QuadratureSum<L> to_sum(const L& x) {
  if constexpr (kScalarLane<L>) {
    return Lane<L>::widen(x);
  } else {
    return x;
  }
}
template <typename L>
TARNEL_HD inline QuadratureSum<L> table_sum(LaneScalar<L> x) {
  if constexpr (kScalarLane<L>) {
    return LaneSum<L>(static_cast<SumType<LaneScalar<L>>>(x));
  } else {
    return L(x);
  }
}
// exp(x) of a lane value in the precision of the quadrature sums.
template <typename L>
TARNEL_HD inline QuadratureSum<L> lane_sum_exp(const L& x) {
  if constexpr (kScalarLane<L>) {
    return Lane<L>::exp_sum(x);
  } else {
    return lane_exp(x);
  }
}
// One quadrature point: sum + term, rounded to the rows' type.
template <typename L>
TARNEL_HD inline L add_point(const L& sum, const QuadratureSum<L>& term) {
  if constexpr (kScalarLane<L>) {
    return Lane<L>::narrow(Lane<L>::widen(sum) + term);
  } else {
    return sum + term;
  }
}
// exp and log evaluated in the precision of the sums and rounded once to the
// rows' type, as the host rows take every exp and log (row_exp, row_log):
// for rows whose float result is a difference of nearly equal terms, where
// the float functions' last ulp (lane_exp) would be amplified.
template <typename L>
TARNEL_HD inline L lane_exp_once(const L& x) { return Lane<L>::narrow(Lane<L>::exp_sum(x)); }
template <typename L>
TARNEL_HD inline L lane_log_once(const L& x) { return Lane<L>::narrow(Lane<L>::log_sum(x)); }
template <typename L>
TARNEL_HD inline L lane_abs(const L& x) { return select<L>(x < L(LaneScalar<L>(0)), -x, x); }

// A call-wide parameter (carried as double) in every lane, rounded once to
// the rows' type.
template <typename L>
TARNEL_HD inline L broadcast(double x) { return L(static_cast<LaneScalar<L>>(x)); }

// Transmittance exp(-path) along an optical path, exactly 0 beyond the cut-off.
template <typename L>
TARNEL_HD inline L transmittance(const L& optical_path) {
  using T = LaneScalar<L>;
  if constexpr (kScalarLane<L>) {
    return optical_path > exp_cutoff<T>() ? T(0) : row_exp(-optical_path);
  } else {
    return select<L>(optical_path > L(exp_cutoff<T>()), L(T(0)), lane_exp(-optical_path));
  }
}

// transmittance with lane_exp_once.
template <typename L>
TARNEL_HD inline L transmittance_once(const L& optical_path) {
  using T = LaneScalar<L>;
  return select<L>(optical_path > L(exp_cutoff<T>()), L(T(0)), lane_exp_once(-optical_path));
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

TARNEL_ROWS_END
