// Docstrings of the module's functions. Each starts with its text signature
// ("name(params)\n--\n\n"), from which CPython derives __text_signature__ and
// inspect.signature: written here for the few functions bound by hand, and
// prepended by module.cpp from models.h for the entries (named here as the
// entries are). The module turns pybind11's own signature line off, so the
// argument lines carry the types instead; they must follow the argument lists
// (tests/test_module.py compares them).
#pragma once

// Argument lines and paragraphs that several docstrings share, written once.
#define TARNEL_DOC_SOLAR_2S_COTANGENTS                                                            \
  "  tuple of Tensors: the cotangents of tau, omega, asymm, scaling\n"                         \
  "  (rows, nlay), albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f,\n"                           \
  "  slterm_isotropic and slterm_f0, each of its argument's shape (zero for a\n"               \
  "  table that the switches leave unread, and beyond the two Fourier\n"                       \
  "  columns). The tables (chapman, pxsq, px0x) and the scalars get none.\n"
#define TARNEL_DOC_CUDA_ROWS "      CUDA calls do not test values: such rows come out as NaN (use\n"  \
    "      tarnel.check_values first).\n"
#define TARNEL_DOC_ALBEDO "  albedo: torch.Tensor (rows,), Lambertian surface albedo.\n"
#define TARNEL_DOC_ASYMM "  asymm: torch.Tensor (rows, nlay), asymmetry factor g.\n"
#define TARNEL_DOC_AZMFAC "  azmfac: float, weight of Fourier term 1 (cos of the relative azimuth); 0 gives\n"  \
    "      the azimuthal average and skips term 1.\n"
#define TARNEL_DOC_BRDF_F "  brdf_f: torch.Tensor (rows, >= 2), BRDF Fourier terms 0 and 1, two-stream\n"  \
    "      direction.\n"
#define TARNEL_DOC_BRDF_F0 "  brdf_f0: torch.Tensor (rows, >= 2), BRDF Fourier terms 0 and 1, solar\n"  \
    "      direction.\n"
#define TARNEL_DOC_BRDF_F_2 "  brdf_f: torch.Tensor (rows,), BRDF term of the boundary condition; read only\n"  \
    "      with use_brdf, shape always checked.\n"
#define TARNEL_DOC_CHAPMAN "  chapman: torch.Tensor (nlay, nlay), slant-path factors: [j, k] = beam path in\n"  \
    "      layer j to the bottom of layer k over layer j's thickness; checked, not\n"  \
    "      read with plane_parallel_chapman.\n"
#define TARNEL_DOC_COTA "  cota: torch.Tensor (nlay + 1,), cotangent of the line-of-sight zenith angle at\n"  \
    "      the levels.\n"
#define TARNEL_DOC_COTFINE "  cotfine: torch.Tensor (nfine, nlay), that cotangent at the quadrature points.\n"
#define TARNEL_DOC_CSQFINE "  csqfine: torch.Tensor (nfine, nlay), factor turning the height quadrature into\n"  \
    "      a path quadrature.\n"
#define TARNEL_DOC_DO_DNWELLING "  do_dnwelling: bool = False, compute the downward flux (off: 0).\n"
#define TARNEL_DOC_DO_DNWELLING_2 "  do_dnwelling: bool = False, compute the downward part (off: 0).\n"
#define TARNEL_DOC_DO_NADIR "  do_nadir: bool, no default (None is a TypeError): vertical line of sight; the\n"  \
    "      slant tables are then not read.\n"
#define TARNEL_DOC_DO_OPTICAL_DELTAM "  do_optical_deltam_scaling: bool = True, delta-M scale the optical thickness.\n"
#define TARNEL_DOC_DO_SOURCE_DELTAM "  do_source_deltam_scaling: bool = False, emitted share (1 - omega) / (1 -\n"  \
    "      omega*f) instead of 1 - omega.\n"
