# Locates the PyTorch of the Python that runs the build and describes it as
# imported interface targets. Both libraries link against these libraries by
# name and find them at run time through their run path.

find_package(Python 3.10 EXACT REQUIRED COMPONENTS Interpreter Development.Module)
find_package(CUDAToolkit REQUIRED)

execute_process(
  COMMAND "${Python_EXECUTABLE}" -c
    "import os, sysconfig, torch, pybind11; print(os.path.dirname(torch.__file__)); print(pybind11.get_include()); print(sysconfig.get_config_var('EXT_SUFFIX')); print(int(torch._C._GLIBCXX_USE_CXX11_ABI))"
  OUTPUT_VARIABLE _tarnel_py_out
  OUTPUT_STRIP_TRAILING_WHITESPACE
  COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "\n" ";" _tarnel_py_out "${_tarnel_py_out}")
list(GET _tarnel_py_out 0 TARNEL_TORCH_DIR)
list(GET _tarnel_py_out 1 TARNEL_PYBIND11_INCLUDE)
list(GET _tarnel_py_out 2 TARNEL_EXT_SUFFIX)
list(GET _tarnel_py_out 3 TARNEL_CXX11_ABI)
set(TARNEL_TORCH_LIB "${TARNEL_TORCH_DIR}/lib")

# PyTorch libraries are recorded as needed even where only their static
# initialisers are used (libtorch.so forwards to the others); everything else
# is linked as needed.
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_NO_AS_NEEDED_SUPPORTED TRUE)

add_library(tarnel_torch_base INTERFACE)
target_include_directories(tarnel_torch_base SYSTEM INTERFACE
  "${TARNEL_TORCH_DIR}/include"
  "${TARNEL_TORCH_DIR}/include/torch/csrc/api/include")
target_compile_definitions(tarnel_torch_base INTERFACE _GLIBCXX_USE_CXX11_ABI=${TARNEL_CXX11_ABI})
target_link_libraries(tarnel_torch_base INTERFACE
  "$<LINK_LIBRARY:NO_AS_NEEDED,${TARNEL_TORCH_LIB}/libtorch.so,${TARNEL_TORCH_LIB}/libtorch_cpu.so,${TARNEL_TORCH_LIB}/libc10.so>")

add_library(tarnel_torch_cuda INTERFACE)
target_link_libraries(tarnel_torch_cuda INTERFACE
  tarnel_torch_base
  "$<LINK_LIBRARY:NO_AS_NEEDED,${TARNEL_TORCH_LIB}/libtorch_cuda.so,${TARNEL_TORCH_LIB}/libc10_cuda.so>"
  CUDA::cudart)

# The module's pybind11 comes first on the include path, ahead of the copy
# that PyTorch bundles, so that its signatures are the ones users see.
add_library(tarnel_torch_python INTERFACE)
target_include_directories(tarnel_torch_python SYSTEM BEFORE INTERFACE "${TARNEL_PYBIND11_INCLUDE}")
target_include_directories(tarnel_torch_python SYSTEM INTERFACE ${Python_INCLUDE_DIRS})
target_link_libraries(tarnel_torch_python INTERFACE
  tarnel_torch_base
  "$<LINK_LIBRARY:NO_AS_NEEDED,${TARNEL_TORCH_LIB}/libtorch_python.so>")

set(TARNEL_NVCC_FLAGS
  --extended-lambda
  --expt-relaxed-constexpr
  -D__CUDA_NO_HALF_OPERATORS__
  -D__CUDA_NO_HALF_CONVERSIONS__
  -D__CUDA_NO_BFLOAT16_CONVERSIONS__
  -D__CUDA_NO_HALF2_OPERATORS__)
