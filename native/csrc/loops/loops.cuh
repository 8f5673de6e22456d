// Launchers that turn a row iterator into CUDA kernel launches: one thread per
// row, each with its own slice of a per-call workspace. Built with
// TARNEL_HOST_LAUNCH (tests only), the same chunk plan, functors and row
// operations run on the host over CPU tensors.
#pragma once

#include <cstdint>

#include <ATen/TensorIterator.h>
#include <ATen/core/Array.h>
#include <ATen/cuda/detail/OffsetCalculator.cuh>
#include <ATen/ops/empty.h>
#include <c10/util/Exception.h>

#if !defined(TARNEL_HOST_LAUNCH)
#include <ATen/cuda/CUDAContext.h>
#include <c10/cuda/CUDAException.h>
#include <c10/cuda/CUDAGuard.h>
#endif

#include "native_dispatch/rows/common.h"

// Row operations run on the device only; the host execution mode of the tests
// needs them on the host as well.
#if defined(TARNEL_HOST_LAUNCH)
#define TARNEL_ROW_LAMBDA __host__ __device__
#else
#define TARNEL_ROW_LAMBDA __device__
#endif

namespace tarnel_native {

constexpr int kMaxChunks = 8;
constexpr int kChunkThreads = 64;

// Rows split into at most MaxChunks consecutive chunks; the first `rows mod
// chunks` chunks take one row more. The workspace holds the largest chunk.
template <int MaxChunks>
struct ChunkPlan {
  int count = 0;
  int64_t first[MaxChunks] = {};
  int64_t rows[MaxChunks] = {};
  int64_t largest = 0;
};

template <int MaxChunks>
ChunkPlan<MaxChunks> plan_chunks(int64_t rows) {
  ChunkPlan<MaxChunks> plan;
  if (rows <= 0) {
    return plan;
  }
  plan.count = static_cast<int>(rows < MaxChunks ? rows : MaxChunks);
  const int64_t base = rows / plan.count;
  const int64_t extra = rows % plan.count;
  int64_t start = 0;
  for (int k = 0; k < plan.count; ++k) {
    plan.first[k] = start;
    plan.rows[k] = base + (k < extra ? 1 : 0);
    start += plan.rows[k];
  }
  plan.largest = base + (extra > 0 ? 1 : 0);
  return plan;
}

// What one chunk launch carries by value: computes the operand offsets of a
// row and hands the row operation its workspace slice.
template <int Arity, typename RowOp>
struct ChunkFunctor {
  OffsetCalculator<Arity, uint32_t> offset_calc;
  int64_t first_row;
  RowOp row_op;
  at::detail::Array<char*, Arity> data;
  int workspace_bytes;

#pragma nv_exec_check_disable
  TARNEL_HD void operator()(uint32_t i, char* workspace) const {
    const uint32_t row = static_cast<uint32_t>(first_row) + i;
    const auto offsets = offset_calc.get(row);
    // 64-bit slice offset: a large chunk times a wide workspace passes 2^31.
    row_op(data.data, offsets.data(), workspace + static_cast<int64_t>(i) * workspace_bytes);
  }
};

#if !defined(TARNEL_HOST_LAUNCH)
template <typename Functor>
__global__ void element_kernel(int64_t n, Functor functor, char* workspace) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) {
    return;
  }
  functor(i, workspace);
}
using RowDeviceGuard = c10::cuda::CUDAGuard;
#else
// Host execution of a launch: every thread of the grid in order.
struct RowDeviceGuard {
  explicit RowDeviceGuard(c10::Device) {}
};
#endif

inline void check_32bit_launch(const at::TensorIteratorBase& iter) {
  // Row indices and operand offsets are 32-bit on the device.
  TORCH_CHECK(iter.can_use_32bit_indexing(),
              "tarnel CUDA kernels address rows and operands with 32-bit offsets; this batch of ",
              iter.numel(), " rows is too large, split it into smaller batches");
}

// Base pointers of the iterator's operands, output first.
template <int Arity>
at::detail::Array<char*, Arity> operand_pointers(const at::TensorIteratorBase& iter) {
  TORCH_CHECK(iter.ninputs() + iter.noutputs() == Arity);
  at::detail::Array<char*, Arity> data;
  for (int k = 0; k < Arity; ++k) {
    data[k] = static_cast<char*>(iter.data_ptr(k));
  }
  return data;
}