#define TARNEL_DOC_DO_UPWELLING "  do_upwelling: bool = True, compute the upward flux (off: 0).\n"
#define TARNEL_DOC_DO_UPWELLING_2 "  do_upwelling: bool = True, compute the upward part (off: 0).\n"
#define TARNEL_DOC_EMISSIVITY "  emissivity: torch.Tensor (rows,), surface emissivity.\n"
#define TARNEL_DOC_EXACT_SCATTER "  exact_scatter: torch.Tensor (rows, nlay), single-scattering factor for this\n"  \
    "      sun-view geometry (for example omega * P(scattering angle)), used as\n"  \
    "      given.\n"
#define TARNEL_DOC_FLUX_FACTOR "  flux_factor: torch.Tensor (rows,), solar flux factor F.\n"
#define TARNEL_DOC_MU0 "  mu0: float, cosine of the solar zenith angle.\n"
#define TARNEL_DOC_NOTIMPLEMENTEDERROR "  NotImplementedError: float16 or bfloat16 tensors.\n"
#define TARNEL_DOC_OMEGA "  omega: torch.Tensor (rows, nlay), single-scattering albedo.\n"
#define TARNEL_DOC_PLANCK "  planck: torch.Tensor (rows, nlay + 1), Planck function at the levels, top\n"  \
    "      first.\n"
#define TARNEL_DOC_PLANE_PARALLEL_CHAPMAN "  plane_parallel_chapman: bool = False, plane-parallel beam with secant 1/x0.\n"
#define TARNEL_DOC_PX0X "  px0x: torch.Tensor (>= 2,), the same products with the solar direction.\n"
#define TARNEL_DOC_PX11 "  px11: float, Fourier-1 factor of the two-stream direction.\n"
#define TARNEL_DOC_PXSQ "  pxsq: torch.Tensor (>= 2,), Fourier 0 and 1 phase-function factor products of\n"  \
    "      the two-stream direction with itself.\n"
#define TARNEL_DOC_RAYCONV "  rayconv: float, ray constant: path length = rayconv * difference of\n"  \
    "      cotangents.\n"
#define TARNEL_DOC_RETURN_COMPONENTS "  return_components: bool = False, total, atmospheric and surface parts.\n"
#define TARNEL_DOC_RETURN_FLUXES "  return_fluxes: bool = False, append the four level-flux blocks.\n"
#define TARNEL_DOC_RETURN_PROFILE "  return_profile: bool = False, radiance at every level instead of the top only.\n"
#define TARNEL_DOC_RETURN_PROFILE_2 "  return_profile: bool = False, radiance at every level.\n"
#define TARNEL_DOC_RETURN_PROFILE_ROWS "  return_profile (rows, nlay + 1); both (rows, 3 * (nlay + 1)) as three blocks.\n"
#define TARNEL_DOC_RUNTIMEERROR "  RuntimeError: wrong shapes, dtypes or devices, sparse/nested/quantized/complex\n"  \
    "      tensors, or a CUDA batch beyond 32-bit offsets (message names the argument).\n"
#define TARNEL_DOC_SCALING "  scaling: torch.Tensor (rows, nlay), delta-M scaling factor f.\n"
#define TARNEL_DOC_SLTERM_F0 "  slterm_f0: torch.Tensor (rows, >= 2), surface-leaving Fourier terms 0 and 1;\n"  \
    "      only with use_surface_leaving.\n"
#define TARNEL_DOC_SLTERM_ISOTROPIC "  slterm_isotropic: torch.Tensor (rows,), isotropic surface-leaving term; only\n"  \
    "      with use_surface_leaving.\n"
#define TARNEL_DOC_SL_ISOTROPIC "  sl_isotropic: bool = True, Fourier-0 surface-leaving term is slterm_isotropic,\n"  \
    "      else slterm_f0[0] (term 1 is always slterm_f0[1]).\n"
#define TARNEL_DOC_STREAM_VALUE "  stream_value: float, cosine of the two-stream result being corrected.\n"
#define TARNEL_DOC_STREAM_VALUE_2 "  stream_value: float, two-stream cosine x.\n"
#define TARNEL_DOC_STREAM_VALUE_3 "  stream_value: float, two-stream cosine c; fluxes are 2*pi*c times the\n"  \
    "      two-stream intensities.\n"
