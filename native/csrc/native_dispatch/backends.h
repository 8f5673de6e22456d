// The backends of every model: <name>_cpu in the module, <name>_cuda in
// libquendor. Both take the row iterator and the family's record.
#pragma once

#include <ATen/TensorIterator.h>

#include "native_dispatch/params.h"

#define TARNEL_EXPORT __attribute__((visibility("default")))

namespace tarnel_native {

void thermal_2s_cpu(at::TensorIterator& iter, const Thermal2sParams& params);
void thermal_2s_flux_cpu(at::TensorIterator& iter, const Thermal2sParams& params);
void thermal_2s_backward_cpu(at::TensorIterator& iter, const Thermal2sParams& params);
void thermal_2s_flux_backward_cpu(at::TensorIterator& iter, const Thermal2sParams& params);
void thermal_2s_prop_flux_cpu(at::TensorIterator& iter, const Thermal2sPropParams& params);
void solar_2s_cpu(at::TensorIterator& iter, const Solar2sParams& params);
void solar_2s_flux_cpu(at::TensorIterator& iter, const Solar2sParams& params);
void solar_2s_prop_flux_cpu(at::TensorIterator& iter, const Solar2sPropParams& params);
void solar_2s_backward_cpu(at::TensorIterator& iter, const Solar2sParams& params);
void solar_2s_flux_backward_cpu(at::TensorIterator& iter, const Solar2sParams& params);
void solar_fo_plane_parallel_cpu(at::TensorIterator& iter, const SolarFoPpParams& params);
void solar_fo_plane_parallel_backward_cpu(at::TensorIterator& iter, const SolarFoPpParams& params);
void solar_fo_cpu(at::TensorIterator& iter, const SolarFoParams& params);
void solar_fo_backward_cpu(at::TensorIterator& iter, const SolarFoParams& params);
void solar_fo_flux_correction_cpu(at::TensorIterator& iter, const SolarFoFluxParams& params);
void solar_fo_flux_correction_backward_cpu(at::TensorIterator& iter, const SolarFoFluxParams& params);
void thermal_fo_cpu(at::TensorIterator& iter, const ThermalFoParams& params);
void thermal_fo_backward_cpu(at::TensorIterator& iter, const ThermalFoParams& params);
void thermal_fo_flux_correction_cpu(at::TensorIterator& iter, const ThermalFoFluxParams& params);
void thermal_fo_flux_correction_backward_cpu(at::TensorIterator& iter, const ThermalFoFluxParams& params);

TARNEL_EXPORT void thermal_2s_cuda(at::TensorIterator& iter, const Thermal2sParams& params);
TARNEL_EXPORT void thermal_2s_flux_cuda(at::TensorIterator& iter, const Thermal2sParams& params);
TARNEL_EXPORT void thermal_2s_backward_cuda(at::TensorIterator& iter, const Thermal2sParams& params);
TARNEL_EXPORT void thermal_2s_flux_backward_cuda(at::TensorIterator& iter, const Thermal2sParams& params);
TARNEL_EXPORT void thermal_2s_prop_flux_cuda(at::TensorIterator& iter, const Thermal2sPropParams& params);
TARNEL_EXPORT void solar_2s_cuda(at::TensorIterator& iter, const Solar2sParams& params);
TARNEL_EXPORT void solar_2s_flux_cuda(at::TensorIterator& iter, const Solar2sParams& params);
TARNEL_EXPORT void solar_2s_prop_flux_cuda(at::TensorIterator& iter, const Solar2sPropParams& params);
TARNEL_EXPORT void solar_2s_backward_cuda(at::TensorIterator& iter, const Solar2sParams& params);
TARNEL_EXPORT void solar_2s_flux_backward_cuda(at::TensorIterator& iter, const Solar2sParams& params);
TARNEL_EXPORT void solar_fo_plane_parallel_cuda(at::TensorIterator& iter, const SolarFoPpParams& params);
TARNEL_EXPORT void solar_fo_plane_parallel_backward_cuda(at::TensorIterator& iter, const SolarFoPpParams& params);
TARNEL_EXPORT void solar_fo_cuda(at::TensorIterator& iter, const SolarFoParams& params);
TARNEL_EXPORT void solar_fo_backward_cuda(at::TensorIterator& iter, const SolarFoParams& params);
TARNEL_EXPORT void solar_fo_flux_correction_cuda(at::TensorIterator& iter, const SolarFoFluxParams& params);
TARNEL_EXPORT void solar_fo_flux_correction_backward_cuda(at::TensorIterator& iter, const SolarFoFluxParams& params);
TARNEL_EXPORT void thermal_fo_cuda(at::TensorIterator& iter, const ThermalFoParams& params);
TARNEL_EXPORT void thermal_fo_backward_cuda(at::TensorIterator& iter, const ThermalFoParams& params);
TARNEL_EXPORT void thermal_fo_flux_correction_cuda(at::TensorIterator& iter, const ThermalFoFluxParams& params);
TARNEL_EXPORT void thermal_fo_flux_correction_backward_cuda(at::TensorIterator& iter,
                                                           const ThermalFoFluxParams& params);

}  // namespace tarnel_native