template <int MaxChunks, int Arity, typename RowOp>
void gpu_chunk_kernel(at::TensorIterator& iter, int workspace_bytes, const RowOp& row_op) {
  const at::detail::Array<char*, Arity> data = operand_pointers<Arity>(iter);
  const int64_t rows = iter.numel();
  if (rows == 0) {
    return;
  }
  check_32bit_launch(iter);
  const auto offset_calc = make_offset_calculator<Arity>(iter);
  const ChunkPlan<MaxChunks> plan = plan_chunks<MaxChunks>(rows);
  const at::Tensor workspace =
      at::empty({plan.largest * workspace_bytes}, iter.input(0).options().dtype(at::kByte));
  char* const workspace_ptr = static_cast<char*>(workspace.data_ptr());
#if !defined(TARNEL_HOST_LAUNCH)
  const cudaStream_t stream = at::cuda::getCurrentCUDAStream();
#endif
  for (int k = 0; k < plan.count; ++k) {
    const ChunkFunctor<Arity, RowOp> functor{offset_calc, plan.first[k], row_op, data, workspace_bytes};
    const int64_t n = plan.rows[k];
    const int64_t blocks = (n + kChunkThreads - 1) / kChunkThreads;
#if !defined(TARNEL_HOST_LAUNCH)
    element_kernel<<<static_cast<unsigned>(blocks), kChunkThreads, 0, stream>>>(n, functor, workspace_ptr);
    C10_CUDA_CHECK(cudaGetLastError());
#else
    for (int64_t i = 0; i < blocks * kChunkThreads; ++i) {
      if (i < n) {
        functor(static_cast<uint32_t>(i), workspace_ptr);
      }
    }
#endif
  }
}

constexpr int kElementThreads = 128;

// What each elementwise launch carries: operand offsets and the row operation.
template <int Arity, typename RowOp>
struct ElementFunctor {
  OffsetCalculator<Arity, uint32_t> offset_calc;
  RowOp row_op;
  at::detail::Array<char*, Arity> data;

#pragma nv_exec_check_disable
  TARNEL_HD void operator()(uint32_t row) const {
    const auto offsets = offset_calc.get(row);
    row_op(data.data, offsets.data());
  }
};

#if !defined(TARNEL_HOST_LAUNCH)
template <typename Functor>
__global__ void __launch_bounds__(kElementThreads, 4) elementwise_kernel(int n, Functor functor) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < static_cast<uint32_t>(n)) {
    functor(i);
  }
}
#endif

// One row per thread for row operations without scratch.
template <int Arity, typename RowOp>
void gpu_kernel(at::TensorIterator& iter, const RowOp& row_op) {
  const at::detail::Array<char*, Arity> data = operand_pointers<Arity>(iter);
  const int64_t rows = iter.numel();
  if (rows == 0) {
    return;
  }
  check_32bit_launch(iter);
  const ElementFunctor<Arity, RowOp> functor{make_offset_calculator<Arity>(iter), row_op, data};
  const int64_t blocks = (rows + kElementThreads - 1) / kElementThreads;
#if !defined(TARNEL_HOST_LAUNCH)
  elementwise_kernel<<<static_cast<unsigned>(blocks), kElementThreads, 0, at::cuda::getCurrentCUDAStream()>>>(
      static_cast<int>(rows), functor);
  C10_CUDA_CHECK(cudaGetLastError());
#else
  for (int64_t i = 0; i < blocks * kElementThreads; ++i) {
    if (i < rows) {
      functor(static_cast<uint32_t>(i));
    }
  }
#endif
}

// Scratch bytes per row; the kernels form slice offsets from an int.
template <typename T>
int workspace_bytes_for(int64_t elements) {
  const int64_t bytes = elements * static_cast<int64_t>(sizeof(T));
  TORCH_CHECK(bytes <= INT32_MAX, "tarnel CUDA row workspace of ", bytes, " bytes exceeds the 32-bit limit");
  return static_cast<int>(bytes);
}

}  // namespace tarnel_native
