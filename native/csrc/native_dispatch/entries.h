// Entry functions of the models, callable from Python through the module or
// directly by native code linked against it.
#pragma once

#include <tuple>

#include <ATen/core/Tensor.h>

#include "native_dispatch/backends.h"

namespace tarnel_native {

TARNEL_EXPORT at::Tensor thermal_2s(at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                                    at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                                    double stream_value, double user_stream, double thermal_tcutoff,
                                    bool return_profile);

TARNEL_EXPORT at::Tensor thermal_2s_packed(at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                                           at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity,
                                           at::Tensor albedo, at::Tensor brdf_f, at::Tensor ubrdf_f,
                                           double stream_value, double user_stream, double thermal_tcutoff,
                                           bool return_profile, bool return_fluxes, bool do_upwelling,
                                           bool do_dnwelling, bool use_brdf);

TARNEL_EXPORT at::Tensor thermal_2s_flux(at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                                         at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity,
                                         at::Tensor albedo, at::Tensor brdf_f, at::Tensor ubrdf_f,
                                         double stream_value, double user_stream, double thermal_tcutoff,
                                         bool do_upwelling, bool do_dnwelling, bool use_brdf);

// Gradients of the thermal two-stream entries: the cotangents of tau .. albedo
// (thermal_2s) or tau .. ubrdf_f from the cotangent of the result.
using ThermalGrads = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                                at::Tensor, at::Tensor, at::Tensor>;

TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
thermal_2s_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                    at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                    double stream_value, double user_stream, double thermal_tcutoff, bool return_profile);

TARNEL_EXPORT ThermalGrads thermal_2s_packed_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega,
                                                      at::Tensor asymm, at::Tensor scaling, at::Tensor planck,
                                                      at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                                                      at::Tensor brdf_f, at::Tensor ubrdf_f, double stream_value,
                                                      double user_stream, double thermal_tcutoff,
                                                      bool return_profile, bool return_fluxes, bool do_upwelling,
                                                      bool do_dnwelling, bool use_brdf);

TARNEL_EXPORT ThermalGrads thermal_2s_flux_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega,
                                                    at::Tensor asymm, at::Tensor scaling, at::Tensor planck,
                                                    at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                                                    at::Tensor brdf_f, at::Tensor ubrdf_f, double stream_value,
                                                    double user_stream, double thermal_tcutoff, bool do_upwelling,
                                                    bool do_dnwelling, bool use_brdf);

// Fluxes of a (nwave, ncol, nlay, nprop) property cube; no Python binding.
TARNEL_EXPORT at::Tensor thermal_2s_prop_flux(at::Tensor prop, at::Tensor planck, at::Tensor surfbb,
                                              at::Tensor emissivity, at::Tensor albedo, at::Tensor brdf_f,
                                              at::Tensor ubrdf_f, double stream_value, double user_stream,
                                              double thermal_tcutoff, bool do_upwelling, bool do_dnwelling,
                                              bool use_brdf, bool reverse_layers);

TARNEL_EXPORT at::Tensor solar_2s(at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                                  at::Tensor albedo, at::Tensor flux_factor, at::Tensor chapman, at::Tensor pxsq,
                                  at::Tensor px0x, double stream_value, double x0, double user_stream,
                                  double user_secant, double azmfac, double px11, double ulp, bool return_profile,
                                  bool plane_parallel_chapman);

TARNEL_EXPORT at::Tensor solar_2s_packed(at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                                         at::Tensor albedo, at::Tensor flux_factor, at::Tensor brdf_f0,
                                         at::Tensor brdf_f, at::Tensor ubrdf_f, at::Tensor slterm_isotropic,
                                         at::Tensor slterm_f0, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x,
                                         double stream_value, double x0, double user_stream, double user_secant,
                                         double azmfac, double px11, double ulp, bool return_profile,
                                         bool return_fluxes, bool do_upwelling, bool do_dnwelling, bool use_brdf,
                                         bool use_surface_leaving, bool sl_isotropic, bool plane_parallel_chapman);

TARNEL_EXPORT at::Tensor solar_2s_flux(at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                                       at::Tensor albedo, at::Tensor flux_factor, at::Tensor brdf_f0,
                                       at::Tensor brdf_f, at::Tensor ubrdf_f, at::Tensor slterm_isotropic,
                                       at::Tensor slterm_f0, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x,
                                       double stream_value, double x0, double user_stream, double user_secant,
                                       double azmfac, double px11, double ulp, bool do_upwelling, bool do_dnwelling,
                                       bool use_brdf, bool use_surface_leaving, bool sl_isotropic,
                                       bool plane_parallel_chapman);

