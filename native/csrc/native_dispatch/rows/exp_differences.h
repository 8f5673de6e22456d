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

// A point given as a lane or as a plain number (a constant such as 0).
template <typename L, typename P>
TARNEL_HD TARNEL_INLINE L exp_point(const P& p) {
  if constexpr (std::is_arithmetic_v<P>) {
    return L(static_cast<LaneScalar<L>>(p));
  } else {
    return p;
  }
}

// |x| of each lane.
template <typename L>
TARNEL_HD TARNEL_INLINE L lane_magnitude(const L& x) {
  return select<L>(x < L(LaneScalar<L>(0)), -x, x);
}

// 1 / k! for k <= kLargestFactorial, so that series terms need no division
// on their chain.
constexpr int kLargestFactorial = 20;
template <typename T>
TARNEL_HD TARNEL_INLINE T inverse_factorial(int k) {
  static constexpr double table[] = {1, 1, 0.5, 0.16666666666666666, 0.041666666666666664, 0.0083333333333333332, 0.0013888888888888889, 0.00019841269841269841, 2.4801587301587302e-05, 2.7557319223985893e-06, 2.7557319223985888e-07, 2.505210838544172e-08, 2.08767569878681e-09, 1.6059043836821613e-10, 1.1470745597729725e-11, 7.6471637318198164e-13, 4.7794773323873853e-14, 2.8114572543455206e-15, 1.5619206968586225e-16, 8.2206352466243295e-18, 4.1103176233121648e-19};
  return T(table[k]);
}

// Paths shorter than this take expm1. Beyond it the plain forms lose at most
// 1 / (1 - e^-0.125) ~ 8.5 roundings and keep the rows' own exponentials:
// where the two-stream modes nearly coincide an ulp of either function is
// magnified 1e4 times, and the vector and scalar exponentials agree more
// often than their expm1 do.
template <typename T>
TARNEL_HD constexpr T short_path() { return T(0.125); }

// expm1(x) for |x| < short_path(): x times the Taylor polynomial of
// expm1(x) / x, whose first term left out stays below an ulp there
// (0.125^10 / 11! = 2e-17, 0.125^6 / 7! = 8e-10). A few multiplies in place
// of a library call, and the same operations in every lane and on every
// backend, so the scalar, vector and CUDA rows agree to the bit where it is
// taken. Lanes outside the range get a value that their select discards.
template <typename L>
TARNEL_HD TARNEL_INLINE L short_expm1(const L& x) {
  using T = LaneScalar<L>;
  constexpr int kDegree = std::is_same_v<T, float> ? 5 : 9;
  L p = L(inverse_factorial<T>(kDegree + 1));
  for (int k = kDegree; k >= 1; --k) {
    p = p * x + L(inverse_factorial<T>(k));
  }
  return x * p;
}

// exp(-a) - exp(-b) from both transmittances and the gap b - a. Where the
// paths lie close together it is exp(-b) expm1(b - a), since the plain
// difference cancels in a thin layer (float keeps no digit of it at
// tau ~ 1e-7); elsewhere the difference, which keeps a cut-off exp(-a).
template <typename L>
TARNEL_HD TARNEL_INLINE L transmittance_difference(const L& near_trans, const L& far_trans, const L& gap_depth) {
  using T = LaneScalar<L>;
  const auto shallow = lane_magnitude(gap_depth) < L(short_path<T>());
  if constexpr (kScalarLane<L>) {
    return shallow ? far_trans * short_expm1(gap_depth) : near_trans - far_trans;
  } else {
    return select<L>(shallow, far_trans * short_expm1(gap_depth), near_trans - far_trans);
  }
}

// 1 - exp(-path) from the path and exp(-path) (a product of transmittances):
// -expm1(-path) on a short path, where 1 - exp(-path) cancels; the plain form
// elsewhere, where it is as exact and keeps the paths' own exponentials.
template <typename L>
TARNEL_HD TARNEL_INLINE L absorbed_fraction(const L& path, const L& trans) {
  using T = LaneScalar<L>;
  const auto thin = path < L(short_path<T>());
  if constexpr (kScalarLane<L>) {
    return thin ? -short_expm1(-path) : T(1) - trans;
  } else {
    return select<L>(thin, -short_expm1(-path), L(T(1)) - trans);
  }
}

