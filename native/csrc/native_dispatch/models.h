// Every model, written once: its backends, and each entry's result,
// arguments and docstring. Everything that repeats a list follows from here: the backend
// and entry declarations (backends.h, entries.h), the bindings with their
// text signatures (bindings/module.cpp), the operators' schemas, result
// shapes and row arguments (python/tarnel/ops.py, through
// _morvane.__entries__) and the type stub (cmake/write_stub.py reads this
// file). Pure macros: no includes, no code.
#pragma once

// Backends: X(name, record) declares <name>_cpu and <name>_cuda, each taking
// the row iterator and the record.
#define TARNEL_BACKENDS(X)                                    \
  X(thermal_2s, Thermal2sParams)                              \
  X(thermal_2s_flux, Thermal2sParams)                         \
  X(thermal_2s_backward, Thermal2sParams)                     \
  X(thermal_2s_flux_backward, Thermal2sParams)                \
  X(thermal_2s_prop_flux, Thermal2sPropParams)                \
  X(solar_2s, Solar2sParams)                                  \
  X(solar_2s_flux, Solar2sParams)                             \
  X(solar_2s_prop_flux, Solar2sPropParams)                    \
  X(solar_2s_backward, Solar2sParams)                         \
  X(solar_2s_flux_backward, Solar2sParams)                    \
  X(solar_fo_plane_parallel, SolarFoPpParams)                 \
  X(solar_fo_plane_parallel_backward, SolarFoPpParams)        \
  X(solar_fo, SolarFoParams)                                  \
  X(solar_fo_backward, SolarFoParams)                         \
  X(solar_fo_flux_correction, SolarFoFluxParams)              \
  X(solar_fo_flux_correction_backward, SolarFoFluxParams)     \
  X(thermal_fo, ThermalFoParams)                              \
  X(thermal_fo_backward, ThermalFoParams)                     \
  X(thermal_fo_flux_correction, ThermalFoFluxParams)          \
  X(thermal_fo_flux_correction_backward, ThermalFoFluxParams)

// Entries bound in Python, in binding order: E(name, result, cotangents).
// result names the layout of the result (ops.py gives each its shape from
// tau's and the switches); cotangents counts the leading tensor arguments
// that <name>_backward differentiates.
#define TARNEL_ENTRIES(E)                             \
  E(thermal_2s, radiance, 8)                          \
  E(thermal_2s_packed, packed, 10)                    \
  E(thermal_2s_flux, level_fluxes, 10)                \
  E(thermal_fo, first_order, 6)                       \
  E(thermal_fo_flux_correction, flux_correction, 6)   \
  E(solar_2s, radiance, 6)                            \
  E(solar_fo, first_order, 6)                         \
  E(solar_fo_plane_parallel, radiance, 6)             \
  E(solar_fo_flux_correction, flux_correction, 5)     \
  E(solar_2s_packed, packed, 11)                      \
  E(solar_2s_flux, level_fluxes, 11)

// The order in which the module binds the backward entries (private names
// _<name>_backward), which came later and one at a time.
#define TARNEL_BACKWARD_ENTRIES(B) \
  B(solar_fo_plane_parallel)       \
  B(solar_fo_flux_correction)      \
  B(thermal_fo_flux_correction)    \
  B(thermal_2s)                    \
  B(thermal_2s_packed)             \
  B(thermal_2s_flux)               \
  B(solar_fo)                      \
  B(thermal_fo)                    \
  B(solar_2s)                      \
  B(solar_2s_packed)               \
  B(solar_2s_flux)

// Arguments of each entry in order, by kind: ROW, a tensor whose dimension 0
// is the row; TABLE, a tensor shared by all rows of the call; REAL, a Python
// float (double); INT; FLAG, a bool without default (None is refused);
// SWITCH(name, default), a bool with a default. <name>_backward takes
// grad_out, then the same arguments.

#define TARNEL_THERMAL_2S_INPUTS(ROW) \
  ROW(tau) ROW(omega) ROW(asymm) ROW(scaling) ROW(planck) ROW(surfbb) ROW(emissivity) ROW(albedo)
// Kept apart from the input list because thermal_2s_packed and thermal_2s_flux put brdf_f and
// ubrdf_f between the two; the row tensors must lead for the cotangent count in TARNEL_ENTRIES to
// hold.
#define TARNEL_THERMAL_2S_REALS(REAL) REAL(stream_value) REAL(user_stream) REAL(thermal_tcutoff)
// SWITCH is a parameter here, so the caller's macro is expanded once per item. No commas separate
// the items; whoever needs commas puts them into its own macro.
#define TARNEL_HEMISPHERES_AND_BRDF(SWITCH) \
  SWITCH(do_upwelling, true) SWITCH(do_dnwelling, false) SWITCH(use_brdf, false)