#define TARNEL_DOC_SURFACE_REFLECTANCE "  surface_reflectance: torch.Tensor (rows,), Lambertian reflectance of the\n"  \
    "      surface.\n"
#define TARNEL_DOC_SURFBB "  surfbb: torch.Tensor (rows,), surface Planck function.\n"
#define TARNEL_DOC_TAU "  tau: torch.Tensor (rows, nlay), layer optical thickness.\n"
#define TARNEL_DOC_TENSORS_ARE_FLOAT32 "Tensors are float32 or float64, on the CPU or one CUDA device; the result has\n"  \
    "their dtype and device. rows = batch size, nlay = layers, level 0 = top of\n"  \
    "the atmosphere, level nlay = surface.\n"
#define TARNEL_DOC_TENSOR_ROWS "  Tensor (rows,): radiance at the top; return_components (rows, 3);\n"
#define TARNEL_DOC_THERMAL_TCUTOFF "  thermal_tcutoff: float, layers whose scaled thickness is at most this emit\n"  \
    "      nothing.\n"
#define TARNEL_DOC_TYPEERROR "  TypeError: a missing argument or one of the wrong kind.\n"
#define TARNEL_DOC_UBRDF_F "  ubrdf_f: torch.Tensor (rows, >= 2), BRDF Fourier terms 0 and 1, viewing\n"  \
    "      direction; the three BRDF tensors are checked and read only with use_brdf.\n"
#define TARNEL_DOC_UBRDF_F_2 "  ubrdf_f: torch.Tensor (rows,), BRDF term of the user-direction radiance; read\n"  \
    "      only with use_brdf, shape always checked.\n"
#define TARNEL_DOC_ULP "  ulp: float, Fourier-1 factor of the viewing direction.\n"
#define TARNEL_DOC_USER_SECANT "  user_secant: float, secant of the viewing direction (not checked against\n"  \
    "      user_stream).\n"
#define TARNEL_DOC_USER_STREAM "  user_stream: float, cosine of the viewing direction.\n"
#define TARNEL_DOC_USER_STREAM_2 "  user_stream: float, cosine of the radiance direction.\n"
#define TARNEL_DOC_USE_BRDF "  use_brdf: bool = False, reflect with the BRDF terms instead of the Lambertian\n"  \
    "      albedo.\n"
#define TARNEL_DOC_USE_BRDF_2 "  use_brdf: bool = False, reflect with brdf_f, ubrdf_f instead of the albedo.\n"
#define TARNEL_DOC_USE_SURFACE_LEAVING "  use_surface_leaving: bool = False, add the surface-leaving source.\n"
#define TARNEL_DOC_VALUEERROR_CPU "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; asymm outside\n"  \
    "      [-1, 1]; stream_value, x0 or user_stream outside (0, 1]; a layer with\n"  \
    "      3*w'*g'*pxsq[0] >= 1, or with azmfac != 0 3*w'*g'*pxsq[1] >= 1.\n"  \
    "      CUDA calls do not test values: such rows come out as NaN (use\n"  \
    "      tarnel.check_values first).\n"
#define TARNEL_DOC_VALUEERROR_CPU_2 "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; asymm outside\n"  \
    "      [-1, 1]; stream_value or user_stream outside (0, 1]; a layer with\n"  \
    "      3*w'*g'*c^2 >= 1 (w', g' delta-M scaled albedo and asymmetry).\n"  \
    "      CUDA calls do not test values: such rows come out as NaN (use\n"  \
    "      tarnel.check_values first).\n"
#define TARNEL_DOC_WFINE "  wfine: torch.Tensor (nfine, nlay), their quadrature weights (length units).\n"
#define TARNEL_DOC_X0 "  x0: float, cosine of the solar zenith angle.\n"
#define TARNEL_DOC_XFINE "  xfine: torch.Tensor (nfine, nlay), quadrature points below each layer top\n"  \
    "      (length units).\n"