// Gradients of the thermal two-stream entries: the cotangents of tau .. albedo
// (thermal_2s) or tau .. ubrdf_f from the cotangent of the result.
using ThermalGrads = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                                at::Tensor, at::Tensor, at::Tensor>;

TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
thermal_2s_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                    at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                    double stream_value, double user_stream, double thermal_tcutoff, bool return_profile);

TARNEL_EXPORT ThermalGrads thermal_2s_packed_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega,
                                                      at::Tensor asymm, at::Tensor scaling, at::Tensor planck,
                                                      at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                                                      at::Tensor brdf_f, at::Tensor ubrdf_f, double stream_value,
                                                      double user_stream, double thermal_tcutoff,
                                                      bool return_profile, bool return_fluxes, bool do_upwelling,
                                                      bool do_dnwelling, bool use_brdf);

TARNEL_EXPORT ThermalGrads thermal_2s_flux_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega,
                                                    at::Tensor asymm, at::Tensor scaling, at::Tensor planck,
                                                    at::Tensor surfbb, at::Tensor emissivity, at::Tensor albedo,
                                                    at::Tensor brdf_f, at::Tensor ubrdf_f, double stream_value,
                                                    double user_stream, double thermal_tcutoff, bool do_upwelling,
                                                    bool do_dnwelling, bool use_brdf);

// The cotangents of tau, omega, asymm, scaling, albedo and flux_factor from
// that of solar_2s's result.
TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
solar_2s_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling,
                  at::Tensor albedo, at::Tensor flux_factor, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x,
                  double stream_value, double x0, double user_stream, double user_secant, double azmfac,
                  double px11, double ulp, bool return_profile, bool plane_parallel_chapman);

// The cotangents of the layers (tau, omega, asymm, scaling) and of the
// surface (albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic,
// slterm_f0), each of its argument's shape.
using Solar2sCotangents = std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor,
                                     at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>;

// ... from that of solar_2s_packed's result.
TARNEL_EXPORT Solar2sCotangents solar_2s_packed_backward(
    at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling, at::Tensor albedo,
    at::Tensor flux_factor, at::Tensor brdf_f0, at::Tensor brdf_f, at::Tensor ubrdf_f, at::Tensor slterm_isotropic,
    at::Tensor slterm_f0, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x, double stream_value, double x0,
    double user_stream, double user_secant, double azmfac, double px11, double ulp, bool return_profile,
    bool return_fluxes, bool do_upwelling, bool do_dnwelling, bool use_brdf, bool use_surface_leaving,
    bool sl_isotropic, bool plane_parallel_chapman);

// ... from that of solar_2s_flux's result, (rows, nlay + 1, 2).
TARNEL_EXPORT Solar2sCotangents solar_2s_flux_backward(
    at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor asymm, at::Tensor scaling, at::Tensor albedo,
    at::Tensor flux_factor, at::Tensor brdf_f0, at::Tensor brdf_f, at::Tensor ubrdf_f, at::Tensor slterm_isotropic,
    at::Tensor slterm_f0, at::Tensor chapman, at::Tensor pxsq, at::Tensor px0x, double stream_value, double x0,
    double user_stream, double user_secant, double azmfac, double px11, double ulp, bool do_upwelling,
    bool do_dnwelling, bool use_brdf, bool use_surface_leaving, bool sl_isotropic, bool plane_parallel_chapman);

// Fluxes of a (nwave, ncol, nlay, nprop) property cube; no Python binding.
TARNEL_EXPORT at::Tensor solar_2s_prop_flux(at::Tensor prop, at::Tensor albedo, at::Tensor flux_factor,
                                            at::Tensor brdf_f0, at::Tensor brdf_f, at::Tensor ubrdf_f,
                                            at::Tensor slterm_isotropic, at::Tensor slterm_f0, at::Tensor chapman,
                                            at::Tensor pxsq, at::Tensor px0x, double stream_value, double x0,
                                            double user_stream, double user_secant, double azmfac, double px11,
                                            double ulp, bool do_upwelling, bool do_dnwelling, bool use_brdf,
                                            bool use_surface_leaving, bool sl_isotropic, bool reverse_layers,
                                            bool plane_parallel_chapman);

TARNEL_EXPORT at::Tensor solar_fo_plane_parallel(at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                                 at::Tensor surface_reflectance, at::Tensor flux_factor,
                                                 at::Tensor exact_scatter, double mu0, double user_stream,
                                                 bool return_profile);

