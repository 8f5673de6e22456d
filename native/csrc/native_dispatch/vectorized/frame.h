// The frame of the vector CPU rows: a chunk of rows in blocks of one lane
// width. Each block's operands are transposed into layer-major blocks (value
// e of lane j at [e * W + j]), the row model runs once over the block with
// BlockLanes<T> (two registers of Vectorized<T>), and the valid lanes of the
// output block are written back. The last block of a chunk is padded with copies of its first row, so
// every row goes through the same instructions wherever it sits. The output
// block is scratch already: a packed row (rows/row_model.h) is written back
// part by part, each into its own output.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <vector>

#include <c10/util/Exception.h>

#include "native_dispatch/cpu_capability.h"
#include "native_dispatch/double_rows.h"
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

// tile[k] holds value k of the W vectors src[0 .. W - 1] (lane j from
// src[j]), every src[j] W values long.
template <typename T>
inline void load_transposed(const T* const* src, at::vec::Vectorized<T>* tile) {
  constexpr int W = at::vec::Vectorized<T>::size();
  for (int j = 0; j < W; ++j) {
    tile[j] = at::vec::Vectorized<T>::loadu(src[j]);
  }
  transpose_tile<T>(tile);
}

#if !defined(CPU_CAPABILITY_AVX512)
// With AVX2 the perfect shuffle crosses the register's 128-bit halves in
// every round, each crossing a slow shuffle. Loading half rows into the two
// halves instead (row j in the low half, row j + W/2 in the high one) leaves
// a 4 x 4 (float) or 2 x 2 (double) transpose within each half.
template <>
inline void load_transposed<float>(const float* const* src, at::vec::Vectorized<float>* tile) {
  __m256 halves[8];
  for (int j = 0; j < 4; ++j) {
    halves[j] = _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(src[j])), _mm_loadu_ps(src[j + 4]), 1);
    halves[j + 4] =
        _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(src[j] + 4)), _mm_loadu_ps(src[j + 4] + 4), 1);
  }
  for (int q = 0; q < 8; q += 4) {
    const __m256 low01 = _mm256_unpacklo_ps(halves[q], halves[q + 1]);
    const __m256 high01 = _mm256_unpackhi_ps(halves[q], halves[q + 1]);
    const __m256 low23 = _mm256_unpacklo_ps(halves[q + 2], halves[q + 3]);
    const __m256 high23 = _mm256_unpackhi_ps(halves[q + 2], halves[q + 3]);
    tile[q] = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(1, 0, 1, 0));
    tile[q + 1] = _mm256_shuffle_ps(low01, low23, _MM_SHUFFLE(3, 2, 3, 2));
    tile[q + 2] = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(1, 0, 1, 0));
    tile[q + 3] = _mm256_shuffle_ps(high01, high23, _MM_SHUFFLE(3, 2, 3, 2));
  }
}

template <>
inline void load_transposed<double>(const double* const* src, at::vec::Vectorized<double>* tile) {
  for (int q = 0; q < 4; q += 2) {
    const __m256d rows02 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(src[0] + q)), _mm_loadu_pd(src[2] + q), 1);
    const __m256d rows13 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(src[1] + q)), _mm_loadu_pd(src[3] + q), 1);
    tile[q] = _mm256_unpacklo_pd(rows02, rows13);
    tile[q + 1] = _mm256_unpackhi_pd(rows02, rows13);
  }
}
#endif

// The lane type of a block of rows of T: two registers of Vectorized<T>
// (lanes.h).
template <typename T>
using BlockLanes = LanePair<at::vec::Vectorized<T>>;

// The cache lines of `bytes` bytes from `first`, in address order.
inline void prefetch_lines(uintptr_t first, int64_t bytes) {
  constexpr uintptr_t kLine = 64;
  for (uintptr_t line = first & ~(kLine - 1); line < first + bytes; line += kLine) {
    __builtin_prefetch(reinterpret_cast<const void*>(line));
  }
}