// An entry's docstring: what it computes, the conventions of its tensors,
// then its arguments, its result and its errors.
#define TARNEL_ENTRY_DOC(summary, arguments, returns, raises)                                     \
  summary "\n" TARNEL_DOC_TENSORS_ARE_FLOAT32 "\nArguments:\n" arguments "\nReturns:\n" returns \
          "\nRaises:\n" raises

// Runs of argument lines that several docstrings share.
#define TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_ASYMM TARNEL_DOC_SCALING TARNEL_DOC_PLANCK TARNEL_DOC_SURFBB TARNEL_DOC_EMISSIVITY TARNEL_DOC_ALBEDO
#define TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_ASYMM TARNEL_DOC_SCALING TARNEL_DOC_ALBEDO TARNEL_DOC_FLUX_FACTOR
#define TARNEL_DOC_SOLAR_SURFACE TARNEL_DOC_BRDF_F0 TARNEL_DOC_BRDF_F TARNEL_DOC_UBRDF_F TARNEL_DOC_SLTERM_ISOTROPIC TARNEL_DOC_SLTERM_F0
#define TARNEL_DOC_SOLAR_2S_GEOMETRY TARNEL_DOC_CHAPMAN TARNEL_DOC_PXSQ TARNEL_DOC_PX0X TARNEL_DOC_STREAM_VALUE_2 TARNEL_DOC_X0 TARNEL_DOC_USER_STREAM TARNEL_DOC_USER_SECANT TARNEL_DOC_AZMFAC TARNEL_DOC_PX11 TARNEL_DOC_ULP
#define TARNEL_DOC_THERMAL_FO_INPUTS TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_PLANCK TARNEL_DOC_SURFBB TARNEL_DOC_EMISSIVITY
#define TARNEL_DOC_RAISES_ALWAYS TARNEL_DOC_TYPEERROR TARNEL_DOC_RUNTIMEERROR TARNEL_DOC_NOTIMPLEMENTEDERROR

namespace tarnel_docs {

// The parts of a backward entry's docstring that are its own: the line of
// grad_out and what it returns. module.cpp writes the rest from models.h.
struct BackwardDoc {
  const char* grad_out;
  const char* returns;
};

inline constexpr const char kBackendInfo[] =
    R"doc(backend_info()
--

Capabilities of the extension.

Returns:
  dict: a new dict on every call; "backend", "memory_model" (str) and one bool
  per capability ("cuda", "thermal_2s", "solar_2s", "level_fluxes", ...).
)doc";

inline constexpr const char kKernels[] =
    "The model entries as the operators' kernels call them: no gradients, no\n"
    "batching rules. Call the entries of tarnel._morvane (or torch.ops.tarnel)\n"
    "instead.\n";

inline constexpr const char thermal_2s[] = TARNEL_ENTRY_DOC(
    R"doc(Two-stream thermal radiance (delta-M scaling, Planck function linear in
optical depth within each layer) scattered into the direction user_stream.
)doc",
    // Arguments
    TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_STREAM_VALUE_3 TARNEL_DOC_USER_STREAM_2 TARNEL_DOC_THERMAL_TCUTOFF
    TARNEL_DOC_RETURN_PROFILE,
    // Returns
    R"doc(  Tensor (rows,): upwelling radiance at the top; with return_profile
  (rows, nlay + 1) at levels 0..nlay. It is the radiance scattered by the
  two-stream field, not the direct emission along the line of sight.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    TARNEL_DOC_VALUEERROR_CPU_2);

inline constexpr const char thermal_2s_packed[] = TARNEL_ENTRY_DOC(
    R"doc(thermal_2s with a BRDF surface, level fluxes and switches for the upward and
downward parts, packed into one tensor.
)doc",
    // Arguments
    TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_BRDF_F_2 TARNEL_DOC_UBRDF_F_2 TARNEL_DOC_STREAM_VALUE_3
    TARNEL_DOC_USER_STREAM_2 TARNEL_DOC_THERMAL_TCUTOFF TARNEL_DOC_RETURN_PROFILE TARNEL_DOC_RETURN_FLUXES
    TARNEL_DOC_DO_UPWELLING_2 TARNEL_DOC_DO_DNWELLING_2 TARNEL_DOC_USE_BRDF_2,
    // Returns
    R"doc(  Tensor (rows, width): the radiance block (1 or nlay + 1 values), then with
  return_fluxes four blocks of nlay + 1 values: upward flux, downward flux,
  net flux (up - down), mean intensity (I_up + I_down) / 2.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    TARNEL_DOC_VALUEERROR_CPU_2);

