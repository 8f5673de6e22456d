"""The two shared libraries as the dynamic loader and the CUDA runtime see them."""
import os
import re
import subprocess
import sys

import pytest

import tarnel

PACKAGE = os.path.dirname(tarnel.__file__)
LIBRARY = os.path.join(PACKAGE, "libquendor.so")
RUNPATH = ["$ORIGIN", "$ORIGIN/../torch/lib", "$ORIGIN/../nvidia/cu13/lib"]
SASS_ARCHS = {"sm_75", "sm_80", "sm_86", "sm_89", "sm_90", "sm_90a", "sm_100", "sm_100a",
              "sm_110a", "sm_120", "sm_120a"}
CUOBJDUMP = os.path.join(sys.prefix, "lib", "python3.10", "site-packages", "nvidia", "cu13", "bin", "cuobjdump")


def dynamic_section(path):
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True).stdout
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[(.+?)\]", out)
    runpath = re.findall(r"\(RUNPATH\)\s+Library runpath: \[(.+?)\]", out)
    rpath = re.findall(r"\(RPATH\)", out)
    return needed, runpath, rpath


def test_library_dependencies_and_runpath():
    needed, runpath, rpath = dynamic_section(LIBRARY)
    assert sorted(needed) == sorted([
        "libcudart.so.13", "libtorch.so", "libtorch_cpu.so", "libtorch_cuda.so", "libc10.so",
        "libc10_cuda.so", "libstdc++.so.6", "libgcc_s.so.1", "libc.so.6"])
    assert runpath == [":".join(RUNPATH)] and not rpath


def test_module_dependencies_and_runpath(native):
    needed, runpath, rpath = dynamic_section(native.__file__)
    torch_and_library = {"libquendor.so", "libtorch_python.so", "libtorch.so", "libtorch_cpu.so", "libc10.so"}
    assert torch_and_library <= set(needed)
    # Only the CUDA library talks to the CUDA runtime.
    assert not [n for n in needed if "cuda" in n or "cudart" in n]
    assert runpath == [":".join(RUNPATH)] and not rpath


def dynamic_symbols(path, defined):
    flag = "--defined-only" if defined else "--undefined-only"
    out = subprocess.run(["nm", "-D", "-C", flag, path], check=True, capture_output=True, text=True).stdout
    symbols = (re.match(r"^\s*(?:[0-9a-f]+\s+)?\w\s+(.*)$", line).group(1) for line in out.splitlines())
    return {s for s in symbols if s.startswith("tarnel_native::")}


def test_module_calls_the_cuda_backends_as_linked_functions(native):
    backend = "tarnel_native::solar_fo_plane_parallel_cuda(at::TensorIterator&, tarnel_native::SolarFoPpParams const&)"
    assert backend in dynamic_symbols(native.__file__, defined=False)
    # The library exports its backends and nothing else of its own.
    exported = dynamic_symbols(LIBRARY, defined=True)
    assert exported and all(re.match(r"tarnel_native::\w+_cuda\(at::TensorIterator&", s) for s in exported)
    assert backend in exported


@pytest.fixture(scope="module")
def registered_image(tmp_path_factory):
    """The linked fat binary that the library registers at load."""
    path = tmp_path_factory.mktemp("fatbin") / "registered.fatbin"
    subprocess.run(["objcopy", "-O", "binary", "--only-section=.nv_fatbin", LIBRARY, str(path)], check=True)
    assert path.stat().st_size > 0
    return str(path)


def cuobjdump(*args):
    return subprocess.run([CUOBJDUMP, *args], capture_output=True, text=True)


def test_registered_image_has_sass_for_every_architecture_and_no_ptx(registered_image):
    if os.environ.get("TARNEL_CUDA_ARCHS"):
        pytest.skip("library built for a single architecture (TARNEL_CUDA_ARCHS)")
    elves = cuobjdump("-lelf", registered_image).stdout
    assert set(re.findall(r"\.(sm_\w+)\.cubin", elves)) == SASS_ARCHS
    assert len(elves.splitlines()) == len(SASS_ARCHS)  # one linked image per architecture
    listing = cuobjdump("-lptx", registered_image)
    assert "ptx" not in listing.stdout.lower() or "No PTX" in listing.stdout + listing.stderr


CHUNK_BACKENDS = ["thermal_2s_cuda", "thermal_2s_flux_cuda", "thermal_2s_prop_flux_cuda", "solar_2s_cuda",
                  "solar_2s_flux_cuda", "solar_2s_prop_flux_cuda", "thermal_fo_cuda", "thermal_fo_flux_correction_cuda",
                  "solar_fo_cuda", "solar_fo_plane_parallel_cuda", "solar_fo_plane_parallel_backward_cuda",
                  "solar_fo_flux_correction_backward_cuda", "thermal_fo_flux_correction_backward_cuda",
                  "thermal_2s_backward_cuda", "thermal_2s_flux_backward_cuda",
                  "solar_fo_backward_cuda", "thermal_fo_backward_cuda",
                  "solar_2s_backward_cuda", "solar_2s_flux_backward_cuda"]
STAGES = ["SolarFoExtinctionStage", "SolarFoFineAttenuationStage", "SolarFoEndpointStage"]


def test_registered_image_carries_every_kernel_for_every_architecture(registered_image):
    out = cuobjdump("-symbols", registered_image).stdout
    per_arch = out.split("Fatbin elf code:")[1:]
    assert len(per_arch) == (1 if os.environ.get("TARNEL_CUDA_ARCHS") else len(SASS_ARCHS))
    for listing in per_arch:
        entries = re.findall(r"STO_ENTRY\s+(\S+)", listing)
        names = subprocess.run(["c++filt"], input="\n".join(entries), capture_output=True, text=True).stdout.split("\n")
        assert len(entries) == 46
        for backend in CHUNK_BACKENDS:  # float and double each
            assert sum("element_kernel" in n and f"::{backend}(" in n for n in names) == 2, backend
        assert sum("elementwise_kernel" in n and "solar_fo_flux_correction_cuda(" in n for n in names) == 2
        for stage in STAGES:
            assert sum("staging_kernel" in e and stage in e for e in entries) == 2, stage


def test_missing_cuda_library_fails_the_import_with_the_loader_message(native, tmp_path):
    package = tmp_path / "tarnel"
    package.mkdir()
    for name in ("__init__.py", os.path.basename(native.__file__)):
        (package / name).write_bytes(open(os.path.join(PACKAGE, name), "rb").read())
    script = "import sys; sys.path.insert(0, sys.argv[1]); import torch\nfrom tarnel import _morvane"
    result = subprocess.run([sys.executable, "-c", script, str(tmp_path)], capture_output=True, text=True)
    assert result.returncode != 0
    assert "ImportError: libquendor.so: cannot open shared object file: No such file or directory" in result.stderr