// These six rows are the whole differentiated part of both thermal first-order entries, hence
// their count of 6 in TARNEL_ENTRIES. Adding a ROW here changes that count and the length of both
// backward tuples.
#define TARNEL_THERMAL_FO_INPUTS(ROW) ROW(tau) ROW(omega) ROW(scaling) ROW(planck) ROW(surfbb) ROW(emissivity)
// The two scalings are switched independently, and by default only the optical one is on.
// solar_fo_flux_correction takes just the first, so it writes that switch out itself and a changed
// default must be repeated there.
#define TARNEL_DELTAM_SWITCHES(SWITCH) \
  SWITCH(do_optical_deltam_scaling, true) SWITCH(do_source_deltam_scaling, false)
// Six rows, the cotangent count of solar_2s. The order is also the order of the first six
// cotangents of the three solar two-stream entries.
#define TARNEL_SOLAR_2S_INPUTS(ROW) ROW(tau) ROW(omega) ROW(asymm) ROW(scaling) ROW(albedo) ROW(flux_factor)
// Five more rows that follow the six of TARNEL_SOLAR_2S_INPUTS, which gives 6 + 5 = 11, the count
// of solar_2s_packed and solar_2s_flux in TARNEL_ENTRIES.
#define TARNEL_SOLAR_SURFACE(ROW) ROW(brdf_f0) ROW(brdf_f) ROW(ubrdf_f) ROW(slterm_isotropic) ROW(slterm_f0)
// This list mixes kinds, so it takes two kind macros. Nothing in it gets a cotangent, so it has to
// come after the last ROW of an entry. The seven scalars stand in the same order as in
// Solar2sParams, where the tables come last instead of first.
#define TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL)                                                   \
  TABLE(chapman) TABLE(pxsq) TABLE(px0x) REAL(stream_value) REAL(x0) REAL(user_stream) REAL(user_secant) \
  REAL(azmfac) REAL(px11) REAL(ulp)
// solar_2s does not use this list and names plane_parallel_chapman itself, so a new default for
// that switch has to be set in both places.
#define TARNEL_SOLAR_2S_SWITCHES(SWITCH)                                                      \
  TARNEL_HEMISPHERES_AND_BRDF(SWITCH) SWITCH(use_surface_leaving, false) SWITCH(sl_isotropic, true) \
  SWITCH(plane_parallel_chapman, false)
// The two switches set the width of a packed row: 1 value or nlay + 1 with return_profile, plus 4
// (nlay + 1) with return_fluxes. With nlay = 3, fluxes alone give 1 + 16 = 17 columns and both
// switches 4 + 16 = 20.
#define TARNEL_PROFILE_AND_FLUXES(SWITCH) SWITCH(return_profile, false) SWITCH(return_fluxes, false)
// The switches combine freely into four row widths: 1, 3 with components, nlay + 1 with the
// profile, 3 (nlay + 1) with both. With nlay = 3 these are 1, 3, 4 and 12.
#define TARNEL_COMPONENTS_AND_PROFILE(SWITCH) SWITCH(return_components, false) SWITCH(return_profile, false)

// The suffix must be spelled exactly like the entry, because TARNEL_PARAMS_AFTER builds this
// macro's name by pasting. Each list takes all six kind macros, used or not (here TABLE, INT and
// FLAG are not), so that one generator can expand any entry with the same call.
#define TARNEL_ARGS_thermal_2s(ROW, TABLE, REAL, INT, FLAG, SWITCH) \
  TARNEL_THERMAL_2S_INPUTS(ROW) TARNEL_THERMAL_2S_REALS(REAL) SWITCH(return_profile, false)
// Ten rows, then scalars, then switches. Arguments with a default come last since Python allows
// none without a default after them. No backend in TARNEL_BACKENDS bears the _packed name;
// Thermal2sParams has the fields for all these switches.
#define TARNEL_ARGS_thermal_2s_packed(ROW, TABLE, REAL, INT, FLAG, SWITCH)                         \
  TARNEL_THERMAL_2S_INPUTS(ROW) ROW(brdf_f) ROW(ubrdf_f) TARNEL_THERMAL_2S_REALS(REAL) \
  TARNEL_PROFILE_AND_FLUXES(SWITCH) TARNEL_HEMISPHERES_AND_BRDF(SWITCH)
// The layout (rows, nlay + 1, 2) is fixed, so there are no profile or flux switches. user_stream
// stays in the list although the result does not depend on it, which keeps the leading arguments
// the same as for thermal_2s_packed.
#define TARNEL_ARGS_thermal_2s_flux(ROW, TABLE, REAL, INT, FLAG, SWITCH)                           \
  TARNEL_THERMAL_2S_INPUTS(ROW) ROW(brdf_f) ROW(ubrdf_f) TARNEL_THERMAL_2S_REALS(REAL) \
  TARNEL_HEMISPHERES_AND_BRDF(SWITCH)
// do_nadir is a FLAG and must precede the switches, which have defaults. The entry takes heights
// while ThermalFoParams holds layer_thickness, so this argument is not simply a field of the
// record under its own name.
#define TARNEL_ARGS_thermal_fo(ROW, TABLE, REAL, INT, FLAG, SWITCH)                                       \
  TARNEL_THERMAL_FO_INPUTS(ROW) TABLE(heights) TABLE(xfine) TABLE(wfine) TABLE(cota) TABLE(cotfine) \
  TABLE(csqfine) REAL(rayconv) FLAG(do_nadir) TARNEL_DELTAM_SWITCHES(SWITCH)                        \
  TARNEL_COMPONENTS_AND_PROFILE(SWITCH)
