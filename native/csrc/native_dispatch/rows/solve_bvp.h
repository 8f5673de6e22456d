// Two-stream boundary-value problem of one row: the two constants of every
// layer so that no diffuse light enters at the top, the surface boundary
// condition holds and both streams are continuous at every interface.
#pragma once

#include "native_dispatch/rows/common.h"

TARNEL_ROWS_BEGIN

// Scratch values of the lane type that solve_bvp_row needs for n layers: the
// pivot rows of the elimination, 5 coefficients and a right-hand side per
// unknown.
TARNEL_HD inline int64_t solve_bvp_scratch(int64_t n) { return 12 * n; }

// The two solutions that a layer's constants multiply, seen at the layer's
// top and bottom as (downward, upward) intensities: the boundary conditions
// and the levels are written in these.
template <typename L>
struct LayerEnd {
  L down1, up1;  // the first constant's solution
  L down2, up2;  // the second's
};

// The homogeneous modes: C_down on ((1 + v) / 2, (1 - v) / 2) exp(-lambda t)
// from the layer's top, C_up on ((1 - v) / 2, (1 + v) / 2) exp(-lambda (tau - t))
// from its bottom, T = exp(-lambda tau) on the mode decaying away from an end.
template <typename L>
struct ModeBasis {
  const L* vec_down;
  const L* vec_up;
  const L* trans;

  TARNEL_HD LayerEnd<L> top(int j) const {
    return {vec_down[j], vec_up[j], vec_up[j] * trans[j], vec_down[j] * trans[j]};
  }
  TARNEL_HD LayerEnd<L> bottom(int j) const {
    return {vec_down[j] * trans[j], vec_up[j] * trans[j], vec_up[j], vec_down[j]};
  }
};

// The modes taken apart where they become alike. Near conservative
// scattering v -> 0 and both modes tend to the same vector: their constants
// grow as 1 / v and cancel. There the second solution is taken as
// (mode_up - T mode_down) / v: at the layer's top T (-1, 1), at its bottom
// (G - H, G + H) with G = (1 - T^2) / (2 v) and H = (1 + T^2) / 2, bounded as
// v -> 0 (constants C_1 = C_down + T C_up, C_2 = v C_up); elsewhere it is
// mode_up itself, whose bottom value stays exact where the first mode's
// share is nearly all of it (weak scattering). The second solution's ends
// are given per layer (and lane): second_top and second_bottom as
// (downward, upward).
template <typename L>
struct SplitModeBasis {
  const L* vec_down;
  const L* vec_up;
  const L* trans;
  const L* second_top_down;
  const L* second_top_up;
  const L* second_bottom_down;
  const L* second_bottom_up;

  TARNEL_HD LayerEnd<L> top(int j) const { return {vec_down[j], vec_up[j], second_top_down[j], second_top_up[j]}; }
  TARNEL_HD LayerEnd<L> bottom(int j) const {
    return {vec_down[j] * trans[j], vec_up[j] * trans[j], second_bottom_down[j], second_bottom_up[j]};
  }
};

