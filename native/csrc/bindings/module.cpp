// The Python module: capability dictionary and the model bindings. Bindings
// only name and convert arguments; the entry functions do all the work.
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include <torch/extension.h>

#include "bindings/docs.h"
#include "bindings/errors.h"
#include "bindings/required_flag.h"
#include "bindings/through_operator.h"
#include "native_dispatch/cpu_capability.h"
#include "native_dispatch/entries.h"
#include "native_dispatch/models.h"
#include "native_dispatch/value_checks.h"

namespace py = pybind11;


namespace {

py::dict backend_info() {
  py::dict info;
  info["backend"] = "native-extension";
  info["cuda"] = true;
  info["memory_model"] = "tensoriterator-row-workspace";
  info["thermal_2s"] = true;
  info["thermal_fo"] = true;
  info["solar_2s"] = true;
  info["solar_fo"] = true;
  info["level_fluxes"] = true;
  info["solar_brdf"] = true;
  info["thermal_brdf"] = true;
  info["solar_surface_leaving"] = true;
  info["vantel_style_module"] = true;
  return info;
}

// Runs the named entry with the caller's arguments in values-only mode: every
// check of the call, the value checks on any device, no computation.
void check_values(py::module_ kernels, const std::string& entry, py::args args, py::kwargs kwargs) {
  bool known = false;
#define TARNEL_KNOWN(name, result, cotangents) known = known || entry == #name;
  TARNEL_ENTRIES(TARNEL_KNOWN)
#undef TARNEL_KNOWN
  if (!known) {
    throw py::value_error("check_values: unknown entry '" + entry + "'");
  }
  const tarnel_native::ValuesOnlyScope scope;
  kernels.attr(entry.c_str())(*args, **kwargs);
}


// ---- the entries' bindings, from their lists in models.h ----

// Binding parameters: the entry's own types, except that a flag without
// default refuses None.
#define TARNEL_BIND_TENSOR(name) , at::Tensor name
#define TARNEL_BIND_REAL(name) , double name
#define TARNEL_BIND_INT(name) , int name
#define TARNEL_BIND_FLAG(name) , RequiredFlag name
#define TARNEL_BIND_SWITCH(name, default_value) , bool name
#define TARNEL_PASS(name) , std::move(name)
#define TARNEL_PASS_FLAG(name) , name.value
#define TARNEL_PASS_SWITCH(name, default_value) , name
#define TARNEL_PYARG(name) , py::arg(#name)
#define TARNEL_PYARG_SWITCH(name, default_value) , py::arg(#name) = default_value
#define TARNEL_BINDING_PARAMS(name)                                                                \
  TARNEL_ARGS_##name(TARNEL_BIND_TENSOR, TARNEL_BIND_TENSOR, TARNEL_BIND_REAL, TARNEL_BIND_INT,     \
                     TARNEL_BIND_FLAG, TARNEL_BIND_SWITCH)
#define TARNEL_PASSED(name) \
  TARNEL_ARGS_##name(TARNEL_PASS, TARNEL_PASS, TARNEL_PASS, TARNEL_PASS, TARNEL_PASS_FLAG, TARNEL_PASS_SWITCH)
#define TARNEL_PYARGS(name) \
  TARNEL_ARGS_##name(TARNEL_PYARG, TARNEL_PYARG, TARNEL_PYARG, TARNEL_PYARG, TARNEL_PYARG, TARNEL_PYARG_SWITCH)