// The nodes and weights are TABLEs, shared by all rows and without cotangents. Their common length
// is no argument; ThermalFoFluxParams carries it as n_mu next to the two pointers, which know
// nothing of their size.
#define TARNEL_ARGS_thermal_fo_flux_correction(ROW, TABLE, REAL, INT, FLAG, SWITCH)        \
  TARNEL_THERMAL_FO_INPUTS(ROW) TABLE(mu_nodes) TABLE(mu_weights) REAL(stream_value) \
  TARNEL_DELTAM_SWITCHES(SWITCH)
// Only two of the eight switches in Solar2sParams are offered here. The surface rows are absent
// too, so Lambertian albedo is the only surface input and the cotangent count stays 6.
#define TARNEL_ARGS_solar_2s(ROW, TABLE, REAL, INT, FLAG, SWITCH)               \
  TARNEL_SOLAR_2S_INPUTS(ROW) TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL) \
  SWITCH(return_profile, false) SWITCH(plane_parallel_chapman, false)
// The only list with an INT. SolarFoParams also needs nfine and ntrav_max, which are not
// arguments: they are dimensions of sunpathsfine, (ntrav_max, nfine, nlay). exact_scatter closes
// the ROW part, so the count of 6 ends just before the geometry tables.
#define TARNEL_ARGS_solar_fo(ROW, TABLE, REAL, INT, FLAG, SWITCH)                                          \
  ROW(tau) ROW(omega) ROW(scaling) ROW(albedo) ROW(flux_factor) ROW(exact_scatter)                    \
  TABLE(inv_layer_thickness) TABLE(sunpathsnl) TABLE(cota) TABLE(cotfine) TABLE(csqfine) TABLE(wfine) \
  TABLE(xfine) TABLE(sunpathsfine) TABLE(nfinedivs) TABLE(ntraversefine) REAL(mu0) REAL(rayconv)      \
  INT(ntrav_nl) FLAG(do_nadir) TARNEL_COMPONENTS_AND_PROFILE(SWITCH)
// Without spherical shells the geometry shrinks to two cosines, so there is no TABLE and
// SolarFoPpParams holds no pointers. The surface row is called surface_reflectance here and albedo
// in solar_fo; keyword callers depend on the difference.
#define TARNEL_ARGS_solar_fo_plane_parallel(ROW, TABLE, REAL, INT, FLAG, SWITCH)                       \
  ROW(tau) ROW(omega) ROW(scaling) ROW(surface_reflectance) ROW(flux_factor) ROW(exact_scatter) \
  REAL(mu0) REAL(user_stream) SWITCH(return_profile, false)
// The one entry with five rows: it has no exact_scatter, which is why TARNEL_ENTRIES says 5. The
// scalars and the switch are the fields of SolarFoFluxParams in the same order.
#define TARNEL_ARGS_solar_fo_flux_correction(ROW, TABLE, REAL, INT, FLAG, SWITCH)               \
  ROW(tau) ROW(omega) ROW(scaling) ROW(surface_reflectance) ROW(flux_factor) REAL(stream_value) \
  REAL(mu0) SWITCH(do_optical_deltam_scaling, true)
// Eleven rows in two lists, then geometry and switches. return_profile and return_fluxes come
// before the hemisphere switches, so a positional call written for solar_2s_flux does not fit here
// once it reaches the switches.
#define TARNEL_ARGS_solar_2s_packed(ROW, TABLE, REAL, INT, FLAG, SWITCH)                       \
  TARNEL_SOLAR_2S_INPUTS(ROW) TARNEL_SOLAR_SURFACE(ROW) TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL) \
  TARNEL_PROFILE_AND_FLUXES(SWITCH) TARNEL_SOLAR_2S_SWITCHES(SWITCH)
// The list of solar_2s_packed without return_profile and return_fluxes. The viewing scalars remain
// in the signature even though level fluxes do not depend on them.
#define TARNEL_ARGS_solar_2s_flux(ROW, TABLE, REAL, INT, FLAG, SWITCH)                         \
  TARNEL_SOLAR_2S_INPUTS(ROW) TARNEL_SOLAR_SURFACE(ROW) TARNEL_SOLAR_2S_GEOMETRY(TABLE, REAL) \
  TARNEL_SOLAR_2S_SWITCHES(SWITCH)

// ---- generating from the lists ----

// An argument list whose items each start with a comma, without the first.
#define TARNEL_DROP_FIRST(...) TARNEL_DROP_FIRST_(__VA_ARGS__)
// The second step is needed because a macro's argument is split at its commas only after it has
// been expanded. Called directly with TARNEL_PARAMS_AFTER(name), this macro would see a single
// argument, bind all of it to empty and produce nothing. Here ", A a, B b" arrives as a blank, "A
// a" and "B b", and the blank is dropped. The list must therefore begin with its comma.
#define TARNEL_DROP_FIRST_(empty, ...) __VA_ARGS__

