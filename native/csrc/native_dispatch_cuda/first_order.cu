// CUDA backends of the first-order models, with the staged path of the
// spherical solar model for slant lines of sight.
#include <ATen/Dispatch.h>

#include "loops/backend.cuh"
#include "native_dispatch/backends.h"
#include "native_dispatch/checks.h"
#include "native_dispatch/rows/first_order.h"
#include "native_dispatch/rows/solar_fo_backward.h"
#include "native_dispatch/rows/solar_fo_flux_backward.h"
#include "native_dispatch/rows/thermal_fo_backward.h"
#include "native_dispatch/rows/thermal_fo_flux_backward.h"

namespace tarnel_native {

namespace {

constexpr int kStageThreads = 128;

// The staged path spreads the two expensive sums of the spherical row over
// one thread per element: the extinction of every (row, layer) and the beam
// attenuation of every (row, fine point, layer); only the layer recursion
// stays one thread per row. Operands are dense: the entry made every input
// contiguous and the output is fresh.
template <typename T>
struct SolarFoExtinctionStage {
  uint32_t count;  // rows * nlay
  int nlay;
  const T* tau;
  const T* omega;
  const T* scaling;
  const T* inv_layer_thickness;
  T* extinction;

  // A layer outside the models' domain gets a NaN extinction, which every
  // later stage carries into all of its row's outputs.
  TARNEL_HD void operator()(uint32_t i) const {
    const uint32_t n = i % static_cast<uint32_t>(nlay);
    const bool outside = layer_range_fault(tau[i], omega[i], scaling[i]) != DomainFault::none ||
                         finite_outside(inv_layer_thickness[n], T(0), largest_finite<T>()) ||
                         inv_layer_thickness[n] == T(0);
    extinction[i] = outside ? T(NAN)
                        : inv_layer_thickness[n] * (tau[i] * (T(1) - omega[i] * scaling[i]));
  }
};

template <typename T>
struct SolarFoFineAttenuationStage {
  uint32_t count;  // rows * nfine * nlay
  int nlay;
  uint32_t fine_size;  // nfine * nlay
  const T* extinction;
  const T* sunpathsfine;
  const int64_t* nfinedivs;
  const int64_t* ntraversefine;
  T* attenuation;

  TARNEL_HD void operator()(uint32_t i) const {
    const uint32_t r = i / fine_size;
    const uint32_t e = i % fine_size;
    const uint32_t j = e / static_cast<uint32_t>(nlay);
    const uint32_t n = e % static_cast<uint32_t>(nlay);
    if (static_cast<int64_t>(j) >= nfinedivs[n]) {
      return;
    }
    const int64_t traversed = table_count(ntraversefine[e]);
    const T* row_extinction = extinction + static_cast<int64_t>(r) * nlay;
    T depth = T(0);
    for (int64_t k = 0; k < traversed; ++k) {
      depth = depth + row_extinction[k] * sunpathsfine[static_cast<int64_t>(k) * fine_size + e];
    }
    attenuation[i] = transmittance(depth);
  }
};

template <typename T>
struct SolarFoEndpointStage {
  uint32_t count;  // rows
  int nlay;
  int nfine;
  int ntrav_nl;
  bool return_components;
  T mu0;
  T rayconv;
  const T* albedo;
  const T* flux_factor;
  const T* exact_scatter;
  const T* sunpathsnl;
  const T* cota;
  const T* cotfine;
  const T* csqfine;
  const T* wfine;
  const int64_t* nfinedivs;
  const T* extinction;
  const T* attenuation;
  T* out;

  TARNEL_HD void operator()(uint32_t r) const {
    const int64_t fine_size = static_cast<int64_t>(nfine) * nlay;
    const T* row_extinction = extinction + static_cast<int64_t>(r) * nlay;
    const T* row_attenuation = attenuation + static_cast<int64_t>(r) * fine_size;
    const T* row_exact = exact_scatter + static_cast<int64_t>(r) * nlay;
    const T surface_beam = beam_attenuation(ntrav_nl, row_extinction, sunpathsnl, 1);
    T reflected = surface_beam * ((mu0 * T(4)) * albedo[r]);
    T scattered = T(0);
    T c = cota[nlay];
    for (int n = nlay - 1; n >= 0; --n) {
      const T g = row_extinction[n] * rayconv;
      const T c_below = c;
      c = cota[n];
      const T layer_trans = row_exp(-((c - c_below) * g));
      const int64_t points = table_count(nfinedivs[n]);
      T source = T(0);
      for (int64_t j = 0; j < points; ++j) {
        const int64_t e = j * nlay + n;
        const T term = row_exp(-(g * (c - cotfine[e]))) * ((row_exact[n] * row_attenuation[e]) * csqfine[e]);
        source = source + term * wfine[e];
      }
      reflected = reflected * layer_trans;
      scattered = scattered * layer_trans + g * source;
    }
    const T scale = (flux_factor[r] * T(0.25)) / pi<T>();
    const T atmosphere = scattered * scale;
    const T surface = reflected * scale;
    T* row_out = out + static_cast<int64_t>(r) * (return_components ? 3 : 1);
    write_first_order(nlay, return_components, false, 0, atmosphere, surface, atmosphere + surface, row_out);
  }
};

#if !defined(TARNEL_HOST_LAUNCH)
template <typename Stage>
__global__ void __launch_bounds__(kStageThreads) staging_kernel(Stage stage) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < stage.count) {
    stage(i);
  }
}
#endif

