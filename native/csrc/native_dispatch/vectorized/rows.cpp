// The vector rows of every model, built once per CPU capability (CMake sets
// CPU_CAPABILITY and the instruction-set flags) and registered at load.
#include "native_dispatch/vectorized/frame.h"

#include "native_dispatch/rows/solar_2s.h"
#include "native_dispatch/rows/solar_fo_pp.h"

TARNEL_ROWS_BEGIN
namespace {

#if defined(CPU_CAPABILITY_AVX512)
constexpr CpuCapability kLevel = CpuCapability::avx512;
#elif defined(CPU_CAPABILITY_AVX2)
constexpr CpuCapability kLevel = CpuCapability::avx2;
#else
#error "the vector rows are built for AVX2 or AVX-512"
#endif

const bool kRegistered = register_vector_model<SolarFoPpRows>(kLevel);
const bool kSolar2sRegistered = register_vector_model<Solar2sRows>(kLevel) &&
                                register_vector_model<Solar2sFluxRows>(kLevel) &&
                                register_vector_model<Solar2sPropFluxRows>(kLevel);

}  // namespace
TARNEL_ROWS_END