inline constexpr const char thermal_2s_flux[] = TARNEL_ENTRY_DOC(
    R"doc(Two-stream thermal level fluxes.
)doc",
    // Arguments
    TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_BRDF_F_2 TARNEL_DOC_UBRDF_F_2 TARNEL_DOC_STREAM_VALUE_3
    R"doc(  user_stream: float, not read: fluxes do not depend on it.
)doc"
    TARNEL_DOC_THERMAL_TCUTOFF TARNEL_DOC_DO_UPWELLING TARNEL_DOC_DO_DNWELLING TARNEL_DOC_USE_BRDF_2,
    // Returns
    R"doc(  Tensor (rows, nlay + 1, 2): [..., 0] upward and [..., 1] downward flux at
  each level.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; asymm outside
      [-1, 1]; stream_value outside (0, 1]; a layer with 3*w'*g'*c^2 >= 1
      (w', g' delta-M scaled albedo and asymmetry).
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr const char thermal_fo[] = TARNEL_ENTRY_DOC(
    R"doc(First-order thermal emission along a vertical or slant line of sight through
spherical shells, without multiple scattering. The geometry tables are one
set for the call (tarnel.geometry.thermal_fo_geometry builds them).
)doc",
    // Arguments
    TARNEL_DOC_THERMAL_FO_INPUTS
    R"doc(  heights: torch.Tensor (nlay + 1,), level heights, top first.
)doc"
    TARNEL_DOC_XFINE TARNEL_DOC_WFINE TARNEL_DOC_COTA TARNEL_DOC_COTFINE TARNEL_DOC_CSQFINE TARNEL_DOC_RAYCONV
    TARNEL_DOC_DO_NADIR TARNEL_DOC_DO_OPTICAL_DELTAM TARNEL_DOC_DO_SOURCE_DELTAM TARNEL_DOC_RETURN_COMPONENTS
    TARNEL_DOC_RETURN_PROFILE_2,
    // Returns
    TARNEL_DOC_TENSOR_ROWS TARNEL_DOC_RETURN_PROFILE_ROWS,
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1].
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr const char thermal_fo_flux_correction[] = TARNEL_ENTRY_DOC(
    R"doc(First-order thermal flux correction: emission without scattering integrated
over the directions mu_nodes, minus the same along stream_value; add it to a
two-stream result with that cosine.
)doc",
    // Arguments
    TARNEL_DOC_THERMAL_FO_INPUTS
    R"doc(  mu_nodes: torch.Tensor (n,), n >= 1, quadrature cosines.
  mu_weights: torch.Tensor (n,), quadrature weights (summing to 1: hemispheric
      means).
)doc"
    TARNEL_DOC_STREAM_VALUE TARNEL_DOC_DO_OPTICAL_DELTAM TARNEL_DOC_DO_SOURCE_DELTAM,
    // Returns
    R"doc(  Tensor (rows, 4, nlay + 1): corrections of the upward flux, downward flux,
  net flux and mean radiance at every level.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; stream_value
      or mu_nodes outside (0, 1].
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr const char solar_2s[] = TARNEL_ENTRY_DOC(
    R"doc(Two-stream diffuse solar radiance (delta-M scaling, Fourier terms 0 and 1)
along one viewing direction, for a pseudo-spherical or plane-parallel beam.
Compute the angle inputs with tarnel.solar_2s_angles: a wrong azimuth
convention silently flips the sign of term 1.
)doc",
    // Arguments
    TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_SOLAR_2S_GEOMETRY TARNEL_DOC_RETURN_PROFILE
    TARNEL_DOC_PLANE_PARALLEL_CHAPMAN,
    // Returns
    R"doc(  Tensor (rows,): diffuse radiance at the top (no directly reflected beam);
  with return_profile (rows, nlay + 1) at levels 0..nlay.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    TARNEL_DOC_VALUEERROR_CPU);