// The C++ parameters of an entry: tensors by value, then doubles, int, bools.
#define TARNEL_PARAM_TENSOR(name) , at::Tensor name
// Stays double whatever the dtype of the tensors; the parameter records hold these values as
// double too.
#define TARNEL_PARAM_REAL(name) , double name
// Lands in an int32_t field of the record (ntrav_nl in SolarFoParams).
#define TARNEL_PARAM_INT(name) , int name
// For FLAG items, which pass one argument. A SWITCH item passes two, so the two kinds need
// separate macros although both give a bool.
#define TARNEL_PARAM_BOOL(name) , bool name
// The default is dropped: the C++ signature has none, so a C++ caller must pass each switch
// explicitly. The value in the list is for generators that do use it.
#define TARNEL_PARAM_SWITCH(name, default_value) , bool name
// ROW and TABLE both become at::Tensor, since the difference matters to the result shapes and
// cotangents but not to the signature. The name next to ## is pasted unexpanded, so it must be the
// bare entry name. The leading comma of each item lets the list follow a first parameter such as
// grad_out directly.
#define TARNEL_PARAMS_AFTER(name)                                                                       \
  TARNEL_ARGS_##name(TARNEL_PARAM_TENSOR, TARNEL_PARAM_TENSOR, TARNEL_PARAM_REAL, TARNEL_PARAM_INT, \
                     TARNEL_PARAM_BOOL, TARNEL_PARAM_SWITCH)
// For solar_fo_plane_parallel this gives nine parameters: six at::Tensor from tau to
// exact_scatter, then double mu0, double user_stream, bool return_profile. It needs at least one
// item in the list.
#define TARNEL_PARAMS(name) TARNEL_DROP_FIRST(TARNEL_PARAMS_AFTER(name))

// ---- docstrings ----

// Docstrings: TARNEL_DOC_<name> for each entry (TARNEL_ENTRY_DOC and the
// shared argument lines are in bindings/docs.h), and TARNEL_BACKWARD_DOC_<name>
// the own parts of its backward's: the line of grad_out, then the results.

#define TARNEL_DOC_thermal_2s TARNEL_ENTRY_DOC(                                   \
  "Two-stream thermal radiance (delta-M scaling, Planck function linear in\n"     \
  "optical depth within each layer) scattered into the direction user_stream.\n", \
  TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_STREAM_VALUE_3 TARNEL_DOC_USER_STREAM_2 \
  TARNEL_DOC_THERMAL_TCUTOFF TARNEL_DOC_RETURN_PROFILE,                           \
  "  Tensor (rows,): upwelling radiance at the top; with return_profile\n"        \
  "  (rows, nlay + 1) at levels 0..nlay. It is the radiance scattered by the\n"   \
  "  two-stream field, not the direct emission along the line of sight.\n",       \
  TARNEL_DOC_RAISES_ALWAYS TARNEL_DOC_VALUEERROR_CPU_2)

// Commas separate the four parts (summary, arguments, result, errors), while neighbouring string
// literals join into one, so a lost comma merges two parts. With nlay = 3, return_fluxes and no
// profile, column 0 is the radiance, 1..4 the upward flux, 5..8 the downward flux, 9..12 the net
// flux and 13..16 the mean intensity.
#define TARNEL_DOC_thermal_2s_packed TARNEL_ENTRY_DOC(                                                \
  "thermal_2s with a BRDF surface, level fluxes and switches for the upward and\n"                    \
  "downward parts, packed into one tensor.\n",                                                        \
  TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_BRDF_F_2 TARNEL_DOC_UBRDF_F_2 TARNEL_DOC_STREAM_VALUE_3     \
  TARNEL_DOC_USER_STREAM_2 TARNEL_DOC_THERMAL_TCUTOFF TARNEL_DOC_RETURN_PROFILE                       \
  TARNEL_DOC_RETURN_FLUXES TARNEL_DOC_DO_UPWELLING_2 TARNEL_DOC_DO_DNWELLING_2 TARNEL_DOC_USE_BRDF_2, \
  "  Tensor (rows, width): the radiance block (1 or nlay + 1 values), then with\n"                    \
  "  return_fluxes four blocks of nlay + 1 values: upward flux, downward flux,\n"                     \
  "  net flux (up - down), mean intensity (I_up + I_down) / 2.\n",                                    \
  TARNEL_DOC_RAISES_ALWAYS TARNEL_DOC_VALUEERROR_CPU_2)

// user_stream has its own line instead of the shared one, and the errors are written out because
// no bound on it applies. The layer condition in numbers: w' = 0.9, g' = 0.5 and c = 1 give 1.35,
// which is refused, while c = 0.5 gives 0.3375, which is accepted.
#define TARNEL_DOC_thermal_2s_flux TARNEL_ENTRY_DOC(                                                \
  "Two-stream thermal level fluxes.\n",                                                             \
  TARNEL_DOC_THERMAL_2S_INPUTS TARNEL_DOC_BRDF_F_2 TARNEL_DOC_UBRDF_F_2 TARNEL_DOC_STREAM_VALUE_3   \
  "  user_stream: float, not read: fluxes do not depend on it.\n"                                   \
  TARNEL_DOC_THERMAL_TCUTOFF TARNEL_DOC_DO_UPWELLING TARNEL_DOC_DO_DNWELLING TARNEL_DOC_USE_BRDF_2, \
  "  Tensor (rows, nlay + 1, 2): [..., 0] upward and [..., 1] downward flux at\n"                   \
  "  each level.\n",                                                                                \
  TARNEL_DOC_RAISES_ALWAYS                                                                          \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; asymm outside\n"                   \
  "      [-1, 1]; stream_value outside (0, 1]; a layer with 3*w'*g'*c^2 >= 1\n"                     \
  "      (w', g' delta-M scaled albedo and asymmetry).\n"                                           \
  TARNEL_DOC_CUDA_ROWS)