// One thread per element; a stage without elements launches nothing (a grid
// of zero blocks is an invalid configuration).
template <typename Stage>
void run_stage(const Stage& stage) {
  if (stage.count == 0) {
    return;
  }
  const uint32_t blocks = (stage.count + kStageThreads - 1) / kStageThreads;
#if !defined(TARNEL_HOST_LAUNCH)
  staging_kernel<<<blocks, kStageThreads, 0, at::cuda::getCurrentCUDAStream()>>>(stage);
  C10_CUDA_CHECK(cudaGetLastError());
#else
  for (uint64_t i = 0; i < static_cast<uint64_t>(blocks) * kStageThreads; ++i) {
    if (i < stage.count) {
      stage(static_cast<uint32_t>(i));
    }
  }
#endif
}

template <typename T>
void solar_fo_staged(at::TensorIterator& iter, const SolarFoParams& p, int nlay) {
  const int64_t rows = iter.numel();
  if (rows == 0) {
    return;
  }
  const int64_t fine_size = static_cast<int64_t>(p.nfine) * nlay;
  TORCH_CHECK(fine_size <= INT32_MAX && rows * fine_size < (int64_t(1) << 32) && rows * nlay < (int64_t(1) << 32),
              "solar_fo CUDA staged path indexes rows x nfine x nlay with 32 bits; ", rows, " rows x ", p.nfine,
              " fine points x ", nlay, " layers is too many, split the batch");
  const at::TensorOptions options = iter.input(0).options();
  const at::Tensor extinction = at::empty({rows, nlay}, options);
  const at::Tensor attenuation = at::empty({rows, fine_size}, options);
  using O = SolarFoOperands;
  auto operand = [&](int k) { return static_cast<const T*>(iter.data_ptr(k)); };
  const SolarFoGeometry<T> geo = SolarFoGeometry<T>::from(p);
  T* ext = extinction.data_ptr<T>();
  T* att = attenuation.data_ptr<T>();
  run_stage(SolarFoExtinctionStage<T>{static_cast<uint32_t>(rows * nlay), nlay, operand(O::tau), operand(O::omega),
                                      operand(O::scaling), geo.inv_layer_thickness, ext});
  run_stage(SolarFoFineAttenuationStage<T>{static_cast<uint32_t>(rows * fine_size), nlay,
                                           static_cast<uint32_t>(fine_size), ext, geo.sunpathsfine, geo.nfinedivs,
                                           geo.ntraversefine, att});
  run_stage(SolarFoEndpointStage<T>{static_cast<uint32_t>(rows), nlay, p.nfine, p.ntrav_nl, p.return_components,
                                    static_cast<T>(p.mu0), static_cast<T>(p.rayconv), operand(O::albedo),
                                    operand(O::flux_factor), operand(O::exact_scatter), geo.sunpathsnl, geo.cota,
                                    geo.cotfine, geo.csqfine, geo.wfine,
                                    geo.nfinedivs, ext, att, static_cast<T*>(iter.data_ptr(0))});
}

}  // namespace

// Slant views without the profile are staged over layers; the others run
// one row per thread.
void solar_fo_cuda(at::TensorIterator& iter, const SolarFoParams& params) {
  if (!params.do_nadir && !params.return_profile) {
    const RowDeviceGuard guard(iter.device(0));
    AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), SolarFoRows::kCudaName,
                               [&] { solar_fo_staged<scalar_t>(iter, params, row_length(iter)); });
    return;
  }
  TARNEL_CUDA_CHUNK_BACKEND(SolarFoRows, iter, params);
}

// Rows without scratch: the plain elementwise launch.
// The backward runs one thread per row, without the forward's staged path.
TARNEL_CUDA_ROWS_BACKEND(solar_fo_backward, SolarFoBackwardRows)

void solar_fo_flux_correction_cuda(at::TensorIterator& iter, const SolarFoFluxParams& params) {
  using Model = SolarFoFluxCorrectionRows;
  const RowDeviceGuard guard(iter.device(0));
  AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), Model::kCudaName, [&] {
    using T = scalar_t;
    const int nlay = Model::layers(row_length(iter), params);
    const SolarFoFluxParams p = params;
    gpu_kernel<Model::Operands::arity>(iter, [=] TARNEL_ROW_LAMBDA(char* const* data, const uint32_t* offsets) {
      checked_row<Model, T>(OffsetRow{data, offsets}, nlay, p, nullptr);
    });
  });
}

TARNEL_CUDA_ROWS_BACKEND(solar_fo_flux_correction_backward, SolarFoFluxCorrectionBackwardRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_fo, ThermalFoRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_fo_backward, ThermalFoBackwardRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_fo_flux_correction, ThermalFoFluxCorrectionRows)
TARNEL_CUDA_ROWS_BACKEND(thermal_fo_flux_correction_backward, ThermalFoFluxCorrectionBackwardRows)

}  // namespace tarnel_native