inline constexpr const char solar_2s_packed[] = TARNEL_ENTRY_DOC(
    R"doc(solar_2s with BRDF and surface-leaving terms, level fluxes and switches for
the upward and downward parts, packed into one tensor (angle inputs from
tarnel.solar_2s_angles).
)doc",
    // Arguments
    TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_SOLAR_SURFACE TARNEL_DOC_SOLAR_2S_GEOMETRY TARNEL_DOC_RETURN_PROFILE
    TARNEL_DOC_RETURN_FLUXES TARNEL_DOC_DO_UPWELLING_2 TARNEL_DOC_DO_DNWELLING_2 TARNEL_DOC_USE_BRDF
    TARNEL_DOC_USE_SURFACE_LEAVING TARNEL_DOC_SL_ISOTROPIC TARNEL_DOC_PLANE_PARALLEL_CHAPMAN,
    // Returns
    R"doc(  Tensor (rows, width): the diffuse radiance block (1 or nlay + 1 values),
  then with return_fluxes four blocks of nlay + 1 values: upward flux,
  downward flux (diffuse plus direct beam), net flux, mean intensity.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    TARNEL_DOC_VALUEERROR_CPU);

inline constexpr const char solar_2s_flux[] = TARNEL_ENTRY_DOC(
    R"doc(Two-stream solar level fluxes (Fourier term 0); they do not depend on the
viewing and Fourier-1 inputs user_stream, user_secant, azmfac, px11, ulp.
)doc",
    // Arguments
    TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_SOLAR_SURFACE TARNEL_DOC_SOLAR_2S_GEOMETRY TARNEL_DOC_DO_UPWELLING
    TARNEL_DOC_DO_DNWELLING TARNEL_DOC_USE_BRDF TARNEL_DOC_USE_SURFACE_LEAVING TARNEL_DOC_SL_ISOTROPIC
    TARNEL_DOC_PLANE_PARALLEL_CHAPMAN,
    // Returns
    R"doc(  Tensor (rows, nlay + 1, 2): [..., 0] upward and [..., 1] downward flux
  (diffuse plus direct beam) at each level.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; asymm outside
      [-1, 1]; stream_value or x0 outside (0, 1]; a layer with
      3*w'*g'*pxsq[0] >= 1.
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr const char solar_fo[] = TARNEL_ENTRY_DOC(
    R"doc(Exact single scattering of the solar beam in spherical shells along a
vertical or slant line of sight, without multiple scattering. The geometry
tables are one set for the call (tarnel.geometry.solar_fo_geometry builds
them).
)doc",
    // Arguments
    TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_ALBEDO TARNEL_DOC_FLUX_FACTOR
    TARNEL_DOC_EXACT_SCATTER
    R"doc(  inv_layer_thickness: torch.Tensor (nlay,), 1 / layer thickness.
  sunpathsnl: torch.Tensor (any,), beam path to the surface inside each of the
      first ntrav_nl layers.
)doc"
    TARNEL_DOC_COTA TARNEL_DOC_COTFINE TARNEL_DOC_CSQFINE TARNEL_DOC_WFINE TARNEL_DOC_XFINE
    R"doc(  sunpathsfine: torch.Tensor (ntrav_max, nfine, nlay), beam path to quadrature
      point j of layer n inside layer k.
  nfinedivs: torch.Tensor (nlay,) int64, quadrature points used per layer (<=
      nfine).
  ntraversefine: torch.Tensor (nfine, nlay) int64, layers crossed by the beam to
      each point (<= ntrav_max and <= nlay).
)doc"
    TARNEL_DOC_MU0 TARNEL_DOC_RAYCONV
    R"doc(  ntrav_nl: int, layers crossed by the beam to the surface (<= nlay and <=
      len(sunpathsnl)).
)doc"
    TARNEL_DOC_DO_NADIR TARNEL_DOC_RETURN_COMPONENTS TARNEL_DOC_RETURN_PROFILE_2,
    // Returns
    TARNEL_DOC_TENSOR_ROWS TARNEL_DOC_RETURN_PROFILE_ROWS,
    // Raises
    TARNEL_DOC_TYPEERROR
    R"doc(  RuntimeError: wrong shapes, dtypes or devices, sparse/nested/quantized/complex
      tensors, or a CUDA batch beyond 32-bit offsets (message names the argument).
      Counts beyond their tables (nfinedivs, ntraversefine, ntrav_nl) are
      RuntimeErrors naming the argument and the limit.
)doc"
    TARNEL_DOC_NOTIMPLEMENTEDERROR
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; mu0 outside
      (0, 1].
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr const char solar_fo_plane_parallel[] = TARNEL_ENTRY_DOC(
    R"doc(Upwelling first-order (single-scattering) solar radiance of a plane-parallel
atmosphere over a Lambertian surface; the beam sees (1 - omega*f) * tau.
)doc",
    // Arguments
    TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_SURFACE_REFLECTANCE TARNEL_DOC_FLUX_FACTOR
    TARNEL_DOC_EXACT_SCATTER TARNEL_DOC_MU0
    R"doc(  user_stream: float, cosine of the viewing zenith angle; |user_stream| <= 1e-12
      is a horizontal view.
)doc"
    TARNEL_DOC_RETURN_PROFILE,
    // Returns
    R"doc(  Tensor (rows,): radiance at the top, scaled by F / (4*pi); with
  return_profile (rows, nlay + 1) at levels 0..nlay.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; mu0 outside
      (0, 1]; user_stream outside [0, 1].
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr const char solar_fo_flux_correction[] = TARNEL_ENTRY_DOC(
    R"doc(First-order solar flux correction of the surface-reflected beam: its exact
diffuse transmission minus its two-stream form with cosine stream_value.
)doc",
    // Arguments
    TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_SURFACE_REFLECTANCE TARNEL_DOC_FLUX_FACTOR
    TARNEL_DOC_STREAM_VALUE TARNEL_DOC_MU0 TARNEL_DOC_DO_OPTICAL_DELTAM,
    // Returns
    R"doc(  Tensor (rows, 4, nlay + 1): corrections of the upward flux, downward flux
  (0), net flux and mean radiance at every level.
)doc",
    // Raises
    TARNEL_DOC_RAISES_ALWAYS
    R"doc(  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; stream_value
      or mu0 outside (0, 1].
)doc"
    TARNEL_DOC_CUDA_ROWS);

