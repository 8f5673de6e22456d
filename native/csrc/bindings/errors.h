// Translation of PyTorch's C++ errors for the module's Python callers.
#pragma once

#include <exception>

#include <Python.h>
#include <c10/util/Exception.h>

namespace tarnel_native {

// Check failures reach Python with their message alone (no C++ backtrace);
// a dtype without a kernel is a NotImplementedError and a value outside the
// models' domain a ValueError, as in PyTorch itself.
inline void translate_torch_errors(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const c10::NotImplementedError& e) {
    PyErr_SetString(PyExc_NotImplementedError, e.what_without_backtrace());
  } catch (const c10::ValueError& e) {
    PyErr_SetString(PyExc_ValueError, e.what_without_backtrace());
  } catch (const c10::Error& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what_without_backtrace());
  }
}

}  // namespace tarnel_native
