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
// Everything but the names is shared by the CPU loops and the CUDA kernels.
#pragma once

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
    switch (Operands::kShapes[k]) {
      case OperandShape::layers:
        return nlay;
      case OperandShape::levels:
        return nlay + 1;
      case OperandShape::value:
        return 1;
      default:
        return -1;
    }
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

TARNEL_ROWS_END