inline constexpr BackwardDoc solar_fo_plane_parallel_backward{
    R"doc(  grad_out: Tensor, cotangent of the result: (rows,), or (rows, nlay + 1)
      with return_profile.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),
  surface_reflectance, flux_factor (rows,) and exact_scatter (rows, nlay).
  mu0 and user_stream get none.
)doc"};

inline constexpr BackwardDoc solar_fo_flux_correction_backward{
    R"doc(  grad_out: Tensor (rows, 4, nlay + 1), cotangent of the result.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),
  surface_reflectance and flux_factor (rows,). stream_value and mu0 get
  none.
)doc"};

inline constexpr BackwardDoc solar_2s_backward{
    R"doc(  grad_out: Tensor, cotangent of the result: (rows,), or (rows, nlay + 1)
      with return_profile.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, asymm, scaling
  (rows, nlay), albedo and flux_factor (rows,). The tables (chapman, pxsq,
  px0x) and the scalars get none.
)doc"};

inline constexpr BackwardDoc solar_2s_packed_backward{
    R"doc(  grad_out: Tensor (rows, width of the packed row), cotangent of the result.
)doc",
    TARNEL_DOC_SOLAR_2S_COTANGENTS};

inline constexpr BackwardDoc solar_2s_flux_backward{
    R"doc(  grad_out: Tensor (rows, nlay + 1, 2), cotangent of the result.
)doc",
    TARNEL_DOC_SOLAR_2S_COTANGENTS};

