/*
 * Picks the widest instruction set the CPU can run, lets an environment variable lower it, and
 * looks up a model's vector rows for the level in use. Detection runs once and is cached; the
 * active level starts from it on first use and lives in one process-wide atomic. Lookups read that
 * atomic, so a later change of level affects only the lookups after it.
 */
#include "native_dispatch/cpu_capability.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include <c10/util/Exception.h>

namespace tarnel_native {
namespace {

// Indexed by the enum's value, so the order must match CpuCapability.
constexpr std::array<const char*, kCpuCapabilities> kNames = {"scalar", "avx2", "avx512"};

CpuCapability detect_cpu_capability() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // The AVX-512 rows use at::vec's 512-bit types, which need these four
  // subsets; its AVX2 types (and SLEEF's AVX2 functions) need FMA.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq")) {
    return CpuCapability::avx512;
  }
  // Tested after AVX-512 because the first match wins and must be the widest.
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    return CpuCapability::avx2;
  }
#endif
  return CpuCapability::scalar;
}

CpuCapability initial_cpu_capability() {
  const CpuCapability best = best_cpu_capability();
  const char* forced = std::getenv("TARNEL_CPU_CAPABILITY");
  // An empty variable counts as unset.
  if (forced == nullptr || *forced == '\0') {
    return best;
  }
  for (int level = 0; level < kCpuCapabilities; ++level) {
    if (std::string(forced) == kNames[level]) {
      // A level beyond the CPU's falls back to the CPU's best, as ATen does.
      return static_cast<CpuCapability>(std::min(level, static_cast<int>(best)));
    }
  }
  TORCH_CHECK(false, "TARNEL_CPU_CAPABILITY must be one of scalar, avx2, avx512, got '", forced, "'");
}

std::atomic<int>& active_level() {
  // Initialised on the first call, so later changes to the environment variable have no effect. If
  // an unknown name throws here, the static stays uninitialised and the next call tries again.
  static std::atomic<int> level{static_cast<int>(initial_cpu_capability())};
  return level;
}

}  // namespace

const char* cpu_capability_name(CpuCapability level) { return kNames[static_cast<int>(level)]; }

CpuCapability best_cpu_capability() {
  static const CpuCapability best = detect_cpu_capability();
  return best;
}

CpuCapability active_cpu_capability() { return static_cast<CpuCapability>(active_level().load()); }

void set_cpu_capability(CpuCapability level) {
  // Unlike the environment variable, a level that is too high raises here instead of being
  // lowered.
  TORCH_CHECK(static_cast<int>(level) <= static_cast<int>(best_cpu_capability()), "this CPU does not support ",
              cpu_capability_name(level), " (its best is ", cpu_capability_name(best_cpu_capability()), ")");
  active_level().store(static_cast<int>(level));
}

VectorRows find_vector_rows(const char* model, bool is_double) {
  VectorRowsTable table{nullptr, 0};
  switch (active_cpu_capability()) {
    case CpuCapability::avx512:
      table = vector_rows_AVX512();
      break;
    case CpuCapability::avx2:
      table = vector_rows_AVX2();
      break;
    case CpuCapability::scalar:
      // Scalar has no table; nullptr sends cpu_backend to its scalar loop.
      return nullptr;
  }
  for (int i = 0; i < table.count; ++i) {
    // Compares the text, since equal names in separately compiled files may have different
    // addresses.
    if (std::strcmp(table.entries[i].model, model) == 0) {
      return is_double ? table.entries[i].rows_double : table.entries[i].rows_float;
    }
  }
  return nullptr;
}

}  // namespace tarnel_native