// The third part is two macros without a comma between them, so they join into one result text.
// Heights are level values, one more than there are layers: 30, 20, 10, 0 describe three layers
// from the top down.
#define TARNEL_DOC_thermal_fo TARNEL_ENTRY_DOC(                                                   \
  "First-order thermal emission along a vertical or slant line of sight through\n"                \
  "spherical shells, without multiple scattering. The geometry tables are one\n"                  \
  "set for the call (tarnel.geometry.thermal_fo_geometry builds them).\n",                        \
  TARNEL_DOC_THERMAL_FO_INPUTS                                                                    \
  "  heights: torch.Tensor (nlay + 1,), level heights, top first.\n"                              \
  TARNEL_DOC_XFINE TARNEL_DOC_WFINE TARNEL_DOC_COTA TARNEL_DOC_COTFINE TARNEL_DOC_CSQFINE         \
  TARNEL_DOC_RAYCONV TARNEL_DOC_DO_NADIR TARNEL_DOC_DO_OPTICAL_DELTAM TARNEL_DOC_DO_SOURCE_DELTAM \
  TARNEL_DOC_RETURN_COMPONENTS TARNEL_DOC_RETURN_PROFILE_2, TARNEL_DOC_TENSOR_ROWS                \
  TARNEL_DOC_RETURN_PROFILE_ROWS, TARNEL_DOC_RAISES_ALWAYS                                        \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1].\n"                               \
  TARNEL_DOC_CUDA_ROWS)

// The correction only fits a two-stream result computed with the same stream_value, since the part
// subtracted here is the one along that cosine. The four blocks have the order of the flux blocks
// in a packed row: with nlay = 3 and no profile, columns 1..16 of thermal_2s_packed, seen as 4 x
// 4, line up with this result.
#define TARNEL_DOC_thermal_fo_flux_correction TARNEL_ENTRY_DOC(                      \
  "First-order thermal flux correction: emission without scattering integrated\n"    \
  "over the directions mu_nodes, minus the same along stream_value; add it to a\n"   \
  "two-stream result with that cosine.\n",                                           \
  TARNEL_DOC_THERMAL_FO_INPUTS                                                       \
  "  mu_nodes: torch.Tensor (n,), n >= 1, quadrature cosines.\n"                     \
  "  mu_weights: torch.Tensor (n,), quadrature weights (summing to 1: hemispheric\n" \
  "      means).\n"                                                                  \
  TARNEL_DOC_STREAM_VALUE TARNEL_DOC_DO_OPTICAL_DELTAM TARNEL_DOC_DO_SOURCE_DELTAM,  \
  "  Tensor (rows, 4, nlay + 1): corrections of the upward flux, downward flux,\n"   \
  "  net flux and mean radiance at every level.\n",                                  \
  TARNEL_DOC_RAISES_ALWAYS                                                           \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; stream_value\n"     \
  "      or mu_nodes outside (0, 1].\n"                                              \
  TARNEL_DOC_CUDA_ROWS)

// The azimuth warning belongs in the text because a wrong convention raises no error. If the two
// Fourier terms contributed 10 and 2, the flipped sign would return 8 instead of 12, which looks
// just as plausible.
#define TARNEL_DOC_solar_2s TARNEL_ENTRY_DOC(                                       \
  "Two-stream diffuse solar radiance (delta-M scaling, Fourier terms 0 and 1)\n"    \
  "along one viewing direction, for a pseudo-spherical or plane-parallel beam.\n"   \
  "Compute the angle inputs with tarnel.solar_2s_angles: a wrong azimuth\n"         \
  "convention silently flips the sign of term 1.\n",                                \
  TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_SOLAR_2S_GEOMETRY TARNEL_DOC_RETURN_PROFILE \
  TARNEL_DOC_PLANE_PARALLEL_CHAPMAN,                                                \
  "  Tensor (rows,): diffuse radiance at the top (no directly reflected beam);\n"   \
  "  with return_profile (rows, nlay + 1) at levels 0..nlay.\n",                    \
  TARNEL_DOC_RAISES_ALWAYS TARNEL_DOC_VALUEERROR_CPU)

