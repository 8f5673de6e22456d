// Pieces shared by the gradients of the line-of-sight rows (thermal_fo_row
// and solar_fo_row in first_order.h). Both carry two radiances up through the
// layers, level by level,
//   E_l = T_l E_{l+1} + S_l  (atmosphere, E_nlay = 0),   U_l = T_l U_{l+1}  (surface),
// with T_l the layer's transmittance along the line of sight and S_l its
// source seen from its top, and write c E_l and c U_l for a call-wide or
// per-row factor c (write_first_order).
#pragma once

#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/row_model.h"

TARNEL_ROWS_BEGIN

// Top-down adjoint of the recursion: the cotangents of E_l and U_l need only
// the layers above l,
//   dL/dE_0 = c a_0,   dL/dE_{l+1} = T_l dL/dE_l + c a_{l+1}   (U alike, with b_l),
// where a_l and b_l are the output cotangents of the atmospheric and surface
// parts at level l. Fills emitted_adj and surface_adj (nlay + 1 each).
template <typename L>
TARNEL_HD void line_of_sight_level_adjoints(int nlay, bool return_components, bool return_profile,
                                            const L* grad_out, const L& scale, const L* layer_trans,
                                            L* emitted_adj, L* surface_adj) {
  L a, b;
  read_first_order_cotangent(nlay, return_components, return_profile, 0, grad_out, a, b);
  emitted_adj[0] = scale * a;
  surface_adj[0] = scale * b;
  for (int n = 0; n < nlay; ++n) {
    read_first_order_cotangent(nlay, return_components, return_profile, n + 1, grad_out, a, b);
    emitted_adj[n + 1] = emitted_adj[n] * layer_trans[n] + scale * a;
    surface_adj[n + 1] = surface_adj[n] * layer_trans[n] + scale * b;
  }
}

// One layer of the bottom-up pass: from E_{l+1} and U_{l+1} (emitted,
// surface) the cotangent of T_l,
//   dL/dT_l = dL/dE_l E_{l+1} + dL/dU_l U_{l+1},
// then emitted and surface move up to level l. (dL/dS_l is dL/dE_l.)
template <typename L>
TARNEL_HD L line_of_sight_layer_backward(const L& emitted_adj, const L& surface_adj, const L& source,
                                         const L& layer_trans, L& emitted, L& surface) {
  const L trans_adj = emitted_adj * emitted + surface_adj * surface;
  emitted = emitted * layer_trans + source;
  surface = surface * layer_trans;
  return trans_adj;
}

// The model of a line-of-sight backward row: its operands are the forward
// row's inputs, then the output cotangent as a row of first_order_width values.
template <typename Derived, typename P, typename O>
struct LineOfSightBackwardRows : BackwardRowModel<Derived, P, O> {
  TARNEL_HD static int64_t cotangent_length(int nlay, const P& p) {
    return first_order_width(nlay, p.return_components, p.return_profile);
  }
};

TARNEL_ROWS_END
