// The vector rows of every model, built once per CPU capability (CMake sets
// CPU_CAPABILITY and the instruction-set flags), as a constant table that the
// dispatch reads where the CPU runs the capability.
#include "native_dispatch/vectorized/frame.h"

#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solar_2s_backward.h"
#include "native_dispatch/rows/solar_fo_backward.h"
#include "native_dispatch/rows/solar_fo_flux_backward.h"
#include "native_dispatch/rows/solar_fo_pp.h"
#include "native_dispatch/rows/solar_fo_pp_backward.h"
#include "native_dispatch/rows/thermal_2s.h"
#include "native_dispatch/rows/thermal_2s_backward.h"
#include "native_dispatch/rows/thermal_fo_backward.h"
#include "native_dispatch/rows/thermal_fo_flux_backward.h"

// Collects the row types from the included headers into one array and hands it out through a
// single function whose name carries the capability. Each build instantiates the same row
// templates with its own instruction set. The array has internal linkage, so the builds' tables do
// not collide at link time.
TARNEL_ROWS_BEGIN
namespace {

// Being constexpr, the table needs no initialisation code at load time, where a CPU lacking these
// instructions could not run it.
constexpr VectorRowsEntry kVectorRows[] = {
    vector_rows_entry<SolarFoPpRows>(),
    vector_rows_entry<SolarFoPpBackwardRows>(),
    vector_rows_entry<ThermalFoRows>(),
    vector_rows_entry<SolarFoRows>(),
    vector_rows_entry<ThermalFoBackwardRows>(),
    vector_rows_entry<SolarFoBackwardRows>(),
    vector_rows_entry<ThermalFoFluxCorrectionRows>(),
    vector_rows_entry<SolarFoFluxCorrectionRows>(),
    vector_rows_entry<ThermalFoFluxCorrectionBackwardRows>(),
    vector_rows_entry<SolarFoFluxCorrectionBackwardRows>(),
    vector_rows_entry<Thermal2sRows>(),
    vector_rows_entry<Thermal2sFluxRows>(),
    vector_rows_entry<Thermal2sPropFluxRows>(),
    vector_rows_entry<Thermal2sBackwardRows>(),
    vector_rows_entry<Thermal2sFluxBackwardRows>(),
    vector_rows_entry<Solar2sRows>(),
    vector_rows_entry<Solar2sFluxRows>(),
    vector_rows_entry<Solar2sPropFluxRows>(),
    vector_rows_entry<Solar2sBackwardRows>(),
    vector_rows_entry<Solar2sFluxBackwardRows>(),
};

}  // namespace
// The accessor's name is pasted in two steps so that CPU_CAPABILITY expands first: AVX2 gives
// vector_rows_AVX2, whereas a direct ## would paste the macro's own name.
TARNEL_ROWS_END

#define TARNEL_PASTE(a, b) a##b
#define TARNEL_TABLE_OF(capability) TARNEL_PASTE(vector_rows_, capability)

tarnel_native::VectorRowsTable tarnel_native::TARNEL_TABLE_OF(CPU_CAPABILITY)() {
  // The count follows the array, here 20, so a new entry needs no change here.
  return {kVectorRows, static_cast<int>(sizeof(kVectorRows) / sizeof(kVectorRows[0]))};
}