// The errors are spelled out here rather than taken from TARNEL_DOC_RAISES_ALWAYS, so an edit to
// that macro does not reach this text. The counts need their own lines because they are values
// inside tables, which a shape check cannot judge. A beam count has two limits: with ntrav_max = 5
// and nlay = 3, an entry of ntraversefine may be at most 3.
#define TARNEL_DOC_solar_fo TARNEL_ENTRY_DOC(                                                          \
  "Exact single scattering of the solar beam in spherical shells along a\n"                            \
  "vertical or slant line of sight, without multiple scattering. The geometry\n"                       \
  "tables are one set for the call (tarnel.geometry.solar_fo_geometry builds\n"                        \
  "them).\n",                                                                                          \
  TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_ALBEDO TARNEL_DOC_FLUX_FACTOR          \
  TARNEL_DOC_EXACT_SCATTER                                                                             \
  "  inv_layer_thickness: torch.Tensor (nlay,), 1 / layer thickness.\n"                                \
  "  sunpathsnl: torch.Tensor (any,), beam path to the surface inside each of the\n"                   \
  "      first ntrav_nl layers.\n"                                                                     \
  TARNEL_DOC_COTA TARNEL_DOC_COTFINE TARNEL_DOC_CSQFINE TARNEL_DOC_WFINE TARNEL_DOC_XFINE              \
  "  sunpathsfine: torch.Tensor (ntrav_max, nfine, nlay), beam path to quadrature\n"                   \
  "      point j of layer n inside layer k.\n"                                                         \
  "  nfinedivs: torch.Tensor (nlay,) int64, quadrature points used per layer (<=\n"                    \
  "      nfine).\n"                                                                                    \
  "  ntraversefine: torch.Tensor (nfine, nlay) int64, layers crossed by the beam to\n"                 \
  "      each point (<= ntrav_max and <= nlay).\n"                                                     \
  TARNEL_DOC_MU0 TARNEL_DOC_RAYCONV                                                                    \
  "  ntrav_nl: int, layers crossed by the beam to the surface (<= nlay and <=\n"                       \
  "      len(sunpathsnl)).\n"                                                                          \
  TARNEL_DOC_DO_NADIR TARNEL_DOC_RETURN_COMPONENTS TARNEL_DOC_RETURN_PROFILE_2, TARNEL_DOC_TENSOR_ROWS \
  TARNEL_DOC_RETURN_PROFILE_ROWS, TARNEL_DOC_TYPEERROR                                                 \
  "  RuntimeError: wrong shapes, dtypes or devices, sparse/nested/quantized/complex\n"                 \
  "      tensors, or a CUDA batch beyond 32-bit offsets (message names the argument).\n"               \
  "      Counts beyond their tables (nfinedivs, ntraversefine, ntrav_nl) are\n"                        \
  "      RuntimeErrors naming the argument and the limit.\n"                                           \
  TARNEL_DOC_NOTIMPLEMENTEDERROR                                                                       \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; mu0 outside\n"                        \
  "      (0, 1].\n"                                                                                    \
  TARNEL_DOC_CUDA_ROWS)

// The beam's optical depth in numbers: tau = 1, omega = 0.8 and f = 0.25 give (1 - 0.2) * 1 = 0.8.
// The two cosines have different ranges: user_stream may be 0, which counts as a horizontal view,
// but mu0 may not.
#define TARNEL_DOC_solar_fo_plane_parallel TARNEL_ENTRY_DOC(                           \
  "Upwelling first-order (single-scattering) solar radiance of a plane-parallel\n"     \
  "atmosphere over a Lambertian surface; the beam sees (1 - omega*f) * tau.\n",        \
  TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_SURFACE_REFLECTANCE    \
  TARNEL_DOC_FLUX_FACTOR TARNEL_DOC_EXACT_SCATTER TARNEL_DOC_MU0                       \
  "  user_stream: float, cosine of the viewing zenith angle; |user_stream| <= 1e-12\n" \
  "      is a horizontal view.\n"                                                      \
  TARNEL_DOC_RETURN_PROFILE,                                                           \
  "  Tensor (rows,): radiance at the top, scaled by F / (4*pi); with\n"                \
  "  return_profile (rows, nlay + 1) at levels 0..nlay.\n",                            \
  TARNEL_DOC_RAISES_ALWAYS                                                             \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; mu0 outside\n"        \
  "      (0, 1]; user_stream outside [0, 1].\n"                                        \
  TARNEL_DOC_CUDA_ROWS)

// The downward block is 0 yet still present, so the result has the same (rows, 4, nlay + 1) layout
// as the thermal correction. With no downward part, the net correction (up - down) equals the
// upward one.
#define TARNEL_DOC_solar_fo_flux_correction TARNEL_ENTRY_DOC(                                 \
  "First-order solar flux correction of the surface-reflected beam: its exact\n"              \
  "diffuse transmission minus its two-stream form with cosine stream_value.\n",               \
  TARNEL_DOC_TAU TARNEL_DOC_OMEGA TARNEL_DOC_SCALING TARNEL_DOC_SURFACE_REFLECTANCE           \
  TARNEL_DOC_FLUX_FACTOR TARNEL_DOC_STREAM_VALUE TARNEL_DOC_MU0 TARNEL_DOC_DO_OPTICAL_DELTAM, \
  "  Tensor (rows, 4, nlay + 1): corrections of the upward flux, downward flux\n"             \
  "  (0), net flux and mean radiance at every level.\n",                                      \
  TARNEL_DOC_RAISES_ALWAYS                                                                    \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; stream_value\n"              \
  "      or mu0 outside (0, 1].\n"                                                            \
  TARNEL_DOC_CUDA_ROWS)