// One operand of BW rows (row j at rows[j], `length` values each) into a
// layer-major block, T the operand's type, a register's width of rows at a
// time (each tile transposed in registers, then stored at its lanes).
// First the same rows `ahead` bytes further on (the next block's) are
// fetched, row after row: adjacent rows then ask for ascending lines, which
// the hardware's own prefetcher follows through while this block computes.
template <typename T, int64_t BW>
inline void gather_block(const char* const* rows, int64_t length, T* block, int64_t ahead) {
  using V = at::vec::Vectorized<T>;
  constexpr int64_t W = V::size();
  for (int64_t j = 0; j < BW; ++j) {
    prefetch_lines(reinterpret_cast<uintptr_t>(rows[j]) + ahead, length * static_cast<int64_t>(sizeof(T)));
  }
  const int64_t whole = length / W * W;  // the values in whole tiles
  V tile[W];
  for (int64_t group = 0; group < BW; group += W) {
    for (int64_t e = 0; e < whole; e += W) {
      const T* src[W];
      for (int64_t j = 0; j < W; ++j) {
        src[j] = reinterpret_cast<const T*>(rows[group + j]) + e;
      }
      load_transposed<T>(src, tile);
      for (int64_t i = 0; i < W; ++i) {
        tile[i].store(block + (e + i) * BW + group);
      }
    }
  }
  // The rest (a row's scalars, the ends of rows) value by value.
  for (int64_t e = whole; e < length; ++e) {
    for (int64_t j = 0; j < BW; ++j) {
      block[e * BW + j] = reinterpret_cast<const T*>(rows[j])[e];
    }
  }
}

// The inverse of gather_block for the first `lanes` rows.
template <typename T, int64_t BW>
inline void scatter_block(T* block, int64_t lanes, int64_t length, char* const* rows) {
  using V = at::vec::Vectorized<T>;
  constexpr int64_t W = V::size();
  const int64_t whole = length / W * W;
  V tile[W];
  for (int64_t group = 0; group < lanes; group += W) {
    for (int64_t e = 0; e < whole; e += W) {
      const T* src[W];
      for (int64_t i = 0; i < W; ++i) {
        src[i] = block + (e + i) * BW + group;
      }
      load_transposed<T>(src, tile);
      for (int64_t j = 0; j < std::min(W, lanes - group); ++j) {
        tile[j].store(reinterpret_cast<T*>(rows[group + j]) + e);
      }
    }
  }
  for (int64_t e = whole; e < length; ++e) {
    for (int64_t j = 0; j < lanes; ++j) {
      reinterpret_cast<T*>(rows[j])[e] = block[e * BW + j];
    }
  }
}

// The same for float rows in double blocks (double_rows.h): each value
// widened on the way in and rounded once on the way out.
template <int64_t W>
inline void gather_block(const char* const* rows, int64_t length, double* block, const float*) {
  for (int64_t j = 0; j < W; ++j) {
    const float* row = reinterpret_cast<const float*>(rows[j]);
    for (int64_t e = 0; e < length; ++e) {
      block[e * W + j] = static_cast<double>(row[e]);
    }
  }
}

template <int64_t W>
inline void scatter_block(const double* block, int64_t lanes, int64_t length, char* const* rows, float*) {
  for (int64_t j = 0; j < lanes; ++j) {
    float* row = reinterpret_cast<float*>(rows[j]);
    for (int64_t e = 0; e < length; ++e) {
      row[e] = static_cast<float>(block[e * W + j]);
    }
  }
}

// The blocks of one lane width for the rows of a chunk whose tensors hold S:
// lanes of T (S itself, or double for the float rows a model computes in
// double), one buffer for every operand's block and the workspace, each
// block on a vector boundary.
template <typename Model, typename S, typename T>
class BlockRunner {
 public:
  using V = BlockLanes<T>;
  using O = typename Model::Operands;
  static constexpr int64_t W = Lane<V>::kWidth;
  static constexpr int kPartCount = kOutputCount<Model>;

