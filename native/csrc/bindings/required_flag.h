// A flag without a default: True or False as for any flag, but None, which
// would otherwise convert to False, is refused like a missing argument.
#pragma once

#include <pybind11/pybind11.h>

struct RequiredFlag {
  bool value = false;
};

namespace pybind11::detail {
template <>
struct type_caster<RequiredFlag> {
  PYBIND11_TYPE_CASTER(RequiredFlag, const_name("bool"));

  bool load(handle source, bool convert) {
    if (source.is_none()) {
      return false;
    }
    type_caster<bool> flag;
    if (!flag.load(source, convert)) {
      return false;
    }
    value.value = static_cast<bool>(flag);
    return true;
  }
};
}  // namespace pybind11::detail
