// Float rows computed in double. A row model that can lose accuracy in float
// (the two-stream rows near conservative scattering, rows/two_stream_optics.h)
// names the float rows at risk with needs_double(row, nlay, params); the
// backends compute those rows from their float inputs in double and round the
// result once: the CPU backend the marked rows of a call together
// (run_rows_in_double), the CUDA rows each in its own thread
// (loops/backend.cuh). Which rows go is decided by each row's own values, so
// a row's result does not depend on the batch around it, nor on the device.
// Inline, since the CPU and CUDA backends live in different libraries.
#pragma once

#include <concepts>
#include <cstdint>
#include <vector>

#include <ATen/TensorIterator.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>

#include "native_dispatch/params.h"
#include "native_dispatch/row_iterator.h"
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

// Runs `backend` in double over the rows `index` of a float iterator (all of
// them where index is undefined): every input as a double copy of those rows,
// fresh double outputs of the same widths, then each output rounded into its
// rows of the iterator's output. `wide` is the record with its tables widened.
template <typename Params>
void run_rows_in_double(at::TensorIterator& iter, const Params& wide, const at::Tensor& index,
                        void (*backend)(at::TensorIterator&, const Params&)) {
  const auto pick = [&](const at::Tensor& t) {
    return (index.defined() ? t.index_select(0, index) : t).to(at::kDouble).contiguous();
  };
  std::vector<at::Tensor> outputs;
  for (int j = 0; j < iter.noutputs(); ++j) {
    const at::Tensor& out = iter.tensor(j);
    outputs.push_back(at::empty({index.defined() ? index.numel() : out.size(0), out.size(1)},
                                out.options().dtype(at::kDouble)));
  }
  std::vector<RowInput> inputs;
  for (int k = iter.noutputs(); k < iter.ntensors(); ++k) {
    inputs.push_back(RowInput{nullptr, pick(iter.tensor(k))});
  }
  at::TensorIterator rows = make_row_iterator(outputs, inputs);
  backend(rows, wide);
  for (int j = 0; j < iter.noutputs(); ++j) {
    at::Tensor out = iter.tensor(j);
    if (index.defined()) {
      out.index_copy_(0, index, outputs[j].to(out.scalar_type()));
    } else {
      out.copy_(outputs[j]);
    }
  }
}

}  // namespace tarnel_native
