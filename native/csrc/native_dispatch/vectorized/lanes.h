// Lanes of several rows side by side: at::vec::Vectorized<T>, whose
// transcendental functions are SLEEF's vector functions (1 ulp), the same in
// every lane, so a row's result does not depend on the lane it sits in.
// Compiled only in the vector rows, once per CPU capability.
#pragma once

#include <cstring>
#include <type_traits>

#include <ATen/cpu/vec/vec.h>

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

// Float lanes in double: the low and the high half of a Vectorized<float>,
// each widened to a Vectorized<double>. Float rows whose result is a
// difference of nearly equal terms (the flux corrections) take their exp and
// log in double and round once (lane_exp_once in common.h), as the scalar
// host rows do, where a float function's last ulp would be amplified.
struct WideFloatLanes {
  using D = at::vec::Vectorized<double>;
  using F = at::vec::Vectorized<float>;
  D low, high;

  WideFloatLanes() = default;
  WideFloatLanes(D l, D h) : low(l), high(h) {}

  static WideFloatLanes from(const F& x) {
#if defined(CPU_CAPABILITY_AVX512)
    const __m512 v = x;
    return {D(_mm512_cvtps_pd(_mm512_castps512_ps256(v))),
            D(_mm512_cvtps_pd(_mm256_castpd_ps(_mm512_extractf64x4_pd(_mm512_castps_pd(v), 1))))};
#else
    const __m256 v = x;
    return {D(_mm256_cvtps_pd(_mm256_castps256_ps128(v))), D(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)))};
#endif
  }
  // Each lane rounded once to float.
  F to_float() const {
#if defined(CPU_CAPABILITY_AVX512)
    const __m256 l = _mm512_cvtpd_ps(low);
    const __m256 h = _mm512_cvtpd_ps(high);
    return F(_mm512_castpd_ps(_mm512_insertf64x4(_mm512_castps_pd(_mm512_castps256_ps512(l)), _mm256_castps_pd(h), 1)));
#else
    return F(_mm256_set_m128(_mm256_cvtpd_ps(high), _mm256_cvtpd_ps(low)));
#endif
  }
  WideFloatLanes exp() const { return {low.exp(), high.exp()}; }
  WideFloatLanes log() const { return {low.log(), high.log()}; }
};

// The wide precision of vector lanes (Lane::Sum): double lanes are their own,
// float lanes widen to WideFloatLanes.
template <typename T>
struct VectorSum {
  using V = at::vec::Vectorized<T>;
  using Sum = V;
  static Sum widen(const V& x) { return x; }
  static V narrow(const Sum& x) { return x; }
};

template <>
struct VectorSum<float> {
  using V = at::vec::Vectorized<float>;
  using Sum = WideFloatLanes;
  static Sum widen(const V& x) { return WideFloatLanes::from(x); }
  static V narrow(const Sum& x) { return x.to_float(); }
};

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
  // which returns its second operand when either is NaN (and max likewise).
  static V keep_low(const V& x, const V& low) {
    return raw_select(x, low, [](auto a, auto b) { return a < b ? a : b; });
  }
  static V keep_high(const V& x, const V& high) {
    return raw_select(x, high, [](auto a, auto b) { return a > b ? a : b; });
  }
  template <typename Op>
  static V raw_select(const V& x, const V& y, const Op& op) {
    typedef T Raw __attribute__((vector_size(sizeof(V))));
    Raw a, b;
    std::memcpy(&a, &x, sizeof(Raw));
    std::memcpy(&b, &y, sizeof(Raw));
    const Raw r = op(a, b);
    V out;
    std::memcpy(&out, &r, sizeof(Raw));
    return out;
  }
  // zero_mask() has a bit set for every lane that is zero.
  static bool any(const V& m) { return m.zero_mask() != (1 << kWidth) - 1; }
  static V both(const V& a, const V& b) { return a & b; }
  static V either(const V& a, const V& b) { return a | b; }
  static V negate(const V& m) { return m == V(T(0)); }

  using Sum = typename VectorSum<T>::Sum;
  static Sum widen(const V& x) { return VectorSum<T>::widen(x); }
  static V narrow(const Sum& x) { return VectorSum<T>::narrow(x); }
  static Sum exp_sum(const V& x) { return widen(x).exp(); }
  static Sum log_sum(const V& x) { return widen(x).log(); }
};