inline constexpr BackwardDoc thermal_fo_flux_correction_backward{
    R"doc(  grad_out: Tensor (rows, 4, nlay + 1), cotangent of the result.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),
  planck (its own shape, 0 beyond level nlay), surfbb and emissivity
  (rows,). mu_nodes, mu_weights and stream_value get none.
)doc"};

inline constexpr BackwardDoc thermal_2s_backward{
    R"doc(  grad_out: Tensor (rows,), or (rows, nlay + 1) with return_profile,
      cotangent of the result.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, asymm, scaling
  (rows, nlay), planck (rows, nlay + 1), surfbb, emissivity and albedo
  (rows,). stream_value, user_stream and thermal_tcutoff get none.
)doc"};

inline constexpr BackwardDoc thermal_2s_packed_backward{
    R"doc(  grad_out: Tensor of the result's shape, its cotangent.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, asymm, scaling
  (rows, nlay), planck (rows, nlay + 1), surfbb, emissivity, albedo, brdf_f
  and ubrdf_f (rows,). With use_brdf albedo gets 0, without it brdf_f and
  ubrdf_f do. The scalars get none.
)doc"};

inline constexpr BackwardDoc thermal_2s_flux_backward{
    R"doc(  grad_out: Tensor (rows, nlay + 1, 2), cotangent of the result.
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, asymm, scaling
  (rows, nlay), planck (rows, nlay + 1), surfbb, emissivity, albedo, brdf_f
  and ubrdf_f (rows,). The fluxes do not depend on ubrdf_f (0), and with
  use_brdf not on albedo, without it not on brdf_f. The scalars get none.
)doc"};

inline constexpr BackwardDoc solar_fo_backward{
    R"doc(  grad_out: Tensor, cotangent of the result, of the result's shape: (rows,),
      (rows, 3), (rows, nlay + 1) or (rows, 3 (nlay + 1)).
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),
  albedo, flux_factor (rows,) and exact_scatter (rows, nlay). The geometry
  tables and the scalars get none. The table counts are
  checked as in the forward call.
)doc"};

inline constexpr BackwardDoc thermal_fo_backward{
    R"doc(  grad_out: Tensor, cotangent of the result, of the result's shape: (rows,),
      (rows, 3), (rows, nlay + 1) or (rows, 3 (nlay + 1)).
)doc",
    R"doc(  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),
  planck (rows, nlay + 1), surfbb and emissivity (rows,). The geometry
  tables and rayconv get none.
)doc"};

inline constexpr const char kCheckValues[] =
    R"doc(_check_values(entry, *args, **kwargs)
--

Runs every check of the call entry(*args, **kwargs), including the value
checks, on any device (CUDA tensors are copied to the host), without
computing. Public form: tarnel.check_values.

Arguments:
  entry: str, name of a model entry of this module.
  args, kwargs: that entry's arguments.

Returns:
  None when the call is valid.

Raises:
  ValueError: an unknown entry, or a value outside the models' domain.
  The entry's other errors, as the call itself would raise them.
)doc";

inline constexpr const char kSetRowChecks[] =
    R"doc(_set_row_checks(enabled)
--

Switches the CPU per-row value checks on or off (on by default; the
benchmark times them). With them off, values outside the domain are not
reported.

Arguments:
  enabled: bool, the new setting.

Returns:
  bool: the previous setting.
)doc";

inline constexpr const char kCpuCapabilities[] =
    R"doc(_cpu_capabilities()
--

The CPU capabilities this machine runs, narrowest first ("scalar", "avx2",
"avx512").)doc";

inline constexpr const char kCpuCapability[] =
    R"doc(_cpu_capability()
--

The capability the CPU rows run with: the widest one the machine has, or the
one the environment variable TARNEL_CPU_CAPABILITY names.)doc";

inline constexpr const char kSetCpuCapability[] =
    R"doc(_set_cpu_capability(name)
--

Runs the CPU rows with another capability ("scalar", "avx2", "avx512") for
the rest of the process; the machine must support it.)doc";

}  // namespace tarnel_docs