// The cotangents of tau, omega, scaling, surface_reflectance, flux_factor and
// exact_scatter from that of solar_fo_plane_parallel's result.
TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
solar_fo_plane_parallel_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                 at::Tensor surface_reflectance, at::Tensor flux_factor, at::Tensor exact_scatter,
                                 double mu0, double user_stream, bool return_profile);

TARNEL_EXPORT at::Tensor solar_fo(at::Tensor tau, at::Tensor omega, at::Tensor scaling, at::Tensor albedo,
                                  at::Tensor flux_factor, at::Tensor exact_scatter, at::Tensor inv_layer_thickness,
                                  at::Tensor sunpathsnl, at::Tensor cota, at::Tensor cotfine, at::Tensor csqfine,
                                  at::Tensor wfine, at::Tensor xfine, at::Tensor sunpathsfine, at::Tensor nfinedivs,
                                  at::Tensor ntraversefine, double mu0, double rayconv, int ntrav_nl, bool do_nadir,
                                  bool return_components, bool return_profile);

// The cotangents of tau, omega, scaling, albedo, flux_factor and
// exact_scatter from that of solar_fo's result, as the forward call returned it.
TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> solar_fo_backward(
    at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor scaling, at::Tensor albedo,
    at::Tensor flux_factor, at::Tensor exact_scatter, at::Tensor inv_layer_thickness, at::Tensor sunpathsnl,
    at::Tensor cota, at::Tensor cotfine, at::Tensor csqfine, at::Tensor wfine, at::Tensor xfine,
    at::Tensor sunpathsfine, at::Tensor nfinedivs, at::Tensor ntraversefine, double mu0, double rayconv, int ntrav_nl,
    bool do_nadir, bool return_components, bool return_profile);

TARNEL_EXPORT at::Tensor solar_fo_flux_correction(at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                                  at::Tensor surface_reflectance, at::Tensor flux_factor,
                                                  double stream_value, double mu0, bool do_optical_deltam_scaling);

// The cotangents of tau, omega, scaling, surface_reflectance and flux_factor
// from that of solar_fo_flux_correction's result, (rows, 4, nlay + 1).
TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
solar_fo_flux_correction_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                  at::Tensor surface_reflectance, at::Tensor flux_factor, double stream_value,
                                  double mu0, bool do_optical_deltam_scaling);

TARNEL_EXPORT at::Tensor thermal_fo(at::Tensor tau, at::Tensor omega, at::Tensor scaling, at::Tensor planck,
                                    at::Tensor surfbb, at::Tensor emissivity, at::Tensor heights, at::Tensor xfine,
                                    at::Tensor wfine, at::Tensor cota, at::Tensor cotfine, at::Tensor csqfine,
                                    double rayconv, bool do_nadir, bool do_optical_deltam_scaling,
                                    bool do_source_deltam_scaling, bool return_components, bool return_profile);

// The cotangents of tau, omega, scaling, planck, surfbb and emissivity from
// that of thermal_fo's result, as the forward call returned it.
TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor> thermal_fo_backward(
    at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor scaling, at::Tensor planck, at::Tensor surfbb,
    at::Tensor emissivity, at::Tensor heights, at::Tensor xfine, at::Tensor wfine, at::Tensor cota,
    at::Tensor cotfine, at::Tensor csqfine, double rayconv, bool do_nadir, bool do_optical_deltam_scaling,
    bool do_source_deltam_scaling, bool return_components, bool return_profile);

TARNEL_EXPORT at::Tensor thermal_fo_flux_correction(at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                                    at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity,
                                                    at::Tensor mu_nodes, at::Tensor mu_weights, double stream_value,
                                                    bool do_optical_deltam_scaling, bool do_source_deltam_scaling);

// The cotangents of tau, omega, scaling, planck, surfbb and emissivity from
// that of thermal_fo_flux_correction's result, (rows, 4, nlay + 1).
TARNEL_EXPORT std::tuple<at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor, at::Tensor>
thermal_fo_flux_correction_backward(at::Tensor grad_out, at::Tensor tau, at::Tensor omega, at::Tensor scaling,
                                    at::Tensor planck, at::Tensor surfbb, at::Tensor emissivity, at::Tensor mu_nodes,
                                    at::Tensor mu_weights, double stream_value, bool do_optical_deltam_scaling,
                                    bool do_source_deltam_scaling);

}  // namespace tarnel_native
