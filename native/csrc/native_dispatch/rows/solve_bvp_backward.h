// Adjoint of the two-stream boundary-value problem (solve_bvp.h). With the
// system A x = b of a row solved, the cotangent of x gives the multipliers
// of the transposed system A^T lambda = x_adj; then b_adj = lambda and
// A_adj = -lambda x^T on the band, which the adjoint of each equation's
// loader carries back to the layer arrays and the surface.
#pragma once

#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/solve_bvp.h"

TARNEL_ROWS_BEGIN

// Scratch values of the lane type that solve_bvp_backward_row needs for n
// layers: the system's band (one row of kRowValues per equation) and the
// pivot rows of the transposed elimination.
TARNEL_HD inline int64_t solve_bvp_backward_scratch(int64_t n) { return 24 * n; }

// Cotangents of the arrays of a solved row (the members of TwoStreamLevels).
// The backward steps add to them; coef_down and coef_up carry the cotangent
// of the solution into solve_bvp_backward_row.
template <typename L>
struct TwoStreamAdjoint {
  L* vec_down;
  L* vec_up;
  L* trans;
  L* part_dn_top;
  L* part_up_top;
  L* part_dn_bottom;
  L* part_up_bottom;
  L* coef_down;
  L* coef_up;
};

// Cotangents of the surface arguments of solve_bvp_row.
template <typename L>
struct BvpSurfaceAdjoint {
  L albedo;
  L surface_source;
};

// Adds the cotangents of levels.down(l) and levels.up(l) (down_adj, up_adj):
// above the last layer's bottom I_down = C_down X_down + Y_down + C_up X_up T,
// I_up = C_down X_up + Y_up + C_up X_down T; at the surface T moves to C_down.
template <typename L>
TARNEL_HD TARNEL_INLINE void two_stream_levels_adjoint(const TwoStreamLevels<L>& s, int l, L down_adj, L up_adj,
                                                       const TwoStreamAdjoint<L>& a) {
  const bool bottom = l == s.n;
  const int j = bottom ? s.n - 1 : l;
  const L t = s.trans[j];
  // The mode carried across the layer (C_up at its top, C_down at the bottom).
  const L far = bottom ? s.coef_down[j] : s.coef_up[j];
  const L near = bottom ? s.coef_up[j] : s.coef_down[j];
  L* far_adj = bottom ? a.coef_down : a.coef_up;
  L* near_adj = bottom ? a.coef_up : a.coef_down;
  // far couples to X_up in I_down and to X_down in I_up at the top, the
  // reverse at the bottom; near the other way round.
  const L* far_in_down = bottom ? s.vec_down : s.vec_up;
  const L* far_in_up = bottom ? s.vec_up : s.vec_down;
  L* far_in_down_adj = bottom ? a.vec_down : a.vec_up;
  L* far_in_up_adj = bottom ? a.vec_up : a.vec_down;
  const L far_weight = down_adj * far_in_down[j] + up_adj * far_in_up[j];
  far_adj[j] = far_adj[j] + far_weight * t;
  a.trans[j] = a.trans[j] + far_weight * far;
  near_adj[j] = near_adj[j] + down_adj * far_in_up[j] + up_adj * far_in_down[j];
  far_in_down_adj[j] = far_in_down_adj[j] + down_adj * far * t + up_adj * near;
  far_in_up_adj[j] = far_in_up_adj[j] + up_adj * far * t + down_adj * near;
  L* part_dn_adj = bottom ? a.part_dn_bottom : a.part_dn_top;
  L* part_up_adj = bottom ? a.part_up_bottom : a.part_up_top;
  part_dn_adj[j] = part_dn_adj[j] + down_adj;
  part_up_adj[j] = part_up_adj[j] + up_adj;
}

