// Float rows computed in double. A row model that can lose accuracy in float
// (the two-stream rows near conservative scattering, rows/two_stream_optics.h)
// names the float rows at risk with needs_double(row, nlay, params); the
// backends compute those rows from their float inputs in double and round the
// result once: the scalar rows (CPU and CUDA) each row on its own
// (row_in_double), the vector rows in blocks of double lanes
// (vectorized/frame.h). Which rows go is decided by each row's own values, so
// a row's result does not depend on the batch around it, nor on the device.
// Inline, since the CPU and CUDA backends live in different libraries.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/ops/from_blob.h>

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"

namespace tarnel_native {

template <typename Model>
concept HasDoubleRows = requires(const StridedRow& row, int nlay, const typename Model::Params& p) {
  { Model::needs_double(row, nlay, p) } -> std::same_as<bool>;
};

// A row over scratch arrays of double, one per operand (0 the output).
template <int Arity>
struct DoubleScratchRow {
  double* data[Arity];

  template <typename T>
  TARNEL_HD T* out() const { return reinterpret_cast<T*>(data[0]); }
  template <typename T>
  TARNEL_HD const T* in(int k) const { return reinterpret_cast<const T*>(data[k]); }
};

// Values per row of each operand (0 the output), taken on the host.
template <int Arity>
struct OperandLengths {
  int64_t length[Arity];

  // Doubles of a widened row: every operand, then the row's workspace.
  int64_t scratch(int64_t workspace) const {
    for (int k = 0; k < Arity; ++k) {
      workspace += length[k];
    }
    return workspace;
  }
};

template <typename Model>
OperandLengths<Model::Operands::arity> operand_lengths(int nlay, const typename Model::Params& p) {
  OperandLengths<Model::Operands::arity> lengths;
  lengths.length[0] = Model::width(nlay, p);
  for (int k = 1; k < Model::Operands::arity; ++k) {
    lengths.length[k] = Model::operand_length(k, nlay, p);
  }
  return lengths;
}

// A float row's inputs widened into `scratch`, its output after them.
template <typename Model, typename Row>
TARNEL_HD DoubleScratchRow<Model::Operands::arity> widen_row(const Row& row,
                                                            const OperandLengths<Model::Operands::arity>& lengths,
                                                            double* scratch) {
  DoubleScratchRow<Model::Operands::arity> wide;
  for (int k = 1; k < Model::Operands::arity; ++k) {
    const float* source = row.template in<float>(k);
    for (int64_t e = 0; e < lengths.length[k]; ++e) {
      scratch[e] = static_cast<double>(source[e]);
    }
    wide.data[k] = scratch;
    scratch += lengths.length[k];
  }
  wide.data[0] = scratch;
  return wide;
}

// A record's call-wide tables as double copies kept alive in `keep`; a record
// without tables is used as it is.
template <typename Params>
Params widened_tables(const Params& p, int, const at::Tensor&, std::vector<at::Tensor>&) {
  return p;
}

namespace detail {
// The `count` values at `data` (the call's float type, on the reference's
// device) as a double tensor held in `keep`.
inline const void* widened_table(const void* data, int64_t count, const at::Tensor& reference,
                                 std::vector<at::Tensor>& keep) {
  const at::Tensor table = at::from_blob(const_cast<void*>(data), {count}, reference.options());
  keep.push_back(table.to(at::kDouble));
  return keep.back().const_data_ptr();
}

// The solar records' tables: chapman (nlay x nlay), pxsq and px0x (two Fourier values each).
template <typename Params>
Params widened_solar_tables(Params p, int nlay, const at::Tensor& reference, std::vector<at::Tensor>& keep) {
  p.chapman = widened_table(p.chapman, static_cast<int64_t>(nlay) * nlay, reference, keep);
  p.pxsq = widened_table(p.pxsq, 2, reference, keep);
  p.px0x = widened_table(p.px0x, 2, reference, keep);
  return p;
}
}  // namespace detail

inline Solar2sParams widened_tables(const Solar2sParams& p, int nlay, const at::Tensor& reference,
                                    std::vector<at::Tensor>& keep) {
  return detail::widened_solar_tables(p, nlay, reference, keep);
}

inline Solar2sPropParams widened_tables(const Solar2sPropParams& p, int nlay, const at::Tensor& reference,
                                        std::vector<at::Tensor>& keep) {
  return detail::widened_solar_tables(p, nlay, reference, keep);
}

// A float row in double: its inputs widened into `scratch`, the row applied
// with the record's double tables (`wide`) over the scratch after them
// (lengths.scratch(workspace) doubles in all), its output rounded once.
// False, with nothing written, for a row outside the domain in double.
template <typename Model, typename Row>
TARNEL_HD bool row_in_double(const Row& row, int nlay, const typename Model::Params& wide,
                             const OperandLengths<Model::Operands::arity>& lengths, double* scratch) {
  const DoubleScratchRow<Model::Operands::arity> local = widen_row<Model>(row, lengths, scratch);
  if (!Model::double_row_valid(local, nlay, wide)) {
    return false;
  }
  const int64_t width = lengths.length[0];
  Model::template apply<double>(local, nlay, wide, reinterpret_cast<char*>(local.data[0] + width));
  float* out = row.template out<float>();
  for (int64_t e = 0; e < width; ++e) {
    out[e] = static_cast<float>(local.data[0][e]);
  }
  return true;
}

}  // namespace tarnel_native