  BlockRunner(const VectorChunk& chunk, const typename Model::Params& p)
      : chunk_(chunk), p_(p), layout_(part_layout<Model>(chunk.nlay, p)) {
    // The iterator's operands: the parts, then input k at k + parts - 1.
    inputs_ = chunk.data + kPartCount - 1;
    input_strides_ = chunk.strides + kPartCount - 1;
    int64_t offset[O::arity + 1];
    offset[0] = 0;
    for (int k = 0; k < O::arity; ++k) {
      length_[k] = k == 0 ? Model::width(chunk.nlay, p) : Model::operand_length(k, chunk.nlay, p);
      TORCH_INTERNAL_ASSERT(length_[k] >= 0, Model::kCpuName, ": no length for operand ", k);
      offset[k + 1] = offset[k] + length_[k] * W;
    }
    const int64_t workspace_elements = Model::workspace(chunk.nlay, p) * W;
    const size_t bytes = static_cast<size_t>(offset[O::arity] + workspace_elements) * sizeof(T);
    buffer_.reset(static_cast<T*>(std::aligned_alloc(alignof(V), (bytes + alignof(V) - 1) / alignof(V) * alignof(V))));
    TORCH_CHECK(buffer_ != nullptr, "out of memory for a block of ", W, " rows");
    std::memset(buffer_.get(), 0, bytes);
    for (int k = 0; k < O::arity; ++k) {
      blocks_[k] = reinterpret_cast<char*>(buffer_.get() + offset[k]);
    }
    workspace_ = reinterpret_cast<char*>(buffer_.get() + offset[O::arity]);
  }

  // The rows index[0 .. lanes - 1] of the chunk (lanes <= W); the lanes past
  // them repeat the first row.
  void run(const int64_t* index, int64_t lanes) {
    const int nlay = chunk_.nlay;
    const char* rows[W];
    for (int k = 1; k < O::arity; ++k) {
      for (int64_t j = 0; j < W; ++j) {
        rows[j] = inputs_[k] + index[j < lanes ? j : 0] * input_strides_[k];
      }
      gather(rows, length_[k], reinterpret_cast<T*>(blocks_[k]), W * input_strides_[k]);
    }
    Model::template apply<V>(BlockRow{blocks_}, nlay, p_, workspace_);
    char* out[W];
    for (int j = 0; j < kPartCount; ++j) {
      for (int64_t i = 0; i < lanes; ++i) {
        out[i] = chunk_.data[j] + index[i] * chunk_.strides[j];
      }
      if constexpr (kPartCount == 1) {
        scatter(reinterpret_cast<T*>(blocks_[0]), lanes, length_[0], out);
      } else {
        scatter(reinterpret_cast<T*>(blocks_[0]) + layout_.start[j] * W, lanes, layout_.length(j), out);
      }
    }
    // The domain test: the block screened in its lanes where the model has
    // a screen (the inputs are still in cache, layer-major), each row of a
    // block that may leave the domain by the exact test in the rows' own
    // type (rows widened to double are not screened in double).
    bool look = chunk_.checks;
    if constexpr (std::is_same_v<S, T> && requires { Model::template screen<V>(BlockRow{blocks_}, nlay, p_); }) {
      look = look && any_lane<V>(Model::template screen<V>(BlockRow{blocks_}, nlay, p_));
    }
    if (look) {
      const auto& p = *static_cast<const typename Model::Params*>(chunk_.params);
      for (int64_t j = 0; j < lanes; ++j) {
        // The test reads the inputs alone.
        if (Model::template fault<S>(StridedRow{inputs_, input_strides_, index[j]}, nlay, p)) {
          chunk_.faulty->store(true, std::memory_order_relaxed);
        }
      }
    }
  }