// Let w be the width of the radiance block, 1 or nlay + 1. Level k of the upward flux is then
// column w + k, and of the mean intensity w + 3 (nlay + 1) + k. With nlay = 3, w = 1 and k = 2
// these are columns 3 and 15.
#define TARNEL_DOC_solar_2s_packed TARNEL_ENTRY_DOC(                                                   \
  "solar_2s with BRDF and surface-leaving terms, level fluxes and switches for\n"                      \
  "the upward and downward parts, packed into one tensor (angle inputs from\n"                         \
  "tarnel.solar_2s_angles).\n",                                                                        \
  TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_SOLAR_SURFACE TARNEL_DOC_SOLAR_2S_GEOMETRY                     \
  TARNEL_DOC_RETURN_PROFILE TARNEL_DOC_RETURN_FLUXES TARNEL_DOC_DO_UPWELLING_2                         \
  TARNEL_DOC_DO_DNWELLING_2 TARNEL_DOC_USE_BRDF TARNEL_DOC_USE_SURFACE_LEAVING TARNEL_DOC_SL_ISOTROPIC \
  TARNEL_DOC_PLANE_PARALLEL_CHAPMAN,                                                                   \
  "  Tensor (rows, width): the diffuse radiance block (1 or nlay + 1 values),\n"                       \
  "  then with return_fluxes four blocks of nlay + 1 values: upward flux,\n"                           \
  "  downward flux (diffuse plus direct beam), net flux, mean intensity.\n",                           \
  TARNEL_DOC_RAISES_ALWAYS TARNEL_DOC_VALUEERROR_CPU)

// The layer condition uses only pxsq[0], the value for Fourier term 0, because the fluxes need no
// term 1. The errors are written out here for that reason: the bounds on viewing inputs do not
// apply.
#define TARNEL_DOC_solar_2s_flux TARNEL_ENTRY_DOC(                                                   \
  "Two-stream solar level fluxes (Fourier term 0); they do not depend on the\n"                      \
  "viewing and Fourier-1 inputs user_stream, user_secant, azmfac, px11, ulp.\n",                     \
  TARNEL_DOC_SOLAR_2S_INPUTS TARNEL_DOC_SOLAR_SURFACE TARNEL_DOC_SOLAR_2S_GEOMETRY                   \
  TARNEL_DOC_DO_UPWELLING TARNEL_DOC_DO_DNWELLING TARNEL_DOC_USE_BRDF TARNEL_DOC_USE_SURFACE_LEAVING \
  TARNEL_DOC_SL_ISOTROPIC TARNEL_DOC_PLANE_PARALLEL_CHAPMAN,                                         \
  "  Tensor (rows, nlay + 1, 2): [..., 0] upward and [..., 1] downward flux\n"                       \
  "  (diffuse plus direct beam) at each level.\n",                                                   \
  TARNEL_DOC_RAISES_ALWAYS                                                                           \
  "  ValueError (CPU): tau < 0; omega or scaling outside [0, 1]; asymm outside\n"                    \
  "      [-1, 1]; stream_value or x0 outside (0, 1]; a layer with\n"                                 \
  "      3*w'*g'*pxsq[0] >= 1.\n"                                                                    \
  TARNEL_DOC_CUDA_ROWS)

// Two parts, split by the comma after the grad_out text. The tuple has eight tensors in the order
// of the ROW arguments, matching the count 8 in TARNEL_ENTRIES; a change to that list must be
// carried into this text by hand.
#define TARNEL_BACKWARD_DOC_thermal_2s                                       \
  "  grad_out: Tensor (rows,), or (rows, nlay + 1) with return_profile,\n"   \
  "      cotangent of the result.\n",                                        \
  "  tuple of Tensors: the cotangents of tau, omega, asymm, scaling\n"       \
  "  (rows, nlay), planck (rows, nlay + 1), surfbb, emissivity and albedo\n" \
  "  (rows,). stream_value, user_stream and thermal_tcutoff get none.\n"

// The surface inputs that use_brdf turns off get zeros instead of being left out, so the tuple has
// ten tensors whatever the switches say, and callers can match it to the arguments by position.
#define TARNEL_BACKWARD_DOC_thermal_2s_packed                                     \
  "  grad_out: Tensor of the result's shape, its cotangent.\n",                   \
  "  tuple of Tensors: the cotangents of tau, omega, asymm, scaling\n"            \
  "  (rows, nlay), planck (rows, nlay + 1), surfbb, emissivity, albedo, brdf_f\n" \
  "  and ubrdf_f (rows,). With use_brdf albedo gets 0, without it brdf_f and\n"   \
  "  ubrdf_f do. The scalars get none.\n"

