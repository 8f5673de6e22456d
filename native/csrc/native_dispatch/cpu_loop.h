// The frame of every CPU backend: rows in chunks on PyTorch's intra-op
// threads, one zero-filled workspace per chunk reused from row to row.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <vector>

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <ATen/TensorIterator.h>

#include "native_dispatch/checks.h"
#include "native_dispatch/cpu_capability.h"
#include "native_dispatch/double_rows.h"
#include "native_dispatch/rows/common.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/value_checks.h"

namespace tarnel_native {

// Calls row_op(row, workspace) for every row of the iterator. A row of one
// part is a StridedRow over the iterator's operands; a packed row (see
// rows/row_model.h) writes into one scratch row per chunk, whose parts are
// then copied to their outputs while the row is still in cache.
template <typename T, int Count, typename RowOp>
void cpu_row_loop(at::TensorIterator& iter, int64_t workspace_elements, const PartLayout<Count>& layout,
                  const RowOp& row_op) {
  const int64_t workspace_bytes = workspace_elements * static_cast<int64_t>(sizeof(T));
  const int64_t grain = std::max<int64_t>(1, iter.numel() / std::max(1, at::get_num_threads()));
  iter.for_each(
      [&](char** data, const int64_t* strides, int64_t count) {
        std::unique_ptr<char[]> workspace(workspace_bytes > 0 ? new char[workspace_bytes]() : nullptr);
        if constexpr (Count == 1) {
          for (int64_t i = 0; i < count; ++i) {
            row_op(StridedRow{data, strides, i}, workspace.get());
          }
        } else {
          std::unique_ptr<T[]> packed(new T[layout.start[Count]]);
          for (int64_t i = 0; i < count; ++i) {
            const StridedRow inputs{data + Count - 1, strides + Count - 1, i};
            row_op(PackedRow<StridedRow>{reinterpret_cast<char*>(packed.get()), inputs}, workspace.get());
            copy_parts(packed.get(), layout, [&](int j) { return reinterpret_cast<T*>(data[j] + i * strides[j]); });
          }
        }
      },
      grain);
}

// cpu_row_loop for rows that may lie outside the models' domain:
// fault_op(row) tests a row just after it is computed, while its values are
// still in cache (testing first would wait on memory that the computation
// overlaps); a row outside is noted for the entry, which raises instead of
// returning the result. Rows read no index from their values, so computing
// one outside the domain is harmless.
template <typename T, int Count, typename FaultOp, typename RowOp>
void cpu_checked_row_loop(at::TensorIterator& iter, int64_t workspace_elements, const PartLayout<Count>& layout,
                          const FaultOp& fault_op, const RowOp& row_op) {
  // One loop for both settings, so that switching the checks off (for the
  // benchmark) changes nothing else in the code that runs.
  const bool checks = row_checks_enabled();
  std::atomic<bool> faulty{false};
  cpu_row_loop<T>(iter, workspace_elements, layout, [&](const auto& row, char* workspace) {
    row_op(row, workspace);
    if (checks && fault_op(row)) {
      faulty.store(true, std::memory_order_relaxed);
    }
  });
  if (faulty.load()) {
    note_row_fault();
  }
}

// cpu_checked_row_loop for the vector rows (vectorized/frame.h), which take
// whole chunks of rows.
inline void cpu_vector_row_loop(at::TensorIterator& iter, VectorRows rows, int nlay, const void* params,
                                const void* wide_params) {
  const bool checks = row_checks_enabled();
  std::atomic<bool> faulty{false};
  const int64_t grain = std::max<int64_t>(1, iter.numel() / std::max(1, at::get_num_threads()));
  iter.for_each(
      [&](char** data, const int64_t* strides, int64_t count) {
        rows(VectorChunk{data, strides, count, nlay, params, wide_params, checks, &faulty});
      },
      grain);
  if (faulty.load()) {
    note_row_fault();
  }
}

// The CPU backend of a row model (rows/row_model.h): its vector rows at the
// active CPU capability where it has them, its scalar rows otherwise. A
// model's float rows at risk go in double (double_rows.h); their record's
// tables are widened once for the call.
template <typename Model>
void cpu_backend(at::TensorIterator& iter, const typename Model::Params& params) {
  AT_DISPATCH_FLOATING_TYPES(iter.dtype(0), Model::kCpuName, [&] {
    const int nlay = Model::layers(row_length(iter), params);
    constexpr bool kDoubleRows = std::is_same_v<scalar_t, float> && HasDoubleRows<Model>;
    std::vector<at::Tensor> keep;
    const typename Model::Params wide =
        kDoubleRows && iter.numel() > 0 ? widened_tables(params, nlay, iter.tensor(0), keep) : params;
    if (const VectorRows rows = find_vector_rows(Model::kCpuName, std::is_same_v<scalar_t, double>)) {
      cpu_vector_row_loop(iter, rows, nlay, &params, &wide);
      return;
    }
    // A float row in double takes its scratch of doubles in place of the
    // workspace it does not use.
    const OperandLengths<Model::Operands::arity> lengths = operand_lengths<Model>(nlay, params);
    const int64_t workspace = Model::workspace(nlay, params);
    cpu_checked_row_loop<scalar_t>(
        iter, kDoubleRows ? std::max(workspace, 2 * lengths.scratch(workspace)) : workspace,
        part_layout<Model>(nlay, params),
        [&](const auto& row) { return Model::template fault<scalar_t>(row, nlay, params); },
        [&](const auto& row, char* rows_workspace) {
          if constexpr (kDoubleRows) {
            double* doubles = reinterpret_cast<double*>(rows_workspace);
            if (Model::needs_double(row, nlay, params) && row_in_double<Model>(row, nlay, wide, lengths, doubles)) {
              return;
            }
          }
          Model::template apply<scalar_t>(row, nlay, params, rows_workspace);
        });
  });
}

// <name>_cpu of a row model, in one line.
#define TARNEL_CPU_ROWS_BACKEND(name, Model)                                 \
  void name##_cpu(at::TensorIterator& iter, const Model::Params& params) { \
    cpu_backend<Model>(iter, params);                                       \
  }

}  // namespace tarnel_native
