// The model entries reach Python callers through their operators
// (torch.ops.tarnel.<entry>, which tarnel.ops registers on import), so that a
// call from tarnel._morvane records gradients, batches under torch.func and
// checks its tables exactly as the operator does. The operators' kernels call
// the entries themselves, bound as they are in tarnel._morvane._kernels.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <ATen/core/Tensor.h>
#include <ATen/core/dispatch/Dispatcher.h>
#include <c10/core/GradMode.h>
#include <c10/core/impl/LocalDispatchKeySet.h>
#include <c10/core/impl/TorchDispatchModeTLS.h>
#include <torch/csrc/autograd/forward_grad.h>

#include "bindings/required_flag.h"

namespace tarnel_bindings {

// Kinds that the dispatcher would hand to other kernels (the meta tensors to
// the fake kernel, which computes no values) or refuse in its own words; the
// entry names the argument instead.
inline bool kind_for_entry(const at::Tensor& t) {
  return t.defined() && (t.is_meta() || t.layout() != at::kStrided || t.is_quantized() || t.is_nested());
}
template <typename A>
bool kind_for_entry(const A&) {
  return false;
}

// An argument that the operator's autograd kernel would pass below itself
// unchanged: nothing to record, no transform's wrapper, no Python subclass.
inline bool plain_argument(const at::Tensor& t) {
  constexpr c10::DispatchKeySet kWrapped({c10::DispatchKey::Python, c10::DispatchKey::PythonTLSSnapshot,
                                          c10::DispatchKey::FuncTorchBatched,
                                          c10::DispatchKey::FuncTorchGradWrapper});
  return !t.defined() || (!(c10::GradMode::is_enabled() && t.requires_grad()) && !t.key_set().has_any(kWrapped));
}
template <typename A>
bool plain_argument(const A&) {
  return true;
}

// A call that the operator would hand to the entry unchanged: its autograd
// kernel records nothing, no torch.func transform, forward-mode level or
// dispatch mode is active. It goes to the entry directly: the same result
// and errors, without the operator's Python kernels (tens of microseconds,
// more than a small call itself takes).
template <typename... A>
bool reaches_entry_unchanged(const A&... args) {
  return (plain_argument(args) && ...) && !c10::impl::tls_is_dispatch_key_included(c10::DispatchKey::FuncTorchDynamicLayerFrontMode) &&
         torch::autograd::ForwardADLevel::try_get_by_idx(0) == nullptr &&
         c10::impl::TorchDispatchModeTLS::stack_len() == 0;
}

inline c10::IValue operator_argument(const RequiredFlag& flag) { return flag.value; }
template <typename A>
c10::IValue operator_argument(const A& value) {
  return value;
}

template <typename F>
struct EntrySignature : EntrySignature<decltype(&F::operator())> {};
template <typename R, typename... A>
struct EntrySignature<R (*)(A...)> {
  // A binding with the entry's own parameter types (so that the arguments
  // convert, and fail to convert, as before) that calls the operator.
  template <typename F>
  static auto through_operator(const char* name, F entry) {
    static_assert(std::is_same_v<R, at::Tensor>, "an entry returns one tensor");
    return [name, entry](A... args) -> R {
      const auto op = c10::Dispatcher::singleton().findOp({std::string("tarnel::") + name, ""});
      if (!op.has_value() || (kind_for_entry(args) || ...) || reaches_entry_unchanged(args...)) {
        return entry(std::move(args)...);
      }
      std::vector<c10::IValue> stack{operator_argument(args)...};
      op->callBoxed(&stack);
      return std::move(stack.at(0)).toTensor();
    };
  }
};
template <typename C, typename R, typename... A>
struct EntrySignature<R (C::*)(A...) const> : EntrySignature<R (*)(A...)> {};

// Binds an entry twice under one name: in the module through its operator,
// and as itself in the kernels' submodule.
template <typename F, typename... Extra>
void def_entry(pybind11::module_& module, pybind11::module_& kernels, const char* name, F entry,
               const Extra&... extra) {
  kernels.def(name, entry, extra...);
  module.def(name, EntrySignature<F>::through_operator(name, entry), extra...);
}

}  // namespace tarnel_bindings
