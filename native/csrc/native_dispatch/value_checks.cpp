/*
 * Turns input values outside the models' domain into ValueErrors that name the offending place.
 * The tensor checks for layer optics bring their operands to contiguous host memory, search the
 * rows in parallel for the lowest faulty index, then reread that row's values to build the
 * message. Scalars, level tables and quadrature nodes are tested directly. Two per-thread flags
 * link the checks to compute_checked: one selects checking without computing, the other records
 * that a computed row was outside the domain. The switch for the row tests is shared by all
 * threads.
 */
#include "native_dispatch/value_checks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>

#include <ATen/Dispatch.h>
#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include "native_dispatch/rows/domain.h"

namespace tarnel_native {

namespace {

thread_local bool values_only_mode = false;
// Per thread, so a note is seen only by a take_row_fault on the same thread; one made on a pool
// worker would not reach the thread running the entry.
thread_local bool row_fault_noted = false;

// Every digit, so that a value just past a bound does not print as the bound.
std::string number(double value) {
  // The longest %.17g output, such as -1.7976931348623157e+308, has 24 characters, so 32 leave
  // room for the terminator.
  char text[32];
  std::snprintf(text, sizeof(text), "%.17g", value);
  return text;
}

// The first row (in row order) for which fault_of(row) reports a fault.
template <typename FaultOf>
std::pair<int64_t, RowFault> first_faulty_row(int64_t rows, const FaultOf& fault_of) {
  // The value rows means that no fault has been found; otherwise this only decreases.
  std::atomic<int64_t> first{rows};
  // With 1000 rows and 4 threads the grain is 1000 / 32 = 31 rows; the outer max keeps it at 1
  // when there are fewer rows than 8 per thread.
  const int64_t grain = std::max<int64_t>(1, rows / std::max(1, 8 * at::get_num_threads()));
  at::parallel_for(0, rows, grain, [&](int64_t begin, int64_t end) {
    // Rows at or past a known fault cannot change the answer, so the chunk stops there. A stale
    // relaxed read costs only some extra tests.
    for (int64_t r = begin; r < end && r < first.load(std::memory_order_relaxed); ++r) {
      if (fault_of(r)) {
        int64_t seen = first.load();
        // An atomic minimum: a failed exchange reloads seen, and the loop ends once r is stored or
        // a lower row is already there. If two threads find rows 40 and 12, the result is 12 in
        // either order.
        while (r < seen && !first.compare_exchange_weak(seen, r)) {
        }
        return;
      }
    }
  });
  const int64_t row = first.load();
  // Threads share only the index, so the winning row is tested again for its details; fault_of
  // must therefore give the same answer each time. Without a fault the default RowFault is
  // returned, which callers test as false.
  return {row, row < rows ? fault_of(row) : RowFault{}};
}

const char* range_argument(DomainFault fault) {
  switch (fault) {
    case DomainFault::negative_tau:
      return "tau";
    case DomainFault::omega_range:
      return "omega";
    case DomainFault::asymm_range:
      return "asymm";
    default:
      return "scaling";
  }
}

const char* range_text(DomainFault fault) {
  switch (fault) {
    case DomainFault::negative_tau:
      return "must not be negative";
    case DomainFault::asymm_range:
      return "must lie in [-1, 1]";
    default:
      return "must lie in [0, 1]";
  }
}

// Values of one layer as the caller passed them, for the message.
struct LayerValues {
  double tau, omega, asymm, scaling;
};

[[noreturn]] void raise_range(const std::string& entry, const std::string& where, DomainFault fault,
                              const LayerValues& v) {
  const double value = fault == DomainFault::negative_tau  ? v.tau
                       : fault == DomainFault::omega_range ? v.omega
                       : fault == DomainFault::asymm_range ? v.asymm
                                                           : v.scaling;
  TORCH_CHECK_VALUE(false, entry, ": ", range_argument(fault), " ", range_text(fault), "; ", where, " has ",
                    number(value));
}

[[noreturn]] void raise_eigenvalue(const std::string& entry, const std::string& where, DomainFault fault,
                                   const LayerValues& v, double factor, double stream_value, bool solar) {
  // Scaled again in double from the caller's values, so for float tensors the printed product can
  // differ in its last digits from the one tested. For example, w' = 1, g' = 0.8 and x = 0.7 give
  // 3 * 0.8 * 0.49 = 1.176, which is over the limit, while x^2 = 1/3 gives 0.8.
  const ScaledLayer<double> s = scale_layer(v.tau, v.omega, v.asymm, v.scaling);
  const bool term1 = fault == DomainFault::fourier1_eigenvalue;
  const std::string factor_name = term1 ? "pxsq[1]" : (solar ? "pxsq[0]" : "x^2");
  const std::string stream = solar ? "" : ", x = stream_value = " + number(stream_value);
  const std::string remedies =
      term1 ? "Remedies: azmfac = 0 (the azimuthally averaged radiance), delta-M scaling (scaling = asymm^2 for "
              "a Henyey-Greenstein phase function), or stream_value >= 1/sqrt(3) with pxsq[1] = (1 - x^2) / 2 "
              "from tarnel.solar_2s_angles (stream_value = 1/sqrt(3) is valid for every layer)."
            : std::string("Remedies: delta-M scaling (scaling = asymm^2 for a Henyey-Greenstein phase function), "
                          "or a smaller stream value: stream_value <= 1/sqrt(3) is valid for every layer") +
                  (solar ? " (pxsq[0] = x^2 from tarnel.solar_2s_angles)." : ".");
  TORCH_CHECK_VALUE(false, entry, ": the two-stream equations of Fourier term ", term1 ? 1 : 0,
                    " have no real eigenvalue in ", where, ": 3 w' g' ", factor_name, " = ",
                    number(3.0 * s.omega * s.asymm * factor), " >= 1, with w' = ", number(s.omega),
                    " and g' = ", number(s.asymm), " after delta-M scaling of omega = ", number(v.omega),
                    ", asymm = ", number(v.asymm), ", scaling = ", number(v.scaling), stream, ". ", remedies);
}

std::string row_layer(int64_t row, int64_t layer) {
  return "row " + std::to_string(row) + ", layer " + std::to_string(layer);
}

// Scans rows of layer values laid out as value(row, layer, channel) and raises
// for the first one outside the domain.
template <typename T>
void scan_two_stream(const std::string& entry, int64_t rows, int nlay, const T* tau, const T* omega,
                     const T* asymm, const T* scaling, int64_t row_stride, int64_t layer_stride, double pxsq0,
                     double pxsq1, bool fourier1, bool solar, const std::string& row_name) {
  // For solar rows pxsq0 is already the squared cosine; otherwise it is the stream value itself
  // and is squared here, in T.
  const T factor0 = solar ? static_cast<T>(pxsq0) : static_cast<T>(pxsq0) * static_cast<T>(pxsq0);
  const T factor1 = static_cast<T>(pxsq1);
  auto fault_of = [&](int64_t r) {
    const int64_t o = r * row_stride;
    // A null scaling pointer is passed on as null, never offset, so the row test can tell that the
    // operand is absent.
    return two_stream_row_fault<T>(nlay, tau + o, omega + o, asymm + o, scaling != nullptr ? scaling + o : nullptr,
                                   layer_stride, factor0, factor1, fourier1);
  };
  const auto [row, fault] = first_faulty_row(rows, fault_of);
  if (!fault) {
    return;
  }
  // The same index serves all operands. In a cube with nlay = 3 and nprop = 4, row 2, layer 1 is
  // at 2 * 12 + 1 * 4 = 28 from each operand's base pointer.
  const int64_t e = row * row_stride + fault.layer * layer_stride;
  const LayerValues v{double(tau[e]), double(omega[e]), double(asymm[e]),
                      scaling != nullptr ? double(scaling[e]) : 0.0};
  const std::string where = row_name + row_layer(row, fault.layer);
  if (fault.fault == DomainFault::fourier0_eigenvalue || fault.fault == DomainFault::fourier1_eigenvalue) {
    const double factor = fault.fault == DomainFault::fourier1_eigenvalue ? double(factor1) : double(factor0);
    raise_eigenvalue(entry, where, fault.fault, v, factor, pxsq0, solar);
  }
  raise_range(entry, where, fault.fault, v);
}

}  // namespace

void note_row_fault() { row_fault_noted = true; }

namespace {
// Process-wide, unlike the thread-local flags above, so a change applies to calls on all threads.
std::atomic<bool> row_checks{true};
}  // namespace

bool row_checks_enabled() { return row_checks.load(std::memory_order_relaxed); }

// Returns the previous setting, so that a caller can restore it.
bool set_row_checks(bool enabled) { return row_checks.exchange(enabled); }

// Reading clears the note. compute_checked also calls this before computing, which drops a note
// left behind by an earlier call that threw.
bool take_row_fault() {
  const bool noted = row_fault_noted;
  row_fault_noted = false;
  return noted;
}

// Reached in compute_checked when a row was noted but the scan returned without raising; the call
// still fails instead of returning its result.
void raise_unnamed_row_fault(const std::string& entry) {
  TORCH_CHECK_VALUE(false, entry, ": a row lies outside the models' domain");
}

bool values_only() { return values_only_mode; }

// Saving the previous mode lets scopes nest, and the destructor restores it also when a check
// throws.
ValuesOnlyScope::ValuesOnlyScope() : previous_(values_only_mode) { values_only_mode = true; }
ValuesOnlyScope::~ValuesOnlyScope() { values_only_mode = previous_; }

void check_cosine(const std::string& entry, const char* name, double value) {
  // Zero needs its own test because the range test takes 0.0 as its lower bound.
  TORCH_CHECK_VALUE(!finite_outside(value, 0.0, 1.0) && value != 0.0, entry, ": ", name,
                    " must lie in (0, 1], got ", number(value));
}

void check_view_cosine(const std::string& entry, const char* name, double value) {
  // The slightly negative lower bound admits a horizontal view that rounding pushed below zero:
  // -1e-13 passes, -1e-6 raises.
  TORCH_CHECK_VALUE(!finite_outside(value, -1e-12, 1.0), entry, ": ", name,
                    " must lie in [0, 1] (|", name, "| <= 1e-12 is a horizontal view), got ", number(value));
}

bool scans_values(const at::Tensor& reference) {
  const at::ScalarType type = reference.scalar_type();
  // The same two types that AT_DISPATCH_FLOATING_TYPES handles in the scans; it would raise its
  // own error for others.
  if (type != at::kFloat && type != at::kDouble) {
    return false;
  }
  return reference.device().is_cpu() || (values_only_mode && reference.device().is_cuda());
}

// The scans index raw pointers with strides derived from the sizes, so expanded or transposed
// views must be packed first. Callers keep the returned tensor in a local for as long as they use
// its pointers.
at::Tensor values_on_host(const at::Tensor& tensor) { return tensor.cpu().contiguous(); }

void check_two_stream_values(const std::string& entry, const at::Tensor& tau, const at::Tensor& omega,
                             const at::Tensor& asymm, const at::Tensor& scaling, double pxsq0, double pxsq1,
                             bool fourier1, bool solar) {
  const at::Tensor t = values_on_host(tau), w = values_on_host(omega), g = values_on_host(asymm),
                   f = values_on_host(scaling);
  AT_DISPATCH_FLOATING_TYPES(t.scalar_type(), "tarnel_check_values", [&] {
    const int64_t nlay = t.size(1);
    // Offsets come from tau's shape and the element type from tau's dtype, so the other three
    // operands must match it in both.
    scan_two_stream<scalar_t>(entry, t.size(0), static_cast<int>(nlay), t.const_data_ptr<scalar_t>(),
                              w.const_data_ptr<scalar_t>(), g.const_data_ptr<scalar_t>(),
                              f.const_data_ptr<scalar_t>(), nlay, 1, pxsq0, pxsq1, fourier1, solar, "");
  });
}

void check_prop_values(const std::string& entry, const at::Tensor& prop, double pxsq0, bool solar) {
  const at::Tensor cube = values_on_host(prop);
  AT_DISPATCH_FLOATING_TYPES(cube.scalar_type(), "tarnel_check_values", [&] {
    const int64_t nlay = cube.size(2);
    const int64_t nprop = cube.size(3);
    const scalar_t* base = cube.const_data_ptr<scalar_t>();
    // The properties are interleaved, hence the bases one element apart and a layer stride of
    // nprop. Wave and column are flattened into one row number: with ncol = 5, row 13 in a message
    // is wave 2, column 3. Term 1 is not tested, so its factor of 0.0 is unused.
    scan_two_stream<scalar_t>(entry, cube.size(0) * cube.size(1), static_cast<int>(nlay), base, base + 1, base + 2,
                              nprop >= 4 ? base + 3 : nullptr, nlay * nprop, nprop, pxsq0, 0.0, false, solar,
                              "prop ");
  });
}

void check_first_order_values(const std::string& entry, const at::Tensor& tau, const at::Tensor& omega,
                              const at::Tensor& scaling) {
  const at::Tensor t = values_on_host(tau), w = values_on_host(omega), f = values_on_host(scaling);
  AT_DISPATCH_FLOATING_TYPES(t.scalar_type(), "tarnel_check_values", [&] {
    using T = scalar_t;
    const int64_t nlay = t.size(1);
    const T* tp = t.const_data_ptr<T>();
    const T* wp = w.const_data_ptr<T>();
    const T* fp = f.const_data_ptr<T>();
    const auto [row, fault] = first_faulty_row(t.size(0), [&](int64_t r) {
      const int64_t o = r * nlay;
      return first_order_row_fault<T>(static_cast<int>(nlay), tp + o, wp + o, fp + o);
    });
    if (fault) {
      const int64_t e = row * nlay + fault.layer;
      // First-order rows have no asymm operand; 0.0 only fills its slot.
      raise_range(entry, row_layer(row, fault.layer), fault.fault, {double(tp[e]), double(wp[e]), 0.0, double(fp[e])});
    }
  });
}

void check_layer_thickness(const std::string& entry, const char* name, const at::Tensor& table, bool inverse) {
  const at::Tensor values = values_on_host(table).to(at::kDouble);
  const double* v = values.const_data_ptr<double>();
  // Heights are given at levels, one more than the layers, while inverse thicknesses come one per
  // layer. An empty height table gives -1 and the loop does not run.
  const int64_t layers = inverse ? values.numel() : values.numel() - 1;
  for (int64_t j = 0; j < layers; ++j) {
    // Heights 10, 4, 4 give thicknesses 6 and 0: layer 0 passes and layer 1 raises.
    const double thickness = inverse ? v[j] : v[j] - v[j + 1];
    if (!finite_outside(thickness, 0.0, largest_finite<double>()) && thickness != 0.0) {
      continue;
    }
    if (inverse) {
      TORCH_CHECK_VALUE(false, entry, ": ", name, " (1 / layer thickness) must be positive; layer ", j, " has ",
                        number(v[j]));
    }
    // Reached only for level heights, since the inverse branch above has already thrown.
    TORCH_CHECK_VALUE(false, entry, ": ", name, " must decrease from the top of the atmosphere down (level 0 "
                      "first); layer ", j, " lies between ", name, "[", j, "] = ", number(v[j]), " and ", name, "[",
                      j + 1, "] = ", number(v[j + 1]));
  }
}

void check_mu_nodes(const std::string& entry, const at::Tensor& mu_nodes) {
  const at::Tensor nodes = values_on_host(mu_nodes).to(at::kDouble);
  const double* mu = nodes.const_data_ptr<double>();
  for (int64_t i = 0; i < nodes.numel(); ++i) {
    // The rule of check_cosine, applied per node so that the message can give the index.
    TORCH_CHECK_VALUE(!finite_outside(mu[i], 0.0, 1.0) && mu[i] != 0.0, entry, ": mu_nodes must lie in (0, 1]; node ",
                      i, " is ", number(mu[i]));
  }
}

}  // namespace tarnel_native
