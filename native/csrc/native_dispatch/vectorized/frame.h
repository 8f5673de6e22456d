// The frame of the vector CPU rows: a chunk of rows in blocks of one lane
// width. Each block's operands are transposed into layer-major blocks (value
// e of lane j at [e * W + j]), the row model runs once over the block with
// Vectorized<T> lanes, and the valid lanes of the output block are written
// back. The last block of a chunk is padded with copies of its first row, so
// every row goes through the same instructions wherever it sits. The output
// block is scratch already: a packed row (rows/row_model.h) is written back
// part by part, each into its own output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <c10/util/Exception.h>

#include "native_dispatch/cpu_capability.h"
#include "native_dispatch/rows/operands.h"
#include "native_dispatch/rows/row_model.h"
#include "native_dispatch/vectorized/lanes.h"

TARNEL_ROWS_BEGIN

// A block of rows as the row models read it (the vector StridedRow).
struct BlockRow {
  char* const* blocks;  // operand 0 the output

  template <typename L>
  L* out() const { return reinterpret_cast<L*>(blocks[0]); }
  template <typename L>
  const L* in(int k) const { return reinterpret_cast<const L*>(blocks[k]); }
};

struct AlignedFree {
  void operator()(void* p) const { std::free(p); }
};

// W x W tiles are transposed in registers: log2(W) rounds of the perfect
// shuffle (row i with row i + W/2, interleaved) transpose a square tile.
template <typename T>
inline void transpose_tile(at::vec::Vectorized<T>* tile) {
  using V = at::vec::Vectorized<T>;
  constexpr int W = V::size();
  V shuffled[W];
  for (int round = 1; round < W; round *= 2) {
    for (int i = 0; i < W / 2; ++i) {
      const auto pair = at::vec::interleave2<T>(tile[i], tile[i + W / 2]);
      shuffled[2 * i] = pair.first;
      shuffled[2 * i + 1] = pair.second;
    }
    for (int i = 0; i < W; ++i) {
      tile[i] = shuffled[i];
    }
  }
}

// Rows first .. first + lanes - 1 of an operand (row stride in bytes, length
// values each) into a layer-major block; lanes past the last row copy the
// first one.
template <typename T>
inline void gather_block(const char* first, int64_t stride, int64_t lanes, int64_t length, T* block) {
  using V = at::vec::Vectorized<T>;
  constexpr int64_t W = V::size();
  V partial[W];
  for (int64_t e = 0; e < length; e += W) {
    const int64_t count = std::min(W, length - e);
    // A whole tile is transposed in place in the block (a copy through the
    // stack would be turned into a memcpy); the last one through the stack.
    V* tile = count == W ? reinterpret_cast<V*>(block + e * W) : partial;
    for (int64_t j = 0; j < W; ++j) {
      const T* row = reinterpret_cast<const T*>(first + (j < lanes ? j : 0) * stride);
      // The same values of the next block's rows, on their way from memory
      // while this block computes.
      __builtin_prefetch(reinterpret_cast<const char*>(row + e) + W * stride);
      tile[j] = V::loadu(row + e, count);
    }
    transpose_tile<T>(tile);
    for (int64_t i = 0; count < W && i < count; ++i) {
      partial[i].store(block + (e + i) * W);
    }
  }
}

// The inverse of gather_block for the first `lanes` rows; the block is
// transposed in place.
template <typename T>
inline void scatter_block(T* block, int64_t lanes, int64_t length, char* first, int64_t stride) {
  using V = at::vec::Vectorized<T>;
  constexpr int64_t W = V::size();
  V partial[W];
  for (int64_t e = 0; e < length; e += W) {
    const int64_t count = std::min(W, length - e);
    V* tile = count == W ? reinterpret_cast<V*>(block + e * W) : partial;
    for (int64_t i = 0; count < W && i < W; ++i) {
      partial[i] = i < count ? V::loadu(block + (e + i) * W) : V(T(0));
    }
    transpose_tile<T>(tile);
    for (int64_t j = 0; j < lanes; ++j) {
      tile[j].store(reinterpret_cast<T*>(first + j * stride) + e, count);
    }
  }
}