namespace bvp_detail {

// Adjoint of load_equation for equation `row` with multiplier lambda: the
// coefficient of column col has cotangent -lambda x_col, the right-hand side
// lambda. Adds to the arrays' cotangents and to those of r and the surface
// source.
template <typename L>
TARNEL_HD TARNEL_INLINE void equation_adjoint(int row, L lambda, L r, const TwoStreamLevels<L>& s,
                                              const TwoStreamAdjoint<L>& a, L& r_adj, L& source_adj) {
  const int n = s.n;
  auto coef_adj = [&](int col) { return -lambda * (col % 2 == 0 ? s.coef_down[col / 2] : s.coef_up[col / 2]); };
  if (row == 0) {
    // a_00 = X_down, a_01 = X_up T, b_0 = -Y_down(top).
    const L up_coef = coef_adj(1);
    a.vec_down[0] = a.vec_down[0] + coef_adj(0);
    a.vec_up[0] = a.vec_up[0] + up_coef * s.trans[0];
    a.trans[0] = a.trans[0] + up_coef * s.vec_up[0];
    a.part_dn_top[0] = a.part_dn_top[0] - lambda;
  } else if (row == 2 * n - 1) {
    // T (X_up - r X_down) C_down + (X_down - r X_up) C_up = r Y_down - Y_up + S.
    const int j = n - 1;
    const L s_lo = s.vec_up[j] - r * s.vec_down[j];
    const L lo_adj = coef_adj(2 * j);
    const L s_lo_adj = lo_adj * s.trans[j];
    const L s_hi_adj = coef_adj(2 * j + 1);
    a.trans[j] = a.trans[j] + lo_adj * s_lo;
    a.vec_up[j] = a.vec_up[j] + s_lo_adj - r * s_hi_adj;
    a.vec_down[j] = a.vec_down[j] + s_hi_adj - r * s_lo_adj;
    r_adj = r_adj + lambda * s.part_dn_bottom[j] - (s.vec_down[j] * s_lo_adj + s.vec_up[j] * s_hi_adj);
    a.part_dn_bottom[j] = a.part_dn_bottom[j] + lambda * r;
    a.part_up_bottom[j] = a.part_up_bottom[j] - lambda;
    source_adj = source_adj + lambda;
  } else {
    // Continuity at interface i: same[i-1] T C_down + other[i-1] C_up - same[i] C_down' - other[i] T' C_up'
    // = Y_top(i) - Y_bottom(i - 1) of the stream.
    const int i = (row + 1) / 2;
    const bool downward = (row % 2) == 1;
    const L* same = downward ? s.vec_down : s.vec_up;
    const L* other = downward ? s.vec_up : s.vec_down;
    L* same_adj = downward ? a.vec_down : a.vec_up;
    L* other_adj = downward ? a.vec_up : a.vec_down;
    const L above = coef_adj(2 * i - 2);
    const L below = coef_adj(2 * i + 1);
    same_adj[i - 1] = same_adj[i - 1] + above * s.trans[i - 1];
    a.trans[i - 1] = a.trans[i - 1] + above * same[i - 1];
    other_adj[i - 1] = other_adj[i - 1] + coef_adj(2 * i - 1);
    same_adj[i] = same_adj[i] - coef_adj(2 * i);
    other_adj[i] = other_adj[i] - below * s.trans[i];
    a.trans[i] = a.trans[i] - below * other[i];
    L* top_adj = downward ? a.part_dn_top : a.part_up_top;
    L* bottom_adj = downward ? a.part_dn_bottom : a.part_up_bottom;
    top_adj[i] = top_adj[i] + lambda;
    bottom_adj[i - 1] = bottom_adj[i - 1] - lambda;
  }
}

// One layer: A^T lambda = x_adj for the 2 x 2 system of solve_one_layer.
template <typename L>
TARNEL_HD TARNEL_INLINE void transposed_one_layer(L r, const TwoStreamLevels<L>& s, const TwoStreamAdjoint<L>& a,
                                                  L* lambda) {
  const L s_lo = s.vec_up[0] - r * s.vec_down[0];
  const L s_hi = s.vec_down[0] - r * s.vec_up[0];
  const L a01 = s.vec_up[0] * s.trans[0];
  const L a10 = s.trans[0] * s_lo;
  const L det = s_hi * s.vec_down[0] - a01 * a10;
  lambda[0] = (s_hi * a.coef_down[0] - a10 * a.coef_up[0]) / det;
  lambda[1] = (s.vec_down[0] * a.coef_up[0] - a01 * a.coef_down[0]) / det;
}

}  // namespace bvp_detail

// Reverse-mode step of solve_bvp_row. `solved` holds the forward's arrays and
// solution; adjoint.coef_down/coef_up hold the solution's cotangent, and the
// cotangents of the other arrays are added to. Returns those of albedo and
// surface_source (surface_factor and stream_value are constants). The
// transposed system has the same band and is eliminated the same way, its
// equation c being column c of the forward's: the forward equations are
// loaded once into the band (row r from column r - 2). scratch holds
// solve_bvp_backward_scratch(nlay) lanes.
template <typename L>
TARNEL_HD BvpSurfaceAdjoint<L> solve_bvp_backward_row(L albedo, L surface_source, L surface_factor, L stream_value,
                                                      const TwoStreamLevels<L>& solved,
                                                      const TwoStreamAdjoint<L>& adjoint, L* scratch) {
  using namespace bvp_detail;
  using T = LaneScalar<L>;
  const TwoStreamLevels<L>& s = solved;
  const int n = s.n;
  const int size = 2 * n;
  const L r = surface_factor * albedo * stream_value;
  L* band = scratch;                       // size rows of kRowValues
  L* pivot_rows = scratch + size * kRowValues;  // size rows of kRowValues
  L one_layer_lambda[2];
  if (n == 1) {
    transposed_one_layer(r, s, adjoint, one_layer_lambda);
  } else {
    for (int row = 0; row < size; ++row) {
      load_equation(n, row, row - 2, r, s.vec_down, s.vec_up, s.trans, s.part_dn_top, s.part_up_top,
                    s.part_dn_bottom, s.part_up_bottom, surface_source, band + row * kRowValues);
    }
    const auto load_transposed = [&](int c, int first, L* dst) {
      for (int v = 0; v < kRowValues; ++v) {
        dst[v] = L(T(0));
      }
      const int lo = c - 2 < 0 ? 0 : c - 2;
      const int hi = c + 2 < size - 1 ? c + 2 : size - 1;
      for (int row = lo; row <= hi; ++row) {
        dst[row - first] = band[row * kRowValues + (c - row + 2)];
      }
      dst[kWidth] = c % 2 == 0 ? adjoint.coef_down[c / 2] : adjoint.coef_up[c / 2];
    };
    solve_banded(size, load_transposed, pivot_rows);
  }
  L r_adj = L(T(0));
  L source_adj = L(T(0));
  for (int row = 0; row < size; ++row) {
    const L lambda = n == 1 ? one_layer_lambda[row] : pivot_rows[row * kRowValues + kWidth];
    equation_adjoint(row, lambda, r, s, adjoint, r_adj, source_adj);
  }
  return BvpSurfaceAdjoint<L>{r_adj * surface_factor * stream_value, source_adj};
}

TARNEL_ROWS_END