// exp(-z), without a call at z = 0, where every layer integral starts.
template <typename L>
TARNEL_HD L exp_at(L z) {
  using T = LaneScalar<L>;
  if constexpr (kScalarLane<L>) {
    return z == T(0) ? T(1) : row_exp(-z);
  } else {
    // Most integrals of a block start at 0 in every lane: no call then.
    const auto at_zero = z == L(T(0));
    if (!any_lane<L>(Lane<L>::negate(at_zero))) {
      return L(T(1));
    }
    return select<L>(at_zero, L(T(1)), lane_exp(-z));
  }
}

// exp(-z)[p, q] = -exp(-lo) (1 - exp(-gap)) / gap, with lo = min(p, q),
// gap = |q - p|: exact for any gap.
template <typename L>
TARNEL_HD L exp_difference_1(L p, L q) {
  using T = LaneScalar<L>;
  const auto p_first = p < q;
  const L lo = select<L>(p_first, p, q);
  const L gap = select<L>(p_first, q - p, p - q);
  L ratio;
  if constexpr (kScalarLane<L>) {
    ratio = gap == T(0) ? T(1) : -row_expm1(-gap) / gap;
  } else {
    ratio = select<L>(gap == L(T(0)), L(T(1)), -lane_expm1(-gap) / gap);
  }
  return -exp_at(lo) * ratio;
}

// Order N over sorted points z[0] <= ... <= z[N], around z[0]:
// exp(-z0) sum_j (-1)^(N+j) h_j(d) / (N+j)!, with d_i = z_i - z0 and h_j the
// complete homogeneous symmetric polynomial of degree j. Lanes stop adding
// terms where their own sum has converged; the loop ends when all have.
template <int N, typename L>
TARNEL_HD TARNEL_INLINE L exp_difference_series(const L* z) {
  using T = LaneScalar<L>;
  L d[N];
  L h[N];
  for (int i = 0; i < N; ++i) {
    d[i] = z[i + 1] - z[0];
    h[i] = L(T(1));
  }
  const T sign = N % 2 == 0 ? T(1) : T(-1);
  L sum = L(sign * inverse_factorial<T>(N));
  const L tolerance = L(series_tolerance<T>());
  auto active = L(T(0)) == L(T(0));  // every lane
  for (int j = 1; j <= exp_series_terms<T>(); ++j) {
    h[0] = d[0] * h[0];
    for (int i = 1; i < N; ++i) {
      h[i] = h[i - 1] + d[i] * h[i];
    }
    const L term = L((j % 2 == 0 ? sign : -sign) * inverse_factorial<T>(N + j)) * h[N - 1];
    const L next = sum + term;
    // Thin layers need a few terms; stopping also keeps powers of tiny
    // spreads from sinking into slow subnormals.
    const auto converged = lane_magnitude(term) <= tolerance * lane_magnitude(next);
    if constexpr (kScalarLane<L>) {
      sum = next;
      if (converged) {
        break;
      }
    } else {
      sum = select<L>(active, next, sum);
      active = Lane<L>::both(active, Lane<L>::negate(converged));
      if (!any_lane<L>(active)) {
        break;
      }
    }
  }
  return exp_at(z[0]) * sum;
}

// Close points by the series, spread ones by the recursion
// f[z0..zN] = (f[z1..zN] - f[z0..zN-1]) / (zN - z0), which then divides by
// at least the series' spread. Lanes of both kinds take each form's value.
template <int N, typename L>
TARNEL_HD TARNEL_INLINE L exp_difference_sorted(const L* z) {
  if constexpr (N == 1) {
    return exp_difference_1(z[0], z[1]);
  } else {
    using T = LaneScalar<L>;
    const L spread = z[N] - z[0];
    const auto close = spread <= L(exp_series_spread<T>());
    if constexpr (kScalarLane<L>) {
      if (close) {
        return exp_difference_series<N>(z);
      }
      return (exp_difference_sorted<N - 1>(z + 1) - exp_difference_sorted<N - 1>(z)) / spread;
    } else {
      const bool some_close = any_lane<L>(close);
      const bool some_spread = any_lane<L>(Lane<L>::negate(close));
      const L series = some_close ? exp_difference_series<N>(z) : L(T(0));
      if (!some_spread) {
        return series;
      }
      const L recursion = (exp_difference_sorted<N - 1>(z + 1) - exp_difference_sorted<N - 1>(z)) / spread;
      return some_close ? select<L>(close, series, recursion) : recursion;
    }
  }
}

