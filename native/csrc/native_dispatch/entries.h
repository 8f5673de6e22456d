// Entry functions of the models, callable from Python through the module or
// directly by native code linked against it.
#pragma once

#include <tuple>
#include <utility>

#include <ATen/core/Tensor.h>

#include "native_dispatch/backends.h"
#include "native_dispatch/models.h"

namespace tarnel_native {

// The entries of TARNEL_ENTRIES (models.h), with their arguments as listed
// there, and the gradient of each: <name>_backward(grad_out, <the same
// arguments>) returns the cotangents of the first `cotangents` tensor
// arguments, each of its argument's shape, from the cotangent of the result.
template <int N, typename = std::make_integer_sequence<int, N>>
struct CotangentTuple;
template <int N, int... I>
struct CotangentTuple<N, std::integer_sequence<int, I...>> {
  using type = std::tuple<decltype(I, at::Tensor())...>;
};
template <int N>
using Cotangents = typename CotangentTuple<N>::type;

#define TARNEL_DECLARE_ENTRY(name, result, cotangents)             \
  TARNEL_EXPORT at::Tensor name(TARNEL_PARAMS(name));              \
  TARNEL_EXPORT Cotangents<cotangents> name##_backward(at::Tensor grad_out TARNEL_PARAMS_AFTER(name));
TARNEL_ENTRIES(TARNEL_DECLARE_ENTRY)
#undef TARNEL_DECLARE_ENTRY

using ThermalGrads = Cotangents<10>;
using Solar2sCotangents = Cotangents<11>;

// Fluxes of a (nwave, ncol, nlay, nprop) property cube; no Python binding.
TARNEL_EXPORT at::Tensor thermal_2s_prop_flux(at::Tensor prop, at::Tensor planck, at::Tensor surfbb,
                                              at::Tensor emissivity, at::Tensor albedo, at::Tensor brdf_f,
                                              at::Tensor ubrdf_f, double stream_value, double user_stream,
                                              double thermal_tcutoff, bool do_upwelling, bool do_dnwelling,
                                              bool use_brdf, bool reverse_layers);

TARNEL_EXPORT at::Tensor solar_2s_prop_flux(at::Tensor prop, at::Tensor albedo, at::Tensor flux_factor,
                                            at::Tensor brdf_f0, at::Tensor brdf_f, at::Tensor ubrdf_f,
                                            at::Tensor slterm_isotropic, at::Tensor slterm_f0, at::Tensor chapman,
                                            at::Tensor pxsq, at::Tensor px0x, double stream_value, double x0,
                                            double user_stream, double user_secant, double azmfac, double px11,
                                            double ulp, bool do_upwelling, bool do_dnwelling, bool use_brdf,
                                            bool use_surface_leaving, bool sl_isotropic, bool reverse_layers,
                                            bool plane_parallel_chapman);

}  // namespace tarnel_native
