// Adjoint of the delta-M scaling of a layer (scale_layer in
// two_stream_optics.h), shared by the two-stream backward rows.
#pragma once

#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/two_stream_optics.h"

TARNEL_ROWS_BEGIN

template <typename L>
struct LayerInputsAdjoint {
  L tau;
  L omega;
  L asymm;
  L scaling;
};

// Cotangents of (tau, omega, asymm, scaling) from those of the scaled layer
// (scaled.tau, scaled.omega, scaled.asymm), with keep = 1 - omega f:
//   tau' = tau keep,  w' = omega (1 - f) / keep,  g' = (asymm - f) / (1 - f),
// so dw'/domega = (1 - f) / keep^2, dw'/df = omega (omega - 1) / keep^2,
// dg'/dasymm = 1 / (1 - f), dg'/df = (asymm - 1) / (1 - f)^2. A clamped w' or
// g' (and the 0 taken for 0/0) is constant: the gradient of the branch taken.
template <typename L>
TARNEL_HD TARNEL_INLINE LayerInputsAdjoint<L> scale_layer_adjoint(L tau, L omega, L asymm, L scaling,
                                                                  const ScaledLayer<L>& adjoint) {
  using T = LaneScalar<L>;
  const L zero = L(T(0));
  const L one = L(T(1));
  const L keep = one - omega * scaling;
  const L forward = one - scaling;
  // The branch scale_layer took: the unclamped values where they pass the clamps.
  const L w = omega * forward / keep;
  const auto w_free = Lane<L>::both(keep != zero,
                                    Lane<L>::both(w >= L(T(1e-9)), w <= L(omega_upper_clamp<T>())));
  const L g = (asymm - scaling) / forward;
  const L g_hi = L(T(0.999999999));
  const L g_size = lane_abs(g);
  const auto g_free = Lane<L>::both(forward != zero, Lane<L>::both(g_size <= g_hi, g_size >= L(T(1e-9))));
  const L w_adj = select<L>(w_free, adjoint.omega / (keep * keep), zero);
  const L g_adj = select<L>(g_free, adjoint.asymm / forward, zero);
  const L keep_adj = adjoint.tau * tau;
  LayerInputsAdjoint<L> out;
  out.tau = adjoint.tau * keep;
  out.omega = w_adj * forward - keep_adj * scaling;
  out.asymm = g_adj;
  out.scaling = w_adj * omega * (omega - one) + select<L>(g_free, g_adj * (asymm - one) / forward, zero) - keep_adj * omega;
  return out;
}

TARNEL_ROWS_END
