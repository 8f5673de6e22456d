// Value checks of the entries: the models' domain (rows/domain.h) tested
// before a call. Scalars are tested on every device; tensors on the CPU, and
// on CUDA only for check_values, which may synchronise. Failures are
// ValueErrors naming the entry, the argument, the row, the layer and the value.
#pragma once

#include <string>

#include <ATen/core/Tensor.h>

namespace tarnel_native {

// check_values(name, *args, **kwargs) runs an entry in this mode: the entry
// checks everything, on any device, and returns an undefined tensor instead of
// computing.
bool values_only();

class ValuesOnlyScope {
 public:
  ValuesOnlyScope();
  ~ValuesOnlyScope();
  ValuesOnlyScope(const ValuesOnlyScope&) = delete;
  ValuesOnlyScope& operator=(const ValuesOnlyScope&) = delete;

 private:
  bool previous_;
};

// Cosines of the two-stream quadrature, the sun and the two-stream view: (0, 1].
void check_cosine(const std::string& entry, const char* name, double value);
// A viewing cosine of the first-order models: [0, 1]; |value| <= 1e-12 is horizontal.
void check_view_cosine(const std::string& entry, const char* name, double value);

// (rows, nlay) layer optics of a two-stream row, with the eigenvalue test of
// Fourier term 0 (factor pxsq0) and, when fourier1, of term 1 (pxsq1).
void check_two_stream_values(const std::string& entry, const at::Tensor& tau, const at::Tensor& omega,
                             const at::Tensor& asymm, const at::Tensor& scaling, double pxsq0, double pxsq1,
                             bool fourier1, bool solar);
// The same for a (nwave, ncol, nlay, nprop) property cube.
void check_prop_values(const std::string& entry, const at::Tensor& prop, double pxsq0, bool solar);
// (rows, nlay) layer optics of a first-order row.
void check_first_order_values(const std::string& entry, const at::Tensor& tau, const at::Tensor& omega,
                              const at::Tensor& scaling);
// Line-of-sight tables: thermal_fo's level heights must decrease from the
// top (inverse = false), solar_fo's inverse layer thicknesses be positive.
void check_layer_thickness(const std::string& entry, const char* name, const at::Tensor& table, bool inverse);

// Quadrature cosines of the thermal flux correction: (0, 1].
void check_mu_nodes(const std::string& entry, const at::Tensor& mu_nodes);

// Whether the entry scans its tensors: float or double on the CPU, or any
// device under check_values.
bool scans_values(const at::Tensor& reference);

// The CPU backends test each row just after computing it, while its values
// are still in cache (a separate pass over the batch would cost a good part
// of a call in memory traffic), and note a row outside the domain here.
void note_row_fault();
// On by default; the benchmark switches the row tests off to time them.
bool row_checks_enabled();
bool set_row_checks(bool enabled);
bool take_row_fault();
[[noreturn]] void raise_unnamed_row_fault(const std::string& entry);

// The tail of every entry: under check_values the tensor scan alone;
// otherwise the computation, and when a CPU row was outside the domain the
// scan, which raises naming the first such row, instead of the result.
template <typename Scan, typename Compute>
at::Tensor compute_checked(const std::string& entry, const at::Tensor& reference, const Scan& scan,
                           const Compute& compute) {
  if (values_only()) {
    if (scans_values(reference)) {
      scan();
    }
    return {};
  }
  take_row_fault();
  at::Tensor out = compute();
  if (take_row_fault()) {
    scan();
    raise_unnamed_row_fault(entry);
  }
  return out;
}
// The tensor on the CPU for a scan (a copy only under check_values on CUDA).
at::Tensor values_on_host(const at::Tensor& tensor);

}  // namespace tarnel_native
