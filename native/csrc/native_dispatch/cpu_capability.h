// Which instruction set the CPU rows run with, and the vector rows built for
// each. The vector rows (vectorized/) are compiled once per capability, each
// build with a table of its models; the CPU backends ask for the rows of the
// active capability and fall back to the scalar rows where there are none.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnel_native {

// In increasing order of width: a level runs on every CPU that runs a higher one.
enum class CpuCapability : int { scalar = 0, avx2 = 1, avx512 = 2 };
constexpr int kCpuCapabilities = 3;

const char* cpu_capability_name(CpuCapability level);

// The widest level this CPU (and its operating system) supports.
CpuCapability best_cpu_capability();

// The level in use: the best one, or the one TARNEL_CPU_CAPABILITY names
// ("scalar", "avx2", "avx512") when the CPU supports it.
CpuCapability active_cpu_capability();

// Selects a level for the rest of the process; the CPU must support it.
void set_cpu_capability(CpuCapability level);

// One chunk of consecutive rows, as a TensorIterator hands them out:
// operand k of row i starts at data[k] + i * strides[k]. A row found outside
// the models' domain sets *faulty when checks is set.
struct VectorChunk {
  char** data;
  const int64_t* strides;
  int64_t count;
  int nlay;
  const void* params;
  const void* wide_params;  // the record with double tables (double_rows.h)
  bool checks;
  std::atomic<bool>* faulty;
};
using VectorRows = void (*)(const VectorChunk& chunk);

// The vector rows of one model at one capability, in double and in float.
struct VectorRowsEntry {
  const char* model;  // the model's CPU dispatch name
  VectorRows rows_double;
  VectorRows rows_float;
};

struct VectorRowsTable {
  const VectorRowsEntry* entries;
  int count;
};

// The tables of the capability builds (vectorized/rows.cpp). They are
// constant data: nothing built with wider instructions runs at load, and
// these are called only where the CPU runs that capability.
VectorRowsTable vector_rows_AVX2();
VectorRowsTable vector_rows_AVX512();

// The rows of `model` at the active level, or nullptr when it has none.
VectorRows find_vector_rows(const char* model, bool is_double);

}  // namespace tarnel_native