// Two registers of lanes evaluated as one lane type: twice the rows per
// block, and every instruction of a row step issued twice on independent
// registers. The steps whose each operation waits on the one before (the
// elimination's pivot chain, the layer recursions) then keep two chains in
// flight instead of one. V is Vectorized<T> or WideFloatLanes; its masks
// are PairMasks' below.
template <typename V>
struct LanePair {
  V lo, hi;

  LanePair() = default;
  LanePair(const V& l, const V& h) : lo(l), hi(h) {}
  template <typename X, typename = std::enable_if_t<std::is_arithmetic_v<X>>>
  explicit LanePair(X x) : lo(x), hi(x) {}

  LanePair exp() const { return {lo.exp(), hi.exp()}; }
  LanePair log() const { return {lo.log(), hi.log()}; }
  LanePair operator-() const { return {-lo, -hi}; }
};

#define TARNEL_PAIR_OPERATOR(op)                                               \
  template <typename V>                                                        \
  inline LanePair<V> operator op(const LanePair<V>& a, const LanePair<V>& b) { \
    return {a.lo op b.lo, a.hi op b.hi};                                       \
  }
TARNEL_PAIR_OPERATOR(+)
TARNEL_PAIR_OPERATOR(-)
TARNEL_PAIR_OPERATOR(*)
TARNEL_PAIR_OPERATOR(/)
#undef TARNEL_PAIR_OPERATOR

// The masks of a LanePair and what rows do with them: a pair of the halves'
// masks (vectors of all ones or zeros, as at::vec keeps them).
template <typename V>
struct PairMasks {
  using Half = Lane<V>;
  using Mask = LanePair<typename Half::Mask>;

  template <int Predicate, typename Op>
  static Mask compare(const LanePair<V>& a, const LanePair<V>& b, const Op& op) {
    return {op(a.lo, b.lo), op(a.hi, b.hi)};
  }
  static LanePair<V> select(const Mask& m, const LanePair<V>& a, const LanePair<V>& b) {
    return {Half::select(m.lo, a.lo, b.lo), Half::select(m.hi, a.hi, b.hi)};
  }
  static bool any(const Mask& m) { return Half::any(m.lo | m.hi); }
  static Mask both(const Mask& a, const Mask& b) { return {Half::both(a.lo, b.lo), Half::both(a.hi, b.hi)}; }
  static Mask either(const Mask& a, const Mask& b) { return {Half::either(a.lo, b.lo), Half::either(a.hi, b.hi)}; }
  static Mask negate(const Mask& m) { return {Half::negate(m.lo), Half::negate(m.hi)}; }
};

#if defined(CPU_CAPABILITY_AVX512)
// With AVX-512 a LanePair's masks live in mask registers: a compare writes
// one and a blend reads it. at::vec's vector masks cost each compare a
// conversion to a vector and each select one back.
template <typename K>
struct MaskRegisters {
  K lo, hi;
};

template <typename T>
struct MaskInstructions;

template <>
struct MaskInstructions<double> {
  using K = __mmask8;
  template <int Predicate>
  static K compare(__m512d a, __m512d b) { return _mm512_cmp_pd_mask(a, b, Predicate); }
  static __m512d blend(K m, __m512d a, __m512d b) { return _mm512_mask_blend_pd(m, b, a); }
};

template <>
struct MaskInstructions<float> {
  using K = __mmask16;
  template <int Predicate>
  static K compare(__m512 a, __m512 b) { return _mm512_cmp_ps_mask(a, b, Predicate); }
  static __m512 blend(K m, __m512 a, __m512 b) { return _mm512_mask_blend_ps(m, b, a); }
};

template <typename T>
struct PairMasks<at::vec::Vectorized<T>> {
  using V = at::vec::Vectorized<T>;
  using I = MaskInstructions<T>;
  using K = typename I::K;
  using Mask = MaskRegisters<K>;