namespace bvp_detail {

constexpr int kWidth = 5;        // coefficients a pivot row can hold: its column and four to the right
constexpr int kRowValues = 6;    // those and the right-hand side

// Equation `row` of the system, unknowns x[2j] and x[2j+1] the constants of
// layer j. Writes its coefficients for columns first..first+4 and its
// right-hand side.
template <typename L, typename Basis>
TARNEL_INLINE TARNEL_HD void load_equation(int n, int row, int first, L r, const Basis& basis,
                                           const L* part_dn_top, const L* part_up_top, const L* part_dn_bottom,
                                           const L* part_up_bottom, L surface_source, L* dst) {
  for (int c = 0; c < kRowValues; ++c) {
    dst[c] = L(LaneScalar<L>(0));
  }
  auto coef = [dst, first](int col) -> L& { return dst[col - first]; };
  if (row == 0) {
    // Top of the atmosphere: no diffuse light enters from above.
    const LayerEnd<L> top = basis.top(0);
    coef(0) = top.down1;
    coef(1) = top.down2;
    dst[kWidth] = -part_dn_top[0];
  } else if (row == 2 * n - 1) {
    // Surface: upward intensity is r times the downward one plus the surface's own.
    const int j = n - 1;
    const LayerEnd<L> bottom = basis.bottom(j);
    coef(2 * j) = bottom.up1 - r * bottom.down1;
    coef(2 * j + 1) = bottom.up2 - r * bottom.down2;
    dst[kWidth] = r * part_dn_bottom[j] - part_up_bottom[j] + surface_source;
  } else {
    // Interface i between layers i - 1 and i: the downward (odd row) or
    // upward (even row) stream is continuous.
    const int i = (row + 1) / 2;
    const bool downward = (row % 2) == 1;
    const LayerEnd<L> above = basis.bottom(i - 1);
    const LayerEnd<L> below = basis.top(i);
    coef(2 * i - 2) = downward ? above.down1 : above.up1;
    coef(2 * i - 1) = downward ? above.down2 : above.up2;
    coef(2 * i) = -(downward ? below.down1 : below.up1);
    coef(2 * i + 1) = -(downward ? below.down2 : below.up2);
    dst[kWidth] = downward ? part_dn_top[i] - part_dn_bottom[i - 1] : part_up_top[i] - part_up_bottom[i - 1];
  }
}

template <typename L>
TARNEL_INLINE TARNEL_HD void load_equation(int n, int row, int first, L r, const L* vec_down, const L* vec_up,
                                           const L* trans, const L* part_dn_top, const L* part_up_top,
                                           const L* part_dn_bottom, const L* part_up_bottom, L surface_source,
                                           L* dst) {
  load_equation(n, row, first, r, ModeBasis<L>{vec_down, vec_up, trans}, part_dn_top, part_up_top, part_dn_bottom,
                part_up_bottom, surface_source, dst);
}

// One layer: the 2 x 2 system (top and surface conditions) by Cramer's rule.
template <typename L, typename Basis>
TARNEL_INLINE TARNEL_HD void solve_one_layer(L r, L surface_source, const Basis& basis, const L* part_dn_top,
                                             const L* part_dn_bottom, const L* part_up_bottom, L* coef_1,
                                             L* coef_2) {
  const LayerEnd<L> top = basis.top(0);
  const LayerEnd<L> bottom = basis.bottom(0);
  const L s_1 = bottom.up1 - r * bottom.down1;
  const L s_2 = bottom.up2 - r * bottom.down2;
  const L r0 = -part_dn_top[0];
  const L r1 = r * part_dn_bottom[0] - part_up_bottom[0] + surface_source;
  const L det = s_2 * top.down1 - top.down2 * s_1;
  coef_1[0] = (s_2 * r0 - top.down2 * r1) / det;
  coef_2[0] = (top.down1 * r1 - s_1 * r0) / det;
}

// The equations being eliminated, each as columns k..k+4 and its right-hand
// side. Equations that can reach column k are those up to k + 2, so three
// rows suffice; Count of them are in (the same in every lane). Indexed by
// constants only, so that the window stays in registers.
template <typename L>
using EliminationWindow = L[3][kRowValues];

// Step k of the elimination: the window row with the largest |a_k| (the
// first of equals) becomes pivot row k (stored with 1 / a_k in place of a_k,
// which back substitution multiplies by); column k is eliminated from the
// other rows, which shift to start at column k + 1 and close the gap that the
// pivot row leaves. Each lane picks its own pivot: the rows are chosen by
// selects, in the order the scalar rows keep them.
template <int Count, typename L>
TARNEL_INLINE TARNEL_HD void eliminate_column(EliminationWindow<L>& window, L* pivot_row) {
  using T = LaneScalar<L>;
  using M = LaneMask<L>;
  auto magnitude = [](const L& x) { return select<L>(x < L(T(0)), -x, x); };
  // Pivot 1 where row 1 beats row 0, pivot 2 where row 2 beats both.
  const L a0 = magnitude(window[0][0]);
  M pick1 = a0 < a0;  // nowhere
  M pick2 = pick1;
  if constexpr (Count >= 2) {
    const L a1 = magnitude(window[1][0]);
    pick1 = a1 > a0;
    if constexpr (Count >= 3) {
      const L largest = select<L>(pick1, a1, a0);
      pick2 = magnitude(window[2][0]) > largest;
      pick1 = Lane<L>::both(pick1, Lane<L>::negate(pick2));
    }
  }
  const M pick0 = Lane<L>::negate(Lane<L>::either(pick1, pick2));
  L u[kRowValues];
  for (int c = 0; c < kRowValues; ++c) {
    L value = window[0][c];
    if constexpr (Count >= 2) {
      value = select<L>(pick1, window[1][c], value);
    }
    if constexpr (Count >= 3) {
      value = select<L>(pick2, window[2][c], value);
    }
    u[c] = value;
  }
  const L inverse_pivot = L(T(1)) / u[0];
  pivot_row[0] = inverse_pivot;
  for (int c = 1; c < kRowValues; ++c) {
    pivot_row[c] = u[c];
  }
  // The rows other than the pivot, in order: the first is row 0 unless row 0
  // is the pivot (then row 1); the second is row 2 unless row 2 is the pivot
  // (then row 1).
  constexpr int kKept = Count - 1;
  L kept[2][kRowValues];
  for (int c = 0; c < kRowValues; ++c) {
    if constexpr (kKept >= 1) {
      kept[0][c] = select<L>(pick0, window[1][c], window[0][c]);
    }
    if constexpr (kKept >= 2) {
      kept[1][c] = select<L>(pick2, window[1][c], window[2][c]);
    }
  }
  for (int w = 0; w < kKept; ++w) {
    const L factor = kept[w][0] * inverse_pivot;
    for (int c = 1; c < kWidth; ++c) {
      window[w][c - 1] = kept[w][c] - factor * u[c];
    }
    window[w][kWidth - 1] = L(T(0));
    window[w][kWidth] = kept[w][kWidth] - factor * u[kWidth];
  }
}

// x_k = (b_k - sum_c u_kc x_{k+c}) / u_kk from the last unknown up; the
// solution overwrites the pivot rows' right-hand sides. The term of x_{k+1},
// the one just found, is taken last, which keeps it off the chain of the
// others.
template <typename L>
TARNEL_INLINE TARNEL_HD void back_substitute(int size, L* pivot_rows) {
  for (int k = size - 1; k >= 0; --k) {
    L* u = pivot_rows + k * kRowValues;
    L sum = u[kWidth];
    for (int c = kWidth - 1; c >= 1; --c) {
      if (k + c < size) {
        sum = sum - u[c] * pivot_rows[(k + c) * kRowValues + kWidth];
      }
    }
    u[kWidth] = sum * u[0];
  }
}

// Gaussian elimination with partial pivoting of a system of `size` >= 3
// equations, each reaching at most two columns to the left of its own
// index and two to the right (O(size), no allocation). Equations enter the
// elimination as it reaches them: load(row, first, dst) writes equation
// `row` as columns first..first+4 and its right-hand side. The solution is
// left in the pivot rows' right-hand sides (size rows of kRowValues).
template <typename L, typename Load>
TARNEL_INLINE TARNEL_HD void solve_banded(int size, const Load& load, L* pivot_rows) {
  EliminationWindow<L> window;
  L loaded[kRowValues];
  for (int row = 0; row < 3; ++row) {
    load(row, 0, loaded);
    for (int c = 0; c < kRowValues; ++c) {
      window[row][c] = loaded[c];
    }
  }
  // Three rows in the window until the last equation is in, then two, one.
  for (int k = 0; k + 3 < size; ++k) {
    eliminate_column<3>(window, pivot_rows + k * kRowValues);
    load(k + 3, k + 1, loaded);
    for (int c = 0; c < kRowValues; ++c) {
      window[2][c] = loaded[c];
    }
  }
  eliminate_column<3>(window, pivot_rows + (size - 3) * kRowValues);
  eliminate_column<2>(window, pivot_rows + (size - 2) * kRowValues);
  eliminate_column<1>(window, pivot_rows + (size - 1) * kRowValues);
  back_substitute(size, pivot_rows);
}

}  // namespace bvp_detail

