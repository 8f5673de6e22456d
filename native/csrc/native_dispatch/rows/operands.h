// The operands of every row iterator, each list written once as an X-list of
// (name, shape). Operand 0 is the output; the inputs follow in list order.
// Runners bind tensors to these names (row_iterator.h), rows read them by
// name (row.in<T>(Operands::tau)), and the CUDA arity is Operands::arity, so
// the order lives in this file alone.
#pragma once

namespace tarnel_native {

// layers: (rows, nlay); levels: (rows, nlay + 1); value: (rows,), read as a
// row of one; values: (rows, k) read in place; cube: (rows, nlay * nprop).
enum class OperandShape { output, layers, levels, value, values, cube };

#define TARNEL_OPERAND_INDEX(name, shape) name,
#define TARNEL_OPERAND_NAME(name, shape) #name,
#define TARNEL_OPERAND_SHAPE(name, shape) OperandShape::shape,
#define TARNEL_ROW_OPERANDS(Struct, LIST)                                                                    \
  struct Struct {                                                                                            \
    enum Index : int { output, LIST(TARNEL_OPERAND_INDEX) arity };                                           \
    static constexpr const char* kNames[arity] = {"output", LIST(TARNEL_OPERAND_NAME)};                      \
    static constexpr OperandShape kShapes[arity] = {OperandShape::output, LIST(TARNEL_OPERAND_SHAPE)};       \
  };

// Thermal two-stream rows (thermal_2s, thermal_2s_packed, thermal_2s_flux).
#define TARNEL_THERMAL_2S_OPERANDS(X)                                                                        \
  X(tau, layers) X(omega, layers) X(asymm, layers) X(scaling, layers) X(planck, levels) X(surfbb, value)    \
  X(emissivity, value) X(albedo, value) X(brdf_f, value) X(ubrdf_f, value)
TARNEL_ROW_OPERANDS(Thermal2sOperands, TARNEL_THERMAL_2S_OPERANDS)

// Their gradient: the same inputs, then the cotangent of the forward row,
// read in place.
#define TARNEL_THERMAL_2S_BACKWARD_OPERANDS(X) TARNEL_THERMAL_2S_OPERANDS(X) X(grad_out, values)
TARNEL_ROW_OPERANDS(Thermal2sBackwardOperands, TARNEL_THERMAL_2S_BACKWARD_OPERANDS)

// Thermal two-stream fluxes of property-cube rows.
#define TARNEL_THERMAL_2S_PROP_OPERANDS(X)                                                                   \
  X(prop, cube) X(planck, levels) X(surfbb, value) X(emissivity, value) X(albedo, value) X(brdf_f, value)   \
  X(ubrdf_f, value)
TARNEL_ROW_OPERANDS(Thermal2sPropOperands, TARNEL_THERMAL_2S_PROP_OPERANDS)

// The solar surface after the layers: the BRDF terms and the surface-leaving
// beam term carry one value per Fourier term.
#define TARNEL_SOLAR_SURFACE_OPERANDS(X)                                                                     \
  X(albedo, value) X(flux_factor, value) X(brdf_f0, values) X(brdf_f, values) X(ubrdf_f, values)            \
  X(slterm_isotropic, value) X(slterm_f0, values)

// Solar two-stream rows (solar_2s, solar_2s_packed, solar_2s_flux).
#define TARNEL_SOLAR_2S_OPERANDS(X)                                                                          \
  X(tau, layers) X(omega, layers) X(asymm, layers) X(scaling, layers) TARNEL_SOLAR_SURFACE_OPERANDS(X)
TARNEL_ROW_OPERANDS(Solar2sOperands, TARNEL_SOLAR_2S_OPERANDS)

// Their gradient: the same inputs, then the cotangent of the output row
// (the forward row's width), read in place.
#define TARNEL_SOLAR_2S_BACKWARD_OPERANDS(X) TARNEL_SOLAR_2S_OPERANDS(X) X(grad_out, values)
TARNEL_ROW_OPERANDS(Solar2sBackwardOperands, TARNEL_SOLAR_2S_BACKWARD_OPERANDS)

// Solar two-stream fluxes of property-cube rows.
#define TARNEL_SOLAR_2S_PROP_OPERANDS(X) X(prop, cube) TARNEL_SOLAR_SURFACE_OPERANDS(X)
TARNEL_ROW_OPERANDS(Solar2sPropOperands, TARNEL_SOLAR_2S_PROP_OPERANDS)

// Solar first-order rows, plane-parallel and along the line of sight.
#define TARNEL_SOLAR_FO_PP_OPERANDS(X)                                                                       \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(surface_reflectance, value) X(flux_factor, value)    \
  X(exact_scatter, layers)
TARNEL_ROW_OPERANDS(SolarFoPpOperands, TARNEL_SOLAR_FO_PP_OPERANDS)

// Its gradient: the same inputs, then the output's cotangent, (rows, 1) or
// (rows, nlay + 1) read in place.
#define TARNEL_SOLAR_FO_PP_BACKWARD_OPERANDS(X) TARNEL_SOLAR_FO_PP_OPERANDS(X) X(grad_out, values)
TARNEL_ROW_OPERANDS(SolarFoPpBackwardOperands, TARNEL_SOLAR_FO_PP_BACKWARD_OPERANDS)

#define TARNEL_SOLAR_FO_OPERANDS(X)                                                                          \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(albedo, value) X(flux_factor, value)                 \
  X(exact_scatter, layers)
TARNEL_ROW_OPERANDS(SolarFoOperands, TARNEL_SOLAR_FO_OPERANDS)

// Its gradient: the same inputs, then the output's cotangent, (rows,
// first_order_width) read in place.
#define TARNEL_SOLAR_FO_BACKWARD_OPERANDS(X) TARNEL_SOLAR_FO_OPERANDS(X) X(grad_out, values)
TARNEL_ROW_OPERANDS(SolarFoBackwardOperands, TARNEL_SOLAR_FO_BACKWARD_OPERANDS)

#define TARNEL_SOLAR_FO_FLUX_OPERANDS(X)                                                                     \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(surface_reflectance, value) X(flux_factor, value)
TARNEL_ROW_OPERANDS(SolarFoFluxOperands, TARNEL_SOLAR_FO_FLUX_OPERANDS)

// Its gradient: the same inputs, then the cotangent of the four blocks,
// (rows, 4 (nlay + 1)) read in place.
#define TARNEL_SOLAR_FO_FLUX_BACKWARD_OPERANDS(X) TARNEL_SOLAR_FO_FLUX_OPERANDS(X) X(grad_out, values)
TARNEL_ROW_OPERANDS(SolarFoFluxBackwardOperands, TARNEL_SOLAR_FO_FLUX_BACKWARD_OPERANDS)

// Thermal first-order rows and their flux correction.
#define TARNEL_THERMAL_FO_OPERANDS(X)                                                                        \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(planck, levels) X(surfbb, value) X(emissivity, value)
TARNEL_ROW_OPERANDS(ThermalFoOperands, TARNEL_THERMAL_FO_OPERANDS)

// Their gradients: the same inputs, then the cotangent of the output read in
// place, (rows, first_order_width) or the flux correction's four blocks
// (rows, 4 (nlay + 1)).
#define TARNEL_THERMAL_FO_BACKWARD_OPERANDS(X) TARNEL_THERMAL_FO_OPERANDS(X) X(grad_out, values)
TARNEL_ROW_OPERANDS(ThermalFoBackwardOperands, TARNEL_THERMAL_FO_BACKWARD_OPERANDS)

}  // namespace tarnel_native