// Each entry bound twice (def_entry), its backward once, with the parameter
// types above and the docstrings of models.h.
#define TARNEL_BIND_ENTRY(name, result, cotangents)                                                  \
  def_entry(                                                                                         \
      m, kernels, #name,                                                                             \
      [](TARNEL_DROP_FIRST(TARNEL_BINDING_PARAMS(name))) {                                           \
        return tn::name(TARNEL_DROP_FIRST(TARNEL_PASSED(name)));                                     \
      },                                                                                             \
      docstring(entries, #name, #name, TARNEL_DOC_##name) TARNEL_PYARGS(name));
#define TARNEL_BIND_BACKWARD(name)                                                                   \
  m.def(                                                                                             \
      "_" #name "_backward",                                                                         \
      [](at::Tensor grad_out TARNEL_BINDING_PARAMS(name)) {                                          \
        return tn::name##_backward(grad_out TARNEL_PASSED(name));                                    \
      },                                                                                             \
      docstring(entries, "_" #name "_backward", #name,                                              \
                tarnel_docs::BackwardDoc{TARNEL_BACKWARD_DOC_##name}),                               \
      py::arg("grad_out") TARNEL_PYARGS(name));

// An entry's arguments as Python sees them: (name, kind, default), kind one
// of row, table, real, int, flag, switch; default None but for a switch.
#define TARNEL_DESCRIBE(name, kind, default_value) arguments.append(py::make_tuple(#name, kind, default_value));
#define TARNEL_DESCRIBE_ROW(name) TARNEL_DESCRIBE(name, "row", py::none())
#define TARNEL_DESCRIBE_TABLE(name) TARNEL_DESCRIBE(name, "table", py::none())
#define TARNEL_DESCRIBE_REAL(name) TARNEL_DESCRIBE(name, "real", py::none())
#define TARNEL_DESCRIBE_INT(name) TARNEL_DESCRIBE(name, "int", py::none())
#define TARNEL_DESCRIBE_FLAG(name) TARNEL_DESCRIBE(name, "flag", py::none())
#define TARNEL_DESCRIBE_SWITCH(name, default_value) TARNEL_DESCRIBE(name, "switch", py::bool_(default_value))

// name -> {"arguments": ((name, kind, default), ...), "result": layout,
// "cotangents": count}, in binding order (tarnel.ops and the stub read it).
py::dict entry_table() {
  py::dict table;
#define TARNEL_DESCRIBE_ENTRY(name, result, cotangents)                                                  \
  {                                                                                                      \
    py::list arguments;                                                                                  \
    TARNEL_ARGS_##name(TARNEL_DESCRIBE_ROW, TARNEL_DESCRIBE_TABLE, TARNEL_DESCRIBE_REAL, TARNEL_DESCRIBE_INT, \
                       TARNEL_DESCRIBE_FLAG, TARNEL_DESCRIBE_SWITCH)                                     \
    py::dict entry;                                                                                      \
    entry["arguments"] = py::tuple(arguments);                                                           \
    entry["result"] = #result;                                                                           \
    entry["cotangents"] = cotangents;                                                                    \
    table[#name] = entry;                                                                                \
  }
  TARNEL_ENTRIES(TARNEL_DESCRIBE_ENTRY)
#undef TARNEL_DESCRIBE_ENTRY
  return table;
}

// An entry's arguments, as entry_table describes them.
py::tuple arguments_of(const py::dict& entries, const char* entry) {
  return entries[entry]["arguments"].cast<py::tuple>();
}

std::vector<std::string> argument_names(const py::dict& entries, const char* entry) {
  std::vector<std::string> names;
  for (const auto item : arguments_of(entries, entry)) {
    names.push_back(item.cast<py::tuple>()[0].cast<std::string>());
  }
  return names;
}

// pybind11 keeps the docstring pointer it is given: the texts live as long as the module.
const char* kept(std::string text) {
  static std::deque<std::string> texts;
  return texts.emplace_back(std::move(text)).c_str();
}

// The docstring of a binding: its text signature (plain names, Python
// defaults; CPython derives __text_signature__ from it), then the text. A
// backward entry takes grad_out before the forward's arguments.
std::string text_signature(const py::dict& entries, const std::string& binding, const char* entry) {
  std::string params = binding == entry ? "" : "grad_out";
  for (const auto item : arguments_of(entries, entry)) {
    const auto argument = item.cast<py::tuple>();
    params += (params.empty() ? "" : ", ") + argument[0].cast<std::string>();
    if (!argument[2].is_none()) {
      params += argument[2].cast<bool>() ? "=True" : "=False";
    }
  }
  return binding + "(" + params + ")\n--\n\n";
}

const char* docstring(const py::dict& entries, const std::string& binding, const char* entry, const char* text) {
  return kept(text_signature(entries, binding, entry) + text);
}

// Names joined by ", ", wrapped at the docstrings' width after an indent.
std::string wrapped(const std::vector<std::string>& names, const std::string& last) {
  constexpr std::size_t kWidth = 78;
  std::string text = "  ";
  std::size_t line = 2;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string word = names[i] + (i + 1 < names.size() ? "," : last);
    if (line + 1 + word.size() > kWidth && line > 2) {
      text += "\n  ";
      line = 2;
    } else if (line > 2) {
      text += " ";
      ++line;
    }
    text += word;
    line += word.size();
  }
  return text + "\n";
}

const char* docstring(const py::dict& entries, const std::string& binding, const char* entry,
                      const tarnel_docs::BackwardDoc& text) {
  const std::string name = entry;
  return kept(text_signature(entries, binding, entry) + "Reverse-mode gradient of " + name +
              ", for the autograd kernel of\ntorch.ops.tarnel." + name +
              ": the cotangents of its row inputs given the\ncotangent of its result. The values are not "
              "checked again (the forward call\nhas checked them); shapes, dtypes and devices are.\n\nArguments:\n" +
              text.grad_out + wrapped(argument_names(entries, entry), ": the forward call's arguments.") +
              "\nReturns:\n" + text.returns);
}

}  // namespace

PYBIND11_MODULE(_morvane, m) {
  namespace tn = tarnel_native;
  using tarnel_bindings::def_entry;
  namespace doc = tarnel_docs;
  // Each docstring starts with its own text signature (plain names, Python
  // defaults), which inspect.signature reads; pybind11's typed line would
  // come first and hide it.
  py::options options;
  options.disable_function_signatures();
  py::register_local_exception_translator(&tn::translate_torch_errors);
  m.def("backend_info", &backend_info, doc::kBackendInfo);
  py::module_ kernels = m.def_submodule("_kernels", doc::kKernels);
  const py::dict entries = entry_table();
  m.attr("__entries__") = entries;
  TARNEL_ENTRIES(TARNEL_BIND_ENTRY)
  TARNEL_BACKWARD_ENTRIES(TARNEL_BIND_BACKWARD)
  m.def(
      "_check_values",
      [kernels](const std::string& entry, py::args args, py::kwargs kwargs) { check_values(kernels, entry, args, kwargs); },
      py::arg("entry"), doc::kCheckValues);
  m.def("_set_row_checks", &tn::set_row_checks, py::arg("enabled"), doc::kSetRowChecks);
  m.def(
      "_cpu_capabilities",
      [] {
        std::vector<std::string> names;
        for (int level = 0; level <= static_cast<int>(tn::best_cpu_capability()); ++level) {
          names.emplace_back(tn::cpu_capability_name(static_cast<tn::CpuCapability>(level)));
        }
        return names;
      },
      doc::kCpuCapabilities);
  m.def(
      "_cpu_capability", [] { return std::string(tn::cpu_capability_name(tn::active_cpu_capability())); },
      doc::kCpuCapability);
  m.def(
      "_set_cpu_capability",
      [](const std::string& name) {
        for (int level = 0; level < tn::kCpuCapabilities; ++level) {
          if (name == tn::cpu_capability_name(static_cast<tn::CpuCapability>(level))) {
            tn::set_cpu_capability(static_cast<tn::CpuCapability>(level));
            return;
          }
        }
        throw py::value_error("CPU capability must be one of scalar, avx2, avx512, got '" + name + "'");
      },
      py::arg("name"), doc::kSetCpuCapability);
}