// Solves the 2n x 2n banded system by Gaussian elimination with partial
// pivoting. Pivoting matters: in weakly scattering layers vec_up is tiny or
// zero, and eliminating without row exchanges would divide by it. L is the
// lane type (common.h); scratch holds solve_bvp_scratch(nlay) lanes. Basis
// gives each layer's two solutions at its ends (ModeBasis or another).
template <typename L, typename Basis>
TARNEL_HD void solve_bvp_basis_row(int nlay, L albedo, L surface_source, L surface_factor, L stream_value,
                                   const Basis& basis, const L* part_dn_top, const L* part_up_top,
                                   const L* part_dn_bottom, const L* part_up_bottom, L* coef_1, L* coef_2,
                                   L* scratch) {
  using namespace bvp_detail;
  const int n = nlay;
  const L reflect = surface_factor * albedo;
  const L r = reflect * stream_value;
  if (n == 1) {
    solve_one_layer(r, surface_source, basis, part_dn_top, part_dn_bottom, part_up_bottom, coef_1, coef_2);
    return;
  }
  L* pivot_rows = scratch;
  const auto load = [&](int row, int first, L* dst) {
    load_equation(n, row, first, r, basis, part_dn_top, part_up_top, part_dn_bottom, part_up_bottom,
                  surface_source, dst);
  };
  solve_banded(2 * n, load, pivot_rows);
  for (int j = 0; j < n; ++j) {
    coef_1[j] = pivot_rows[(2 * j) * kRowValues + kWidth];
    coef_2[j] = pivot_rows[(2 * j + 1) * kRowValues + kWidth];
  }
}