// exp(-z)[points...], in any order; a point is a lane or a plain number.
template <typename L, typename... Points>
TARNEL_HD TARNEL_INLINE L exp_difference(Points... points) {
  constexpr int count = sizeof...(Points);
  L z[count] = {exp_point<L>(points)...};
  // Insertion sort as compare-exchanges: where the scalar sort would stop,
  // the remaining pairs are already in order and stay.
  for (int i = 1; i < count; ++i) {
    for (int k = i; k > 0; --k) {
      if constexpr (kScalarLane<L>) {
        if (!(z[k] < z[k - 1])) {
          break;
        }
        const L swap = z[k];
        z[k] = z[k - 1];
        z[k - 1] = swap;
      } else {
        const auto out_of_order = z[k] < z[k - 1];
        const L low = select<L>(out_of_order, z[k], z[k - 1]);
        const L high = select<L>(out_of_order, z[k - 1], z[k]);
        z[k - 1] = low;
        z[k] = high;
      }
    }
  }
  return exp_difference_sorted<count - 1>(z);
}

// Several divided differences f[0, S] of exp(-z) at once, for multisets S of
// points that all lie within near_zero_reach of 0 (a thin layer's paths):
//   f[0, S] = sum_j (-1)^(N+j) h_j(S) / (N+j)!,  N = |S| (a 0 in S only raises N),
// with h_j the complete homogeneous symmetric polynomial of degree j. The
// multisets grow one point at a time, h_j(S + p) = h_j(S) + p h_{j-1}(S + p),
// so those sharing points share their polynomials, and no exponential is
// taken (exp(-0) = 1). A term of degree j is at most r^j / j! of the leading
// one (r the largest |point|): the sums stop when that bound falls below the
// type's rounding in every lane. A lane stops where its own bound does: its
// points are set to 0 from then on, which adds nothing more, so that its
// values do not depend on the other lanes of its block.
struct ExpChainLink {
  int parent;  // the multiset this one extends (-1: the empty one)
  int point;   // by this point
};
struct ExpChainDifference {
  int set;    // f[0, set], of order N
  int order;
};

template <typename T>
TARNEL_HD constexpr T near_zero_reach() { return T(2) * exp_series_spread<T>(); }

// The first Sets links and the first Count differences of the tables are
// evaluated (the tables list the multisets of the flux rows first); orders
// up to kLargestNearZeroOrder.
constexpr int kLargestNearZeroOrder = 4;

template <int Sets, int Count, typename L, int Points, int AllSets, int AllOutputs>
TARNEL_HD TARNEL_INLINE void exp_differences_near_zero(const L (&points)[Points],
                                                       const ExpChainLink (&links)[AllSets],
                                                       const ExpChainDifference (&wanted)[AllOutputs],
                                                       L (&values)[AllOutputs]) {
  static_assert(Sets <= AllSets && Count <= AllOutputs, "more than the tables hold");
  using T = LaneScalar<L>;
  constexpr int kOrders = kLargestNearZeroOrder + 1;
  L point[Points];
  L reach = L(T(0));
  for (int p = 0; p < Points; ++p) {
    point[p] = points[p];
    reach = keep_high(lane_magnitude(point[p]), reach);
  }
  L h[Sets];
  for (int i = 0; i < Sets; ++i) {
    h[i] = L(T(1));
  }
  // (-1)^(N + j) / (N + j)! of each order N at term j.
  L coefficient[kOrders];
  auto coefficients_of_term = [&](int j) {
    for (int order = 0; order < kOrders; ++order) {
      const T c = inverse_factorial<T>(order + j);
      coefficient[order] = L((order + j) % 2 == 0 ? c : -c);
    }
  };
  coefficients_of_term(0);
  for (int o = 0; o < Count; ++o) {
    values[o] = coefficient[wanted[o].order];
  }
  const L tolerance = L(series_tolerance<T>());
  L bound = L(T(1));
  for (int j = 1; j + kLargestNearZeroOrder <= kLargestFactorial; ++j) {
    for (int i = 0; i < Sets; ++i) {
      const L lower = point[links[i].point] * h[i];
      h[i] = links[i].parent < 0 ? lower : h[links[i].parent] + lower;
    }
    coefficients_of_term(j);
    for (int o = 0; o < Count; ++o) {
      values[o] = values[o] + coefficient[wanted[o].order] * h[wanted[o].set];
    }
    bound = bound * reach * L(T(1) / T(j));
    const auto active = bound > tolerance;
    if (!any_lane<L>(active)) {
      break;
    }
    if constexpr (!kScalarLane<L>) {
      for (int p = 0; p < Points; ++p) {
        point[p] = select<L>(active, point[p], L(T(0)));
      }
    }
  }
}

TARNEL_ROWS_END