// ubrdf_f keeps its place in the tuple with a zero cotangent, so the ten positions agree with
// those of thermal_2s_packed. With nlay = 3, grad_out holds 4 x 2 = 8 values per row.
#define TARNEL_BACKWARD_DOC_thermal_2s_flux                                       \
  "  grad_out: Tensor (rows, nlay + 1, 2), cotangent of the result.\n",           \
  "  tuple of Tensors: the cotangents of tau, omega, asymm, scaling\n"            \
  "  (rows, nlay), planck (rows, nlay + 1), surfbb, emissivity, albedo, brdf_f\n" \
  "  and ubrdf_f (rows,). The fluxes do not depend on ubrdf_f (0), and with\n"    \
  "  use_brdf not on albedo, without it not on brdf_f. The scalars get none.\n"

// The shape of grad_out alone does not identify the layout: with nlay = 2 the three components and
// the profile of three levels are both (rows, 3). return_components and return_profile must
// therefore be passed as in the forward call.
#define TARNEL_BACKWARD_DOC_thermal_fo                                             \
  "  grad_out: Tensor, cotangent of the result, of the result's shape: (rows,),\n" \
  "      (rows, 3), (rows, nlay + 1) or (rows, 3 (nlay + 1)).\n",                  \
  "  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),\n"      \
  "  planck (rows, nlay + 1), surfbb and emissivity (rows,). The geometry\n"       \
  "  tables and rayconv get none.\n"

// planck may have more columns than the nlay + 1 levels in use, and its cotangent must still have
// the argument's shape. With nlay = 3 and planck (rows, 6), columns 0..3 carry values and 4..5 are
// 0. widen_part in row_iterator.cpp builds a tensor of this form: zeros of full size, with the
// written part a view of its first columns.
#define TARNEL_BACKWARD_DOC_thermal_fo_flux_correction                        \
  "  grad_out: Tensor (rows, 4, nlay + 1), cotangent of the result.\n",       \
  "  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),\n" \
  "  planck (its own shape, 0 beyond level nlay), surfbb and emissivity\n"    \
  "  (rows,). mu_nodes, mu_weights and stream_value get none.\n"

// Six tensors, one for each ROW argument. The tables serve all rows of the call, so they have no
// cotangent per row to return.
#define TARNEL_BACKWARD_DOC_solar_2s                                             \
  "  grad_out: Tensor, cotangent of the result: (rows,), or (rows, nlay + 1)\n"  \
  "      with return_profile.\n",                                                \
  "  tuple of Tensors: the cotangents of tau, omega, asymm, scaling\n"           \
  "  (rows, nlay), albedo and flux_factor (rows,). The tables (chapman, pxsq,\n" \
  "  px0x) and the scalars get none.\n"

// The tuple follows the argument order, not the shapes: exact_scatter, though per layer, comes
// last, after the two per-row values. The table counts are checked again because the backward call
// is handed the tables anew.
#define TARNEL_BACKWARD_DOC_solar_fo                                               \
  "  grad_out: Tensor, cotangent of the result, of the result's shape: (rows,),\n" \
  "      (rows, 3), (rows, nlay + 1) or (rows, 3 (nlay + 1)).\n",                  \
  "  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),\n"      \
  "  albedo, flux_factor (rows,) and exact_scatter (rows, nlay). The geometry\n"   \
  "  tables and the scalars get none. The table counts are\n"                      \
  "  checked as in the forward call.\n"

// Six tensors in argument order, with the per-layer exact_scatter again after the per-row values.
// grad_out must have the shape that return_profile selects.
#define TARNEL_BACKWARD_DOC_solar_fo_plane_parallel                              \
  "  grad_out: Tensor, cotangent of the result: (rows,), or (rows, nlay + 1)\n"  \
  "      with return_profile.\n",                                                \
  "  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),\n"    \
  "  surface_reflectance, flux_factor (rows,) and exact_scatter (rows, nlay).\n" \
  "  mu0 and user_stream get none.\n"

// Five tensors, as there is no exact_scatter. The downward block of the result is constantly 0, so
// block 1 of grad_out has no effect on any of them.
#define TARNEL_BACKWARD_DOC_solar_fo_flux_correction                          \
  "  grad_out: Tensor (rows, 4, nlay + 1), cotangent of the result.\n",       \
  "  tuple of Tensors: the cotangents of tau, omega, scaling (rows, nlay),\n" \
  "  surface_reflectance and flux_factor (rows,). stream_value and mu0 get\n" \
  "  none.\n"

// The width depends on the switches as in the forward call: with nlay = 3 it is 17 for
// return_fluxes alone and 20 with return_profile as well. The text on the results is shared with
// solar_2s_flux, since both differentiate the same eleven rows.
#define TARNEL_BACKWARD_DOC_solar_2s_packed                                         \
  "  grad_out: Tensor (rows, width of the packed row), cotangent of the result.\n", \
  TARNEL_DOC_SOLAR_2S_COTANGENTS

// Differs from the packed text only in grad_out, whose last dimension holds the upward flux at 0
// and the downward flux at 1.
#define TARNEL_BACKWARD_DOC_solar_2s_flux                               \
  "  grad_out: Tensor (rows, nlay + 1, 2), cotangent of the result.\n", \
  TARNEL_DOC_SOLAR_2S_COTANGENTS
