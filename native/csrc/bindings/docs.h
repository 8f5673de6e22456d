// Docstrings of the module's functions bound by hand, and the vocabulary of
// the entries' docstrings (their skeleton and shared argument lines; the
// docstrings themselves are in native_dispatch/models.h). Each starts with
// its text signature ("name(params)\n--\n\n"), from which CPython derives
// __text_signature__ and inspect.signature; module.cpp writes the entries'
// from their argument lists. The module turns pybind11's own signature line
// off, so the argument lines carry the types instead; they must follow the
// argument lists (tests/test_module.py compares them).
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
