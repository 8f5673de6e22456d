// Divided differences of exp(-z). Integrals of a source linear in optical
// depth over a layer, seen along paths with different extinctions, are
// divided differences of exp(-z) at those paths' optical depths. Formed from
// differences of exponentials they cancel when the points lie close together
// (a thin layer); there they come from their Taylor series instead.
#pragma once

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

// Points spread less than this use the series; its terms then fall below the
// type's rounding within the given number of terms (0.25^12 / 12! ~ 1e-16).
template <typename T>
TARNEL_HD constexpr T exp_series_spread() { return T(0.25); }
template <typename T>
TARNEL_HD constexpr int exp_series_terms() { return sizeof(T) == sizeof(float) ? 7 : 12; }

template <typename T>
TARNEL_HD constexpr T series_tolerance() { return sizeof(T) == sizeof(float) ? T(3e-8) : T(1e-17); }

// exp(-z), without a call at z = 0, where every layer integral starts.
template <typename T>
TARNEL_HD T exp_at(T z) { return z == T(0) ? T(1) : row_exp(-z); }

// exp(-z)[p, q] = -exp(-lo) (1 - exp(-gap)) / gap, with lo = min(p, q),
// gap = |q - p|: exact for any gap.
template <typename T>
TARNEL_HD T exp_difference_1(T p, T q) {
  const T lo = p < q ? p : q;
  const T gap = p < q ? q - p : p - q;
  const T ratio = gap == T(0) ? T(1) : -row_expm1(-gap) / gap;
  return -exp_at(lo) * ratio;
}

// Order N over sorted points z[0] <= ... <= z[N], around z[0]:
// exp(-z0) sum_j (-1)^(N+j) h_j(d) / (N+j)!, with d_i = z_i - z0 and h_j the
// complete homogeneous symmetric polynomial of degree j.
template <int N, typename T>
TARNEL_HD TARNEL_INLINE T exp_difference_series(const T* z) {
  // 1 / k!, so that the terms need no division on their chain.
  const T inverse_factorial[] = {1, 1, 0.5, 0.16666666666666666, 0.041666666666666664, 0.0083333333333333332, 0.0013888888888888889, 0.00019841269841269841, 2.4801587301587302e-05, 2.7557319223985893e-06, 2.7557319223985888e-07, 2.505210838544172e-08, 2.08767569878681e-09, 1.6059043836821613e-10, 1.1470745597729725e-11, 7.6471637318198164e-13, 4.7794773323873853e-14, 2.8114572543455206e-15, 1.5619206968586225e-16, 8.2206352466243295e-18, 4.1103176233121648e-19};
  T d[N];
  T h[N];
  for (int i = 0; i < N; ++i) {
    d[i] = z[i + 1] - z[0];
    h[i] = T(1);
  }
  const T sign = N % 2 == 0 ? T(1) : T(-1);
  T sum = sign * inverse_factorial[N];
  for (int j = 1; j <= exp_series_terms<T>(); ++j) {
    h[0] = d[0] * h[0];
    for (int i = 1; i < N; ++i) {
      h[i] = h[i - 1] + d[i] * h[i];
    }
    const T term = (j % 2 == 0 ? sign : -sign) * inverse_factorial[N + j] * h[N - 1];
    sum = sum + term;
    // Thin layers need a few terms; stopping also keeps powers of tiny
    // spreads from sinking into slow subnormals.
    if ((term < T(0) ? -term : term) <= series_tolerance<T>() * (sum < T(0) ? -sum : sum)) {
      break;
    }
  }
  return exp_at(z[0]) * sum;
}

// Close points by the series, spread ones by the recursion
// f[z0..zN] = (f[z1..zN] - f[z0..zN-1]) / (zN - z0), which then divides by
// at least the series' spread.
template <int N, typename T>
TARNEL_HD TARNEL_INLINE T exp_difference_sorted(const T* z) {
  if constexpr (N == 1) {
    return exp_difference_1(z[0], z[1]);
  } else {
    const T spread = z[N] - z[0];
    if (spread <= exp_series_spread<T>()) {
      return exp_difference_series<N>(z);
    }
    return (exp_difference_sorted<N - 1>(z + 1) - exp_difference_sorted<N - 1>(z)) / spread;
  }
}

// exp(-z)[points...], in any order.
template <typename T, typename... Points>
TARNEL_HD TARNEL_INLINE T exp_difference(Points... points) {
  constexpr int count = sizeof...(Points);
  T z[count] = {static_cast<T>(points)...};
  for (int i = 1; i < count; ++i) {
    for (int k = i; k > 0 && z[k] < z[k - 1]; --k) {
      const T swap = z[k];
      z[k] = z[k - 1];
      z[k - 1] = swap;
    }
  }
  return exp_difference_sorted<count - 1>(z);
}

TARNEL_ROWS_END
