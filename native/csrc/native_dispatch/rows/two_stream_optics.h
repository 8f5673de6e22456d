// Pieces shared by the two-stream rows: delta-M scaled layer optics, the
// width of a packed output row and the unpacking of property-cube rows.
#pragma once

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

// Upper clamp of the scaled single-scattering albedo. In float the decimal
// 0.999999999 rounds to 1, where the eigenvalue is 0 and the homogeneous
// solution divides by it; the largest float below 1 keeps a conservative
// layer a (very weakly) absorbing one, which changes results far below
// single precision.
template <typename T>
TARNEL_HD constexpr T omega_upper_clamp() { return T(0.999999999); }
template <>
TARNEL_HD constexpr float omega_upper_clamp<float>() { return 0.99999994f; }  // 1 - 2^-24

template <typename L>
struct ScaledLayer {
  L tau;     // (1 - omega f) tau
  L omega;   // clamped to [1e-9, omega_upper_clamp]
  L asymm;   // clamped to [-0.999999999, 0.999999999], never 0
};

// Delta-M scaling of one layer. A layer with omega f = 1 (or f = 1) has no
// scaled thickness; its 0/0 albedo or asymmetry is taken as 0, so that it acts
// as the empty layer it is instead of spreading NaN through the row. L is the
// lane type (common.h): one row, or several side by side.
template <typename L>
TARNEL_INLINE TARNEL_HD ScaledLayer<L> scale_layer(L tau, L omega, L asymm, L scaling) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L lo = L(T(1e-9));
  const L hi = L(omega_upper_clamp<T>());
  const L g_hi = L(T(0.999999999));
  const L keep = L(T(1)) - omega * scaling;
  ScaledLayer<L> s;
  s.tau = tau * keep;
  L w = select<L>(keep != zero, omega * (L(T(1)) - scaling) / keep, zero);
  // The clamps are exclusive: a NaN passes both.
  w = select<L>(w < lo, lo, select<L>(w > hi, hi, w));
  s.omega = w;
  const L forward = L(T(1)) - scaling;
  L g = select<L>(forward != zero, (asymm - scaling) / forward, zero);
  g = select<L>(g < -g_hi, -g_hi,
                select<L>(g > g_hi, g_hi,
                          select<L>(Lane<L>::both(g >= zero, g < lo), lo,
                                    select<L>(Lane<L>::both(g < zero, g > -lo), -lo, g))));
  s.asymm = g;
  return s;
}

// Near conservative scattering the two modes of a layer become alike: the
// eigenvector's asymmetry goes as sqrt(1 - omega'), and the solved
// coefficients and the beam's Green's-function weights grow as its inverse
// before they cancel. A float row loses about 1e-7 / sqrt(1 - omega') of its
// scale that way (1e-3 at the float clamp, a Rayleigh layer), so a float row
// with a layer above this scaled albedo is computed in double instead; below
// it the loss stays within float's own rounding of the row.
constexpr double kDoublePrecisionAlbedo = 0.99;

// The forward solar rows take the modes apart in float (SplitModeBasis), so a
// thin near conservative layer keeps float's precision there; a thick one makes
// the row's system ill-conditioned (its diffusion profile spans |q| tau'), so
// for those rows only layers of more scaled depth than this count.
constexpr double kSplitDoubleDepth = 1.0;

// Whether a layer's delta-M scaled albedo w (1 - f) / (1 - w f) exceeds
// kDoublePrecisionAlbedo and its scaled depth tau (1 - w f) exceeds
// min_depth (tested without the division; a layer with no scaled depth has
// none). No branch, so that a row's layers are tested a vector register at a
// time.
template <typename T>
TARNEL_HD TARNEL_INLINE int near_conservative_layer(T tau, T w, T f, T min_depth) {
  const T keep = T(1) - w * f;
  return static_cast<int>(keep > T(0)) & static_cast<int>(w * (T(1) - f) > T(kDoublePrecisionAlbedo) * keep) &
         static_cast<int>(tau * keep > min_depth);
}