template <typename L>
TARNEL_HD void solve_bvp_row(int nlay, L albedo, L surface_source, L surface_factor, L stream_value,
                             const L* vec_down, const L* vec_up, const L* trans, const L* part_dn_top,
                             const L* part_up_top, const L* part_dn_bottom, const L* part_up_bottom,
                             L* coef_down, L* coef_up, L* scratch) {
  solve_bvp_basis_row(nlay, albedo, surface_source, surface_factor, stream_value, ModeBasis<L>{vec_down, vec_up, trans},
                      part_dn_top, part_up_top, part_dn_bottom, part_up_bottom, coef_down, coef_up, scratch);
}

// Intensities of a row solved in Basis at level l (the top of layer l, or for
// l = n the bottom of the last layer): both solutions with their constants
// plus the particular solution there.
template <typename L, typename Basis>
struct BasisLevels {
  int n;
  Basis basis;
  const L* part_dn_top;
  const L* part_up_top;
  const L* part_dn_bottom;
  const L* part_up_bottom;
  const L* coef_1;
  const L* coef_2;

  TARNEL_HD L down(int l) const {
    const int j = l < n ? l : n - 1;
    const LayerEnd<L> end = l < n ? basis.top(j) : basis.bottom(j);
    return coef_1[j] * end.down1 + (l < n ? part_dn_top[j] : part_dn_bottom[j]) + coef_2[j] * end.down2;
  }
  TARNEL_HD L up(int l) const {
    const int j = l < n ? l : n - 1;
    const LayerEnd<L> end = l < n ? basis.top(j) : basis.bottom(j);
    return coef_1[j] * end.up1 + (l < n ? part_up_top[j] : part_up_bottom[j]) + coef_2[j] * end.up2;
  }
};

// Two-stream intensities of a solved row at level l (the top of layer l, or
// for l = n the bottom of the last layer): both homogeneous modes with their
// constants plus the particular solution there,
// I_down = C_down X_down + C_up X_up T + Y_down, I_up = C_down X_up + C_up X_down T + Y_up,
// with the transmittance T on the mode that decays away from the level.
template <typename L>
struct TwoStreamLevels {
  int n;
  const L* vec_down;
  const L* vec_up;
  const L* trans;
  const L* part_dn_top;
  const L* part_up_top;
  const L* part_dn_bottom;
  const L* part_up_bottom;
  const L* coef_down;
  const L* coef_up;

  TARNEL_HD BasisLevels<L, ModeBasis<L>> solved() const {
    return {n, {vec_down, vec_up, trans}, part_dn_top, part_up_top, part_dn_bottom, part_up_bottom, coef_down,
            coef_up};
  }
  TARNEL_HD L down(int l) const { return solved().down(l); }
  TARNEL_HD L up(int l) const { return solved().up(l); }
};

TARNEL_ROWS_END
