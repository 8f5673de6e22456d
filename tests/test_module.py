import glob
import os
import subprocess

import pytest

import tarnel

EXPECTED_INFO = [
    ("backend", "native-extension"),
    ("cuda", True),
    ("memory_model", "tensoriterator-row-workspace"),
    ("thermal_2s", True),
    ("thermal_fo", True),
    ("solar_2s", True),
    ("solar_fo", True),
    ("level_fluxes", True),
    ("solar_brdf", True),
    ("thermal_brdf", True),
    ("solar_surface_leaving", True),
    ("vantel_style_module", True),
]


def test_backend_info_entries_in_order(native):
    assert list(native.backend_info().items()) == EXPECTED_INFO


def test_backend_info_is_a_new_dict_each_call(native):
    first = native.backend_info()
    first["cuda"] = False
    first["extra"] = 1
    assert list(native.backend_info().items()) == EXPECTED_INFO


def other_interpreters():
    root = subprocess.run(["pyenv", "root"], capture_output=True, text=True).stdout.strip()
    root = root or os.path.expanduser("~/.pyenv")
    found = sorted(glob.glob(os.path.join(root, "versions", "3.1[1-9].*", "bin", "python3")))
    return found[:1]


@pytest.mark.parametrize("python", other_interpreters() or [None])
def test_other_interpreter_version_is_refused(native, python):
    if python is None:
        pytest.skip("no CPython other than 3.10 on this machine")
    script = (
        "import importlib.machinery as m, importlib.util as u, sys\n"
        "loader = m.ExtensionFileLoader('_morvane', sys.argv[1])\n"
        "spec = u.spec_from_file_location('_morvane', sys.argv[1], loader=loader)\n"
        "try:\n"
        "    u.module_from_spec(spec)\n"
        "except ImportError as e:\n"
        "    print(e)\n"
        "    print(sys.version)\n"
    )
    result = subprocess.run([python, "-c", script, native.__file__], capture_output=True, text=True, timeout=120)
    message, version = result.stdout.splitlines()[:2]
    assert message == (
        "Python version mismatch: module was compiled for Python 3.10, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_package_holds_both_libraries_side_by_side(native):
    package_dir = os.path.dirname(tarnel.__file__)
    assert os.path.dirname(native.__file__) == package_dir
    assert os.path.isfile(os.path.join(package_dir, "libquendor.so"))
    assert os.path.basename(os.path.dirname(package_dir)) == "site-packages"
