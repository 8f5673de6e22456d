// The domain of the models, row by row. The CPU entries scan it before a
// call and raise for the first row outside it; CUDA rows cannot raise without
// synchronising, so there a row outside it comes out as NaN. NaN and
// infinities that the caller puts in are not faults: they reach the rows and
// spoil only their own row.
#pragma once

#include <cfloat>
#include <cstdint>

#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/two_stream_optics.h"

#if !defined(__CUDACC__)
#include "native_dispatch/rows/domain_screen_host.h"
#endif

TARNEL_ROWS_BEGIN

enum class DomainFault : int32_t {
  none = 0,
  negative_tau,
  omega_range,
  asymm_range,
  scaling_range,
  fourier0_eigenvalue,  // 3 w' g' pxsq[0] >= 1: no real eigenvalue in Fourier term 0
  fourier1_eigenvalue,  // 3 w' g' pxsq[1] >= 1: no real eigenvalue in Fourier term 1
  mu_node_range,
  layer_thickness,  // a line-of-sight table gives a layer no positive thickness
};

struct RowFault {
  DomainFault fault = DomainFault::none;
  int64_t layer = -1;

  TARNEL_HD explicit operator bool() const { return fault != DomainFault::none; }
};

template <typename T>
TARNEL_HD constexpr T largest_finite() {
  return sizeof(T) == sizeof(float) ? T(FLT_MAX) : T(DBL_MAX);
}

// A finite value outside [lo, hi]; NaN and infinities are not faults.
template <typename T>
TARNEL_HD bool finite_outside(T x, T lo, T hi) {
  return (x < lo && x >= -largest_finite<T>()) || (x > hi && x <= largest_finite<T>());
}

// Range of the layer optics every model reads: tau >= 0, omega and the
// delta-M factor in [0, 1].
template <typename T>
TARNEL_HD DomainFault layer_range_fault(T tau, T omega, T scaling) {
  if (finite_outside(tau, T(0), largest_finite<T>())) {
    return DomainFault::negative_tau;
  }
  if (finite_outside(omega, T(0), T(1))) {
    return DomainFault::omega_range;
  }
  if (finite_outside(scaling, T(0), T(1))) {
    return DomainFault::scaling_range;
  }
  return DomainFault::none;
}

// A quick pass over n contiguous layers: false means every layer is inside
// the domain; true means the exact test must look (it may still find
// nothing: the eigenvalue test here keeps a margin, and infinities always go
// to the exact test; NaN is no fault and is passed over). three_p is 3 P with
// P the largest Fourier factor tested (two-stream rows only);
// 3 w' g' P < 1 reads w (g - f) 3 P < (1 - w f), kept by a margin.
template <typename L, bool TwoStream>
struct DomainScreen {
  using T = LaneScalar<L>;
  L three_p;
  // Each bound has its own accumulator, so that the layers' updates do not
  // wait on one another (one chain of dependent min instructions per layer
  // made the screen cost as much as a tenth of the first-order rows). The
  // kept value is the operand taken when a compare fails, so a NaN never
  // enters one and hides another value of the same lane.
  L tau_low = L(T(0)), omega_low = L(T(0)), omega_high = L(T(1)), scaling_low = L(T(0)), scaling_high = L(T(1));
  L asymm_low = L(T(-1)), asymm_high = L(T(1)), margin_low = L(T(1));

  TARNEL_HD void layer(L t, L w, L g, L f) {
    tau_low = keep_low(t, tau_low);
    omega_low = keep_low(w, omega_low);
    omega_high = keep_high(w, omega_high);
    scaling_low = keep_low(f, scaling_low);
    scaling_high = keep_high(f, scaling_high);
    if constexpr (TwoStream) {
      asymm_low = keep_low(g, asymm_low);
      asymm_high = keep_high(g, asymm_high);
      margin_low = keep_low(L(T(0.999)) * (L(T(1)) - w * f) - three_p * (w * (g - f)), margin_low);
    }
  }

  TARNEL_HD LaneMask<L> may_leave() const {
    using Ln = Lane<L>;
    const L zero = L(T(0)), one = L(T(1));
    const LaneMask<L> tau_omega = Ln::either(tau_low < zero, Ln::either(omega_low < zero, omega_high > one));
    const LaneMask<L> ranges = Ln::either(tau_omega, Ln::either(scaling_low < zero, scaling_high > one));
    if constexpr (TwoStream) {
      const LaneMask<L> asymm = Ln::either(asymm_low < -one, asymm_high > one);
      return Ln::either(ranges, Ln::either(asymm, margin_low <= zero));
    }
    return ranges;
  }
};

template <typename T, bool TwoStream>
TARNEL_HD bool layers_may_leave_domain(int64_t n, const T* tau, const T* omega, const T* asymm, const T* scaling,
                                       T three_p) {
  DomainScreen<T, TwoStream> screen{three_p};
  int64_t i = 0;
#if !defined(__CUDACC__)
  if (screen_host<T, TwoStream>(n, tau, omega, asymm, scaling, three_p, &i)) {
    return true;
  }
#endif
  for (; i < n; ++i) {
    screen.layer(tau[i], omega[i], TwoStream ? asymm[i] : T(0), scaling[i]);
  }
  return screen.may_leave();
}

