// A row model is what the backend frames (cpu_backend in cpu_loop.h,
// TARNEL_CUDA_CHUNK_BACKEND in loops/backend.cuh) need to run one model's rows:
//   Params, Operands        its record and its operand list (rows/operands.h)
//   kCpuName, kCudaName     dispatch names of its two backends
//   layers(length, p)       layers of a row whose first input has `length` values
//   operand_length(k, nlay, p)  values per row of input k (the vector rows
//                           gather them)
//   workspace(nlay, p)      scratch elements of T per row
//   width(nlay, p)          output values per row (CUDA fills them with NaN
//                           for a row outside the domain)
//   fault<T>(row, nlay, p)  the row against the models' domain
//   apply<T>(row, ...)      the row itself
//   screen<L>(block, nlay, p)  optional, vector rows only: the lanes of a
//                           block that may leave the domain (the frame runs
//                           fault on those rows alone)
//   needs_double(row, nlay, p), double_row_valid(row, nlay, p)  optional:
//                           the float rows computed in double (double_rows.h)
// Everything but the names is shared by the CPU loops and the CUDA kernels.
// A row writes its output row in place; a backward row's output is packed
// (Operands::Outputs), and the frames give it a scratch row instead and copy
// each part into its own output (PackedRow, part_layout).
#pragma once

#include <c10/util/Exception.h>

#include "native_dispatch/params.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/domain.h"
#include "native_dispatch/rows/operands.h"

TARNEL_ROWS_BEGIN

template <typename P, typename O>
struct RowModel {
  using Params = P;
  using Operands = O;

  // A row's first input holds its layers (a property cube row overrides this).
  TARNEL_HD static int layers(int row_length, const Params&) { return row_length; }

  // Per-layer, per-level and per-row inputs; a model with inputs of other
  // shapes says how long they are.
  TARNEL_HD static int64_t operand_length(int k, int nlay, const Params&) {
    return part_length(Operands::shape(k), nlay);
  }
};

// The model of a backward row: its last operand, grad_out, holds
// Derived::cotangent_length(nlay, p) values per row, read in place, and its
// values need no test (the forward call has checked them).
template <typename Derived, typename P, typename O>
struct BackwardRowModel : RowModel<P, O> {
  TARNEL_HD static int64_t operand_length(int k, int nlay, const P& p) {
    return k == O::grad_out ? Derived::cotangent_length(nlay, p) : RowModel<P, O>::operand_length(k, nlay, p);
  }
  template <typename T, typename Row>
  TARNEL_HD static RowFault fault(const Row&, int, const P&) {
    return RowFault{};
  }
};

// Where the parts of a packed row lie: part j is the values [start[j],
// start[j + 1]) of the row. A row of one part writes its output in place and
// needs none.
template <int Count>
struct PartLayout {
  int64_t start[Count + 1];
  TARNEL_HD int64_t length(int j) const { return start[j + 1] - start[j]; }
};
template <>
struct PartLayout<1> {};

template <typename Model>
constexpr int kOutputCount = Model::Operands::Outputs::count;

// The layout of a model's packed row, from the shapes of its parts.
template <typename Model>
PartLayout<kOutputCount<Model>> part_layout(int nlay, const typename Model::Params& p) {
  using Outputs = typename Model::Operands::Outputs;
  PartLayout<Outputs::count> layout;
  if constexpr (Outputs::count > 1) {
    layout.start[0] = 0;
    for (int j = 0; j < Outputs::count; ++j) {
      layout.start[j + 1] = layout.start[j] + part_length(Outputs::kShapes[j], nlay);
    }
    TORCH_INTERNAL_ASSERT(layout.start[Outputs::count] == Model::width(nlay, p), Model::kCpuName,
                          ": the parts do not fill the packed row");
  }
  return layout;
}

// Copies each part of a packed row to its output, part j to part_out(j).
template <typename T, int Count, typename PartOut>
TARNEL_HD void copy_parts(const T* row, const PartLayout<Count>& layout, const PartOut& part_out) {
  for (int j = 0; j < Count; ++j) {
    T* part = part_out(j);
    for (int64_t e = 0; e < layout.length(j); ++e) {
      part[e] = row[layout.start[j] + e];
    }
  }
}

// The row a packed model sees: its output the scratch row `packed`, its
// inputs those of `Inputs`, a row over the iterator's operands from the one
// before the first input on (the parts come first), so that input k keeps
// its index in the operand list.
template <typename Inputs>
struct PackedRow {
  char* packed;
  Inputs inputs;

  template <typename T>
  TARNEL_HD T* out() const { return reinterpret_cast<T*>(packed); }
  template <typename T>
  TARNEL_HD const T* in(int k) const { return inputs.template in<T>(k); }
};

TARNEL_ROWS_END
