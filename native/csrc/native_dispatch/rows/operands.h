// The operands of every row iterator, each list written once as an X-list of
// (name, shape). Operand 0 is the output; the inputs follow in list order.
// Runners bind tensors to these names (row_iterator.h), rows read them by
// name (row.in<T>(Operands::tau)), and the CUDA arity is Operands::arity, so
// the order lives in this file alone.
//
// A backward row writes the cotangents of its inputs side by side in one
// packed row; its list also names the parts of that row, in the order the
// row writes them, and each part goes to its own output tensor shaped as its
// argument (Operands::Outputs; the iterator takes the parts as its first
// operands, then the inputs). A forward row's one part is its whole output.
#pragma once

#include <cstdint>

#include "native_dispatch/rows/common.h"

namespace tarnel_native {

// layers: (rows, nlay); levels: (rows, nlay + 1); value: (rows,), read as a
// row of one; values: (rows, k) read in place; cube: (rows, nlay * nprop);
// fourier: (rows, 2), the two Fourier terms of a surface table (a part only).
enum class OperandShape { output, layers, levels, value, values, cube, fourier };

// Values per row of an operand or cotangent part of the given shape; -1 for
// the shapes whose length the model gives.
TARNEL_HD constexpr int64_t part_length(OperandShape shape, int64_t nlay) {
  switch (shape) {
    case OperandShape::layers:
      return nlay;
    case OperandShape::levels:
      return nlay + 1;
    case OperandShape::value:
      return 1;
    case OperandShape::fourier:
      return 2;
    default:
      return -1;
  }
}

#define TARNEL_OPERAND_INDEX(name, shape) name,
#define TARNEL_OPERAND_NAME(name, shape) #name,
#define TARNEL_OPERAND_SHAPE(name, shape) OperandShape::shape,
#define TARNEL_OPERAND_LIST(Struct, LIST, OUTPUTS)                                                           \
  struct Struct {                                                                                            \
    enum Index : int { output, LIST(TARNEL_OPERAND_INDEX) arity };                                           \
    static constexpr const char* kNames[arity] = {"output", LIST(TARNEL_OPERAND_NAME)};                      \
    static constexpr OperandShape kShapes[arity] = {OperandShape::output, LIST(TARNEL_OPERAND_SHAPE)};       \
    /* kShapes[k] where device code reads it too. */                                                         \
    TARNEL_HD static constexpr OperandShape shape(int k) {                                                   \
      constexpr OperandShape shapes[arity] = {OperandShape::output, LIST(TARNEL_OPERAND_SHAPE)};             \
      return shapes[k];                                                                                      \
    }                                                                                                        \
    struct Outputs {                                                                                         \
      enum Index : int { OUTPUTS(TARNEL_OPERAND_INDEX) count };                                              \
      static constexpr OperandShape kShapes[count] = {OUTPUTS(TARNEL_OPERAND_SHAPE)};                        \
    };                                                                                                       \
  };
#define TARNEL_WHOLE_OUTPUT(X) X(output, output)
#define TARNEL_ROW_OPERANDS(Struct, LIST) TARNEL_OPERAND_LIST(Struct, LIST, TARNEL_WHOLE_OUTPUT)
// A backward list: its operands, then the parts of its packed row, each
// named after the input whose cotangent it holds.
#define TARNEL_BACKWARD_OPERANDS(Struct, LIST, OUTPUTS) TARNEL_OPERAND_LIST(Struct, LIST, OUTPUTS)

// Thermal two-stream rows (thermal_2s, thermal_2s_packed, thermal_2s_flux).
#define TARNEL_THERMAL_2S_OPERANDS(X)                                                                        \
  X(tau, layers) X(omega, layers) X(asymm, layers) X(scaling, layers) X(planck, levels) X(surfbb, value)    \
  X(emissivity, value) X(albedo, value) X(brdf_f, value) X(ubrdf_f, value)
TARNEL_ROW_OPERANDS(Thermal2sOperands, TARNEL_THERMAL_2S_OPERANDS)

// Their gradient: the same inputs, then the cotangent of the forward row,
// read in place; the cotangents of the inputs, in their order.
#define TARNEL_THERMAL_2S_BACKWARD_OPERANDS(X) TARNEL_THERMAL_2S_OPERANDS(X) X(grad_out, values)
TARNEL_BACKWARD_OPERANDS(Thermal2sBackwardOperands, TARNEL_THERMAL_2S_BACKWARD_OPERANDS,
                         TARNEL_THERMAL_2S_OPERANDS)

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
// (the forward row's width), read in place; the cotangents of every input,
// the surface tables' for their two Fourier terms.
#define TARNEL_SOLAR_2S_BACKWARD_OPERANDS(X) TARNEL_SOLAR_2S_OPERANDS(X) X(grad_out, values)
#define TARNEL_SOLAR_2S_GRADIENTS(X)                                                                         \
  X(tau, layers) X(omega, layers) X(asymm, layers) X(scaling, layers) X(albedo, value) X(flux_factor, value) \
  X(brdf_f0, fourier) X(brdf_f, fourier) X(ubrdf_f, fourier) X(slterm_isotropic, value) X(slterm_f0, fourier)
TARNEL_BACKWARD_OPERANDS(Solar2sBackwardOperands, TARNEL_SOLAR_2S_BACKWARD_OPERANDS, TARNEL_SOLAR_2S_GRADIENTS)

// Solar two-stream fluxes of property-cube rows.
#define TARNEL_SOLAR_2S_PROP_OPERANDS(X) X(prop, cube) TARNEL_SOLAR_SURFACE_OPERANDS(X)
TARNEL_ROW_OPERANDS(Solar2sPropOperands, TARNEL_SOLAR_2S_PROP_OPERANDS)

// Solar first-order rows, plane-parallel and along the line of sight.
#define TARNEL_SOLAR_FO_PP_OPERANDS(X)                                                                       \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(surface_reflectance, value) X(flux_factor, value)    \
  X(exact_scatter, layers)
TARNEL_ROW_OPERANDS(SolarFoPpOperands, TARNEL_SOLAR_FO_PP_OPERANDS)

// Its gradient: the same inputs, then the output's cotangent, (rows, 1) or
// (rows, nlay + 1) read in place; the cotangents of every input.
#define TARNEL_SOLAR_FO_PP_BACKWARD_OPERANDS(X) TARNEL_SOLAR_FO_PP_OPERANDS(X) X(grad_out, values)
#define TARNEL_SOLAR_FO_PP_GRADIENTS(X)                                                                      \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(exact_scatter, layers) X(surface_reflectance, value) \
  X(flux_factor, value)
TARNEL_BACKWARD_OPERANDS(SolarFoPpBackwardOperands, TARNEL_SOLAR_FO_PP_BACKWARD_OPERANDS,
                         TARNEL_SOLAR_FO_PP_GRADIENTS)

#define TARNEL_SOLAR_FO_OPERANDS(X)                                                                          \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(albedo, value) X(flux_factor, value)                 \
  X(exact_scatter, layers)
TARNEL_ROW_OPERANDS(SolarFoOperands, TARNEL_SOLAR_FO_OPERANDS)

// Its gradient: the same inputs, then the output's cotangent, (rows,
// first_order_width) read in place; the cotangents of every input.
#define TARNEL_SOLAR_FO_BACKWARD_OPERANDS(X) TARNEL_SOLAR_FO_OPERANDS(X) X(grad_out, values)
#define TARNEL_SOLAR_FO_GRADIENTS(X)                                                                         \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(exact_scatter, layers) X(albedo, value)              \
  X(flux_factor, value)
TARNEL_BACKWARD_OPERANDS(SolarFoBackwardOperands, TARNEL_SOLAR_FO_BACKWARD_OPERANDS, TARNEL_SOLAR_FO_GRADIENTS)

#define TARNEL_SOLAR_FO_FLUX_OPERANDS(X)                                                                     \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(surface_reflectance, value) X(flux_factor, value)
TARNEL_ROW_OPERANDS(SolarFoFluxOperands, TARNEL_SOLAR_FO_FLUX_OPERANDS)

// Its gradient: the same inputs, then the cotangent of the four blocks,
// (rows, 4 (nlay + 1)) read in place; the cotangents of the inputs, in their
// order.
#define TARNEL_SOLAR_FO_FLUX_BACKWARD_OPERANDS(X) TARNEL_SOLAR_FO_FLUX_OPERANDS(X) X(grad_out, values)
TARNEL_BACKWARD_OPERANDS(SolarFoFluxBackwardOperands, TARNEL_SOLAR_FO_FLUX_BACKWARD_OPERANDS,
                         TARNEL_SOLAR_FO_FLUX_OPERANDS)

// Thermal first-order rows and their flux correction.
#define TARNEL_THERMAL_FO_OPERANDS(X)                                                                        \
  X(tau, layers) X(omega, layers) X(scaling, layers) X(planck, levels) X(surfbb, value) X(emissivity, value)
TARNEL_ROW_OPERANDS(ThermalFoOperands, TARNEL_THERMAL_FO_OPERANDS)

// Their gradients: the same inputs, then the cotangent of the output read in
// place, (rows, first_order_width) or the flux correction's four blocks
// (rows, 4 (nlay + 1)); the cotangents of the inputs, in their order.
#define TARNEL_THERMAL_FO_BACKWARD_OPERANDS(X) TARNEL_THERMAL_FO_OPERANDS(X) X(grad_out, values)
TARNEL_BACKWARD_OPERANDS(ThermalFoBackwardOperands, TARNEL_THERMAL_FO_BACKWARD_OPERANDS, TARNEL_THERMAL_FO_OPERANDS)

}  // namespace tarnel_native