// The screen of a block of rows side by side (the vector rows, one row per
// lane, layer j of every lane at j * stride): the lanes that may leave the
// domain, for the exact test to look at.
template <typename L, bool TwoStream>
LaneMask<L> lanes_may_leave_domain(int nlay, const L* tau, const L* omega, const L* asymm, const L* scaling,
                                   int64_t stride, L three_p) {
  using T = LaneScalar<L>;
  DomainScreen<L, TwoStream> screen{three_p};
  for (int j = 0; j < nlay; ++j) {
    const int64_t e = j * stride;
    screen.layer(tau[e], omega[e], TwoStream ? asymm[e] : L(T(0)), scaling != nullptr ? scaling[e] : L(T(0)));
  }
  return screen.may_leave();
}

// The same for the layer optics of first-order rows.
template <typename L, typename Operands, typename Row>
LaneMask<L> first_order_screen(const Row& row, int nlay) {
  return lanes_may_leave_domain<L, false>(nlay, row.template in<L>(Operands::tau),
                                          row.template in<L>(Operands::omega), nullptr,
                                          row.template in<L>(Operands::scaling), 1, L(LaneScalar<L>(0)));
}

// The same for two-stream rows, whose eigenvalue test takes the widest
// Fourier factor that the rows evaluate.
template <typename L>
LaneMask<L> two_stream_screen(int nlay, const L* tau, const L* omega, const L* asymm, const L* scaling,
                              int64_t stride, LaneScalar<L> pxsq0, LaneScalar<L> pxsq1, bool fourier1) {
  using T = LaneScalar<L>;
  const T widest = fourier1 && pxsq1 > pxsq0 ? pxsq1 : pxsq0;
  return lanes_may_leave_domain<L, true>(nlay, tau, omega, asymm, scaling, stride, L(T(3) * widest));
}

template <typename T>
TARNEL_HD RowFault first_order_row_fault(int nlay, const T* tau, const T* omega, const T* scaling) {
  if (!layers_may_leave_domain<T, false>(nlay, tau, omega, nullptr, scaling, T(0))) {
    return {};
  }
  for (int j = 0; j < nlay; ++j) {
    const DomainFault fault = layer_range_fault(tau[j], omega[j], scaling[j]);
    if (fault != DomainFault::none) {
      return {fault, j};
    }
  }
  return {};
}

// Line-of-sight tables give each layer a thickness (or its inverse) that must
// be positive: a table in the wrong orientation gives negative ones.
template <typename T>
TARNEL_HD RowFault thickness_fault(int nlay, const T* thickness) {
  for (int j = 0; j < nlay; ++j) {
    if (finite_outside(thickness[j], T(0), largest_finite<T>()) || thickness[j] == T(0)) {
      return {DomainFault::layer_thickness, j};
    }
  }
  return {};
}

// The homogeneous two-stream solution of Fourier term m has the eigenvalue
// lambda^2 = (1 - w')(1 - 3 w' g' P_m) / x^2 (P_0 = x^2, P_1 = (1 - x^2) / 2,
// the pxsq table of the solar rows): 3 w' g' P_m >= 1 leaves no real one.
// The product is formed as the rows form it, so the test is exact.
template <typename T>
TARNEL_HD bool eigenvalue_lost(const ScaledLayer<T>& layer, T pxsq_m) {
  const T a = T(3) * layer.omega * layer.asymm;
  const T product = pxsq_m * a;
  // A non-finite factor is the caller's own (a stream value of Inf): it passes.
  return product - T(1) >= T(0) && product <= largest_finite<T>();
}

// The layers of a two-stream row: layer j's values at j * stride (a property
// cube row interleaves its channels); scaling may be absent (taken as 0).
// Fourier term 1 is tested only where the row evaluates it. A row whose
// scaled layers are all empty never forms an eigenvalue.
template <typename T>
TARNEL_HD RowFault two_stream_row_fault(int nlay, const T* tau, const T* omega, const T* asymm, const T* scaling,
                                        int64_t stride, T pxsq0, T pxsq1, bool fourier1) {
  if (stride == 1 && scaling != nullptr) {
    const T widest = fourier1 && pxsq1 > pxsq0 ? pxsq1 : pxsq0;
    if (!layers_may_leave_domain<T, true>(nlay, tau, omega, asymm, scaling, T(3) * widest)) {
      return {};
    }
  }
  RowFault eigen;
  bool any_depth = false;
  for (int j = 0; j < nlay; ++j) {
    const int64_t e = j * stride;
    const T f = scaling != nullptr ? scaling[e] : T(0);
    DomainFault fault = layer_range_fault(tau[e], omega[e], f);
    if (fault == DomainFault::none && finite_outside(asymm[e], T(-1), T(1))) {
      fault = DomainFault::asymm_range;
    }
    if (fault != DomainFault::none) {
      return eigen && eigen.layer < j && any_depth ? eigen : RowFault{fault, j};
    }
    const ScaledLayer<T> layer = scale_layer(tau[e], omega[e], asymm[e], f);
    any_depth = any_depth || layer.tau != T(0);
    if (!eigen) {
      if (eigenvalue_lost(layer, pxsq0)) {
        eigen = {DomainFault::fourier0_eigenvalue, j};
      } else if (fourier1 && eigenvalue_lost(layer, pxsq1)) {
        eigen = {DomainFault::fourier1_eigenvalue, j};
      }
    }
  }
  return any_depth ? eigen : RowFault{};
}

// CUDA rows cannot raise: a row outside the domain is filled with NaN.
template <typename T>
TARNEL_HD bool fill_nan_if(const RowFault& fault, T* out, int64_t width) {
  if (!fault) {
    return false;
  }
  for (int64_t i = 0; i < width; ++i) {
    out[i] = T(NAN);
  }
  return true;
}

TARNEL_ROWS_END