// Whether a row has such a layer. Layer j at tau[j * stride] and
// omega[j * stride]; no scaling is f = 0; a negative min_depth counts every
// depth.
template <typename T>
TARNEL_HD bool near_conservative_row(int nlay, const T* tau, const T* omega, const T* scaling, int stride,
                                     T min_depth) {
  int near = 0;
  if (stride == 1 && scaling != nullptr) {
    for (int j = 0; j < nlay; ++j) {
      near |= near_conservative_layer(tau[j], omega[j], scaling[j], min_depth);
    }
    return near != 0;
  }
  for (int j = 0; j < nlay; ++j) {
    const int64_t at = static_cast<int64_t>(j) * stride;
    near |= near_conservative_layer(tau[at], omega[at], scaling != nullptr ? scaling[at] : T(0), min_depth);
  }
  return near != 0;
}

// needs_double of the two-stream row models (the CPU and CUDA backends run
// the float rows it marks in double): rows of layer operands, or of
// property-cube rows (tau in channel 0, omega in 1, scaling in 3 when
// present). MinDepth: kSplitDoubleDepth for the forward solar rows, or any.
// A row inside the domain in float can fall just outside it in double (the
// clamps differ: an eigenvalue at 0 in float is imaginary in double); such a
// row keeps its float result. Domain gives the test: the model's own, or for
// a backward model its forward's (whose operands come first in the same order).
enum class DoubleRowDepth { any, split };

template <DoubleRowDepth Depth>
TARNEL_HD constexpr float double_row_min_depth() {
  return Depth == DoubleRowDepth::split ? static_cast<float>(kSplitDoubleDepth) : -1.0f;
}

template <typename O, typename Domain, DoubleRowDepth Depth = DoubleRowDepth::any>
struct TwoStreamDoubleRows {
  template <typename Row, typename P>
  TARNEL_HD static bool needs_double(const Row& row, int nlay, const P&) {
    return near_conservative_row(nlay, row.template in<float>(O::tau), row.template in<float>(O::omega),
                                 row.template in<float>(O::scaling), 1, double_row_min_depth<Depth>());
  }
  template <typename Row, typename P>
  TARNEL_HD static bool double_row_valid(const Row& row, int nlay, const P& p) {
    return !Domain::template fault<double>(row, nlay, p);
  }
};

template <typename O, typename Domain, DoubleRowDepth Depth = DoubleRowDepth::any>
struct TwoStreamCubeDoubleRows : TwoStreamDoubleRows<O, Domain, Depth> {
  template <typename Row, typename P>
  TARNEL_HD static bool needs_double(const Row& row, int nlay, const P& p) {
    const int nprop = static_cast<int>(p.nprop);
    const float* cube = row.template in<float>(O::prop);
    return near_conservative_row(nlay, cube, cube + 1, nprop >= 4 ? cube + 3 : nullptr, nprop,
                                 double_row_min_depth<Depth>());
  }
};

// Values of an output row: the radiance block (top only or every level), then
// with return_fluxes the upward, downward, net flux and mean intensity blocks.
TARNEL_HD inline int64_t two_stream_width(int64_t nlay, bool return_profile, bool return_fluxes) {
  return (return_profile ? nlay + 1 : 1) + (return_fluxes ? 4 * (nlay + 1) : 0);
}

// Property cube rows: each row's layers arrive as nprop adjacent channels
// (tau, omega, asymm, optional scaling), from the top or, with
// reverse_layers, from the surface up. In the vector rows the cube arrives
// layer-major like every operand, so the same indexing reads lanes.
template <typename L>
TARNEL_HD void unpack_prop_row(int nlay, int nprop, bool reverse_layers, const L* cube, L* tau, L* omega, L* asymm,
                               L* scaling) {
  for (int j = 0; j < nlay; ++j) {
    const L* layer = cube + static_cast<int64_t>(reverse_layers ? nlay - 1 - j : j) * nprop;
    tau[j] = layer[0];
    omega[j] = layer[1];
    asymm[j] = layer[2];
    scaling[j] = nprop >= 4 ? layer[3] : L(LaneScalar<L>(0));
  }
}

TARNEL_ROWS_END
