// Forward-mode derivatives of a row step: a value and its derivatives along
// N directions, carried through the step's own arithmetic. The backward rows
// take the partial derivatives of the thin-layer series this way, from the
// series functions themselves, so that a change to a series carries over.
#pragma once

#include <type_traits>

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

template <typename L, int N>
struct Dual {
  using T = LaneScalar<L>;
  L v;
  L d[N];

  Dual() = default;
  TARNEL_HD Dual(const L& value) : v(value) {
    for (int i = 0; i < N; ++i) {
      d[i] = L(T(0));
    }
  }
  // Constants, written L(c) in the rows.
  template <typename S, std::enable_if_t<std::is_arithmetic_v<S> && !std::is_same_v<S, L>, int> = 0>
  TARNEL_HD Dual(S c) : Dual(L(static_cast<T>(c))) {}

  // The i-th of the independent variables.
  TARNEL_HD static Dual variable(const L& value, int i) {
    Dual x(value);
    x.d[i] = L(T(1));
    return x;
  }
};

template <typename L, int N>
TARNEL_HD inline Dual<L, N> operator+(const Dual<L, N>& a, const Dual<L, N>& b) {
  Dual<L, N> r(a.v + b.v);
  for (int i = 0; i < N; ++i) {
    r.d[i] = a.d[i] + b.d[i];
  }
  return r;
}

template <typename L, int N>
TARNEL_HD inline Dual<L, N> operator-(const Dual<L, N>& a, const Dual<L, N>& b) {
  Dual<L, N> r(a.v - b.v);
  for (int i = 0; i < N; ++i) {
    r.d[i] = a.d[i] - b.d[i];
  }
  return r;
}

template <typename L, int N>
TARNEL_HD inline Dual<L, N> operator-(const Dual<L, N>& a) {
  Dual<L, N> r(-a.v);
  for (int i = 0; i < N; ++i) {
    r.d[i] = -a.d[i];
  }
  return r;
}

// (a b)' = a' b + a b'
template <typename L, int N>
TARNEL_HD inline Dual<L, N> operator*(const Dual<L, N>& a, const Dual<L, N>& b) {
  Dual<L, N> r(a.v * b.v);
  for (int i = 0; i < N; ++i) {
    r.d[i] = a.d[i] * b.v + a.v * b.d[i];
  }
  return r;
}

// (a / b)' = (a' - (a / b) b') / b
template <typename L, int N>
TARNEL_HD inline Dual<L, N> operator/(const Dual<L, N>& a, const Dual<L, N>& b) {
  Dual<L, N> r(a.v / b.v);
  for (int i = 0; i < N; ++i) {
    r.d[i] = (a.d[i] - r.v * b.d[i]) / b.v;
  }
  return r;
}

// Comparisons see the values: a branch of the step is the branch of its value.
#define TARNEL_DUAL_COMPARISON(op)                                                \
  template <typename L, int N>                                                    \
  TARNEL_HD inline auto operator op(const Dual<L, N>& a, const Dual<L, N>& b) { \
    return a.v op b.v;                                                            \
  }
TARNEL_DUAL_COMPARISON(<)
TARNEL_DUAL_COMPARISON(>)
TARNEL_DUAL_COMPARISON(<=)
TARNEL_DUAL_COMPARISON(>=)
TARNEL_DUAL_COMPARISON(==)
TARNEL_DUAL_COMPARISON(!=)
#undef TARNEL_DUAL_COMPARISON

template <typename L, int N>
struct Lane<Dual<L, N>> {
  using D = Dual<L, N>;
  using Scalar = LaneScalar<L>;
  using Mask = LaneMask<L>;
  static constexpr int kWidth = Lane<L>::kWidth;

  TARNEL_HD static D select(const Mask& m, const D& a, const D& b) {
    D r(Lane<L>::select(m, a.v, b.v));
    for (int i = 0; i < N; ++i) {
      r.d[i] = Lane<L>::select(m, a.d[i], b.d[i]);
    }
    return r;
  }
  TARNEL_HD static bool any(const Mask& m) { return Lane<L>::any(m); }
  TARNEL_HD static Mask both(const Mask& a, const Mask& b) { return Lane<L>::both(a, b); }
  TARNEL_HD static Mask either(const Mask& a, const Mask& b) { return Lane<L>::either(a, b); }
  TARNEL_HD static Mask negate(const Mask& m) { return Lane<L>::negate(m); }
};

TARNEL_ROWS_END