  template <int Predicate, typename Op>
  static Mask compare(const LanePair<V>& a, const LanePair<V>& b, const Op&) {
    return {I::template compare<Predicate>(a.lo, b.lo), I::template compare<Predicate>(a.hi, b.hi)};
  }
  static LanePair<V> select(const Mask& m, const LanePair<V>& a, const LanePair<V>& b) {
    return {V(I::blend(m.lo, a.lo, b.lo)), V(I::blend(m.hi, a.hi, b.hi))};
  }
  static bool any(const Mask& m) { return (m.lo | m.hi) != 0; }
  static Mask both(const Mask& a, const Mask& b) { return {K(a.lo & b.lo), K(a.hi & b.hi)}; }
  static Mask either(const Mask& a, const Mask& b) { return {K(a.lo | b.lo), K(a.hi | b.hi)}; }
  static Mask negate(const Mask& m) { return {K(~m.lo), K(~m.hi)}; }
};
#define TARNEL_PAIR_PREDICATE(name) name
#else
#define TARNEL_PAIR_PREDICATE(name) 0
#endif

// Comparisons with at::vec's predicates (ordered and quiet, unordered for !=),
// so that NaN lanes compare as they do in Vectorized<T>.
#define TARNEL_PAIR_COMPARISON(op, predicate)                                                            \
  template <typename V>                                                                                  \
  inline typename PairMasks<V>::Mask operator op(const LanePair<V>& a, const LanePair<V>& b) {           \
    return PairMasks<V>::template compare<TARNEL_PAIR_PREDICATE(predicate)>(                             \
        a, b, [](const V& x, const V& y) { return x op y; });                                            \
  }
TARNEL_PAIR_COMPARISON(<, _CMP_LT_OQ)
TARNEL_PAIR_COMPARISON(<=, _CMP_LE_OQ)
TARNEL_PAIR_COMPARISON(>, _CMP_GT_OQ)
TARNEL_PAIR_COMPARISON(>=, _CMP_GE_OQ)
TARNEL_PAIR_COMPARISON(==, _CMP_EQ_OQ)
TARNEL_PAIR_COMPARISON(!=, _CMP_NEQ_UQ)
#undef TARNEL_PAIR_COMPARISON
#undef TARNEL_PAIR_PREDICATE

template <typename V>
struct Lane<LanePair<V>> {
  using P = LanePair<V>;
  using Half = Lane<V>;
  using Masks = PairMasks<V>;
  using Scalar = typename Half::Scalar;
  using Mask = typename Masks::Mask;
  static constexpr int kWidth = 2 * Half::kWidth;

  static P exp(const P& x) { return {Half::exp(x.lo), Half::exp(x.hi)}; }
  static P expm1(const P& x) { return {Half::expm1(x.lo), Half::expm1(x.hi)}; }
  static P log(const P& x) { return {Half::log(x.lo), Half::log(x.hi)}; }
  static P sqrt(const P& x) { return {Half::sqrt(x.lo), Half::sqrt(x.hi)}; }
  static P select(const Mask& m, const P& a, const P& b) { return Masks::select(m, a, b); }
  static P keep_low(const P& x, const P& low) { return {Half::keep_low(x.lo, low.lo), Half::keep_low(x.hi, low.hi)}; }
  static P keep_high(const P& x, const P& high) {
    return {Half::keep_high(x.lo, high.lo), Half::keep_high(x.hi, high.hi)};
  }
  static bool any(const Mask& m) { return Masks::any(m); }
  static Mask both(const Mask& a, const Mask& b) { return Masks::both(a, b); }
  static Mask either(const Mask& a, const Mask& b) { return Masks::either(a, b); }
  static Mask negate(const Mask& m) { return Masks::negate(m); }

  using Sum = LanePair<typename Half::Sum>;
  static Sum widen(const P& x) { return {Half::widen(x.lo), Half::widen(x.hi)}; }
  static P narrow(const Sum& x) { return {Half::narrow(x.lo), Half::narrow(x.hi)}; }
  static Sum exp_sum(const P& x) { return {Half::exp_sum(x.lo), Half::exp_sum(x.hi)}; }
  static Sum log_sum(const P& x) { return {Half::log_sum(x.lo), Half::log_sum(x.hi)}; }
};

TARNEL_ROWS_END