template <typename Model, typename T>
void vector_row_chunk(const VectorChunk& chunk) {
  using V = at::vec::Vectorized<T>;
  using O = typename Model::Operands;
  constexpr int64_t W = V::size();
  const auto& p = *static_cast<const typename Model::Params*>(chunk.params);
  const int nlay = chunk.nlay;
  // The iterator's operands: the parts, then input k at k + parts - 1.
  constexpr int kPartCount = kOutputCount<Model>;
  char* const* inputs = chunk.data + kPartCount - 1;
  const int64_t* input_strides = chunk.strides + kPartCount - 1;
  const PartLayout<kPartCount> layout = part_layout<Model>(nlay, p);

  // Values per row of every operand, and one buffer for all blocks and the
  // workspace, each block starting on a vector boundary.
  int64_t length[O::arity];
  int64_t offset[O::arity + 1];
  offset[0] = 0;
  for (int k = 0; k < O::arity; ++k) {
    length[k] = k == 0 ? Model::width(nlay, p) : Model::operand_length(k, nlay, p);
    TORCH_INTERNAL_ASSERT(length[k] >= 0, Model::kCpuName, ": no length for operand ", k);
    offset[k + 1] = offset[k] + length[k] * W;
  }
  const int64_t workspace_elements = Model::workspace(nlay, p) * W;
  const size_t bytes = static_cast<size_t>(offset[O::arity] + workspace_elements) * sizeof(T);
  std::unique_ptr<T, AlignedFree> buffer(
      static_cast<T*>(std::aligned_alloc(alignof(V), (bytes + alignof(V) - 1) / alignof(V) * alignof(V))));
  TORCH_CHECK(buffer != nullptr, "out of memory for a block of ", W, " rows");
  std::memset(buffer.get(), 0, bytes);
  char* blocks[O::arity];
  for (int k = 0; k < O::arity; ++k) {
    blocks[k] = reinterpret_cast<char*>(buffer.get() + offset[k]);
  }
  char* workspace = reinterpret_cast<char*>(buffer.get() + offset[O::arity]);

  for (int64_t first = 0; first < chunk.count; first += W) {
    const int64_t lanes = std::min(W, chunk.count - first);
    for (int k = 1; k < O::arity; ++k) {
      gather_block<T>(inputs[k] + first * input_strides[k], input_strides[k], lanes, length[k],
                      reinterpret_cast<T*>(blocks[k]));
    }
    Model::template apply<V>(BlockRow{blocks}, nlay, p, workspace);
    if constexpr (kPartCount == 1) {
      scatter_block<T>(reinterpret_cast<T*>(blocks[0]), lanes, length[0], chunk.data[0] + first * chunk.strides[0],
                       chunk.strides[0]);
    } else {
      for (int j = 0; j < kPartCount; ++j) {
        scatter_block<T>(reinterpret_cast<T*>(blocks[0]) + layout.start[j] * W, lanes, layout.length(j),
                         chunk.data[j] + first * chunk.strides[j], chunk.strides[j]);
      }
    }
    // The domain test: the block screened in its lanes where the model has
    // a screen (the inputs are still in cache, layer-major), each row of a
    // block that may leave the domain by the exact scalar test.
    bool look = chunk.checks;
    if constexpr (requires { Model::template screen<V>(BlockRow{blocks}, nlay, p); }) {
      look = look && any_lane<V>(Model::template screen<V>(BlockRow{blocks}, nlay, p));
    }
    if (look) {
      for (int64_t j = 0; j < lanes; ++j) {
        // The test reads the inputs alone.
        if (Model::template fault<T>(StridedRow{inputs, input_strides, first + j}, nlay, p)) {
          chunk.faulty->store(true, std::memory_order_relaxed);
        }
      }
    }
  }
}

// The table entry of a model's vector rows.
template <typename Model>
constexpr VectorRowsEntry vector_rows_entry() {
  return {Model::kCpuName, &vector_row_chunk<Model, double>, &vector_row_chunk<Model, float>};
}

TARNEL_ROWS_END