 private:
  static void gather(const char* const* rows, int64_t length, T* block, int64_t ahead) {
    if constexpr (std::is_same_v<S, T>) {
      gather_block<T, W>(rows, length, block, ahead);
    } else {
      gather_block<W>(rows, length, block, static_cast<const S*>(nullptr));
    }
  }
  static void scatter(T* block, int64_t lanes, int64_t length, char* const* rows) {
    if constexpr (std::is_same_v<S, T>) {
      scatter_block<T, W>(block, lanes, length, rows);
    } else {
      scatter_block<W>(block, lanes, length, rows, static_cast<S*>(nullptr));
    }
  }

  const VectorChunk& chunk_;
  const typename Model::Params& p_;
  PartLayout<kPartCount> layout_;
  char* const* inputs_;
  const int64_t* input_strides_;
  int64_t length_[O::arity];
  std::unique_ptr<T, AlignedFree> buffer_;
  char* blocks_[O::arity];
  char* workspace_;
};

// Float rows of a model that computes some in double (double_rows.h): each
// row, in chunk order, joins the float blocks or the double ones by its own
// values, so its lanes, and with them its result, do not depend on its
// neighbours.
template <typename Model>
void vector_rows_with_double(const VectorChunk& chunk, const typename Model::Params& p) {
  const auto& wide = *static_cast<const typename Model::Params*>(chunk.wide_params);
  using Single = BlockRunner<Model, float, float>;
  using Wide = BlockRunner<Model, float, double>;
  Single single(chunk, p);
  Wide doubled(chunk, wide);
  char* const* inputs = chunk.data + Single::kPartCount - 1;
  const int64_t* input_strides = chunk.strides + Single::kPartCount - 1;
  const OperandLengths<Model::Operands::arity> lengths = operand_lengths<Model>(chunk.nlay, p);
  std::vector<double> scratch(lengths.scratch(0));
  int64_t single_rows[Single::W], wide_rows[Wide::W];
  int64_t singles = 0, wides = 0;
  for (int64_t i = 0; i < chunk.count; ++i) {
    const StridedRow row{inputs, input_strides, i};
    if (Model::needs_double(row, chunk.nlay, p) &&
        Model::double_row_valid(widen_row<Model>(row, lengths, scratch.data()), chunk.nlay, wide)) {
      wide_rows[wides++] = i;
      if (wides == Wide::W) {
        doubled.run(wide_rows, wides);
        wides = 0;
      }
    } else {
      single_rows[singles++] = i;
      if (singles == Single::W) {
        single.run(single_rows, singles);
        singles = 0;
      }
    }
  }
  if (singles > 0) {
    single.run(single_rows, singles);
  }
  if (wides > 0) {
    doubled.run(wide_rows, wides);
  }
}

// Rows of a chunk, W of them at a time.
template <typename Model, typename T>
void vector_row_chunk(const VectorChunk& chunk) {
  const auto& p = *static_cast<const typename Model::Params*>(chunk.params);
  if constexpr (std::is_same_v<T, float> && HasDoubleRows<Model>) {
    vector_rows_with_double<Model>(chunk, p);
  } else {
    BlockRunner<Model, T, T> blocks(chunk, p);
    constexpr int64_t W = BlockRunner<Model, T, T>::W;
    int64_t index[W];
    for (int64_t first = 0; first < chunk.count; first += W) {
      const int64_t lanes = std::min(W, chunk.count - first);
      for (int64_t j = 0; j < lanes; ++j) {
        index[j] = first + j;
      }
      blocks.run(index, lanes);
    }
  }
}

// The table entry of a model's vector rows.
template <typename Model>
constexpr VectorRowsEntry vector_rows_entry() {
  return {Model::kCpuName, &vector_row_chunk<Model, double>, &vector_row_chunk<Model, float>};
}

TARNEL_ROWS_END
