"""The type stub of the native module, as installed beside it."""
import ast
import importlib.util
import inspect
import os

import pytest

import tarnel
from test_module import BINDINGS, PLAIN_TYPES, PRIVATE_SIGNATURES

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PACKAGE_DIR = os.path.dirname(tarnel.__file__)


def installed_stub():
    with open(os.path.join(PACKAGE_DIR, "_morvane.pyi")) as f:
        tree = ast.parse(f.read())
    # Functions, and the kernels' submodule as an annotated name.
    return {node.name if isinstance(node, ast.FunctionDef) else node.target.id: node for node in tree.body
            if isinstance(node, (ast.FunctionDef, ast.AnnAssign))}


def stub_parameters(function):
    """(name, kind, default) of a stub function, in the terms of inspect."""
    a = function.args
    positional = a.posonlyargs + a.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(a.defaults)) + \
        [ast.literal_eval(d) for d in a.defaults]
    kinds = [inspect.Parameter.POSITIONAL_ONLY] * len(a.posonlyargs) + \
        [inspect.Parameter.POSITIONAL_OR_KEYWORD] * len(a.args)
    found = [(p.arg, kind, default) for p, kind, default in zip(positional, kinds, defaults)]
    if a.vararg:
        found.append((a.vararg.arg, inspect.Parameter.VAR_POSITIONAL, inspect.Parameter.empty))
    found += [(p.arg, inspect.Parameter.KEYWORD_ONLY, ast.literal_eval(d) if d else inspect.Parameter.empty)
              for p, d in zip(a.kwonlyargs, a.kw_defaults)]
    if a.kwarg:
        found.append((a.kwarg.arg, inspect.Parameter.VAR_KEYWORD, inspect.Parameter.empty))
    return found


def test_package_ships_the_stub_and_the_typed_marker():
    marker = os.path.join(PACKAGE_DIR, "py.typed")
    assert os.path.isfile(marker) and os.path.getsize(marker) == 0
    # The installed stub is the one the source tree's argument lists give, not a stale copy.
    spec = importlib.util.spec_from_file_location("write_stub", os.path.join(ROOT, "cmake", "write_stub.py"))
    write_stub = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(write_stub)
    with open(os.path.join(PACKAGE_DIR, "_morvane.pyi")) as installed, \
            open(os.path.join(ROOT, "native", "csrc", "native_dispatch", "models.h")) as models:
        assert installed.read() == write_stub.stub(models.read())


def test_stub_declares_exactly_the_module_functions(native):
    own = [k for k in vars(native) if not k.startswith("__")]
    assert list(installed_stub()) == own


@pytest.mark.parametrize("name", [b[0] for b in BINDINGS] + [s[0] for s in PRIVATE_SIGNATURES])
def test_stub_parameters_match_the_signature(native, name):
    live = [(p.name, p.kind, p.default) for p in inspect.signature(native.__dict__[name]).parameters.values()]
    stub = stub_parameters(installed_stub()[name])
    # type() too: a default of 1 would compare equal to True.
    assert [(*p, type(p[2])) for p in stub] == [(*p, type(p[2])) for p in live]


@pytest.mark.parametrize("name,params", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_stub_types_of_the_models(name, params):
    function = installed_stub()[name]
    assert [ast.unparse(p.annotation) for p in function.args.args] == [PLAIN_TYPES[p[1]] for p in params]
    assert ast.unparse(function.returns) == "torch.Tensor"


def test_stub_types_of_the_other_functions():
    stub = installed_stub()
    assert ast.unparse(stub["backend_info"].returns).startswith("dict[")
    assert ast.unparse(stub["_set_row_checks"].returns) == "bool"
    assert ast.unparse(stub["_check_values"].returns) == "None"
    assert ast.unparse(stub["_solar_fo_plane_parallel_backward"].returns) == "tuple[" + ", ".join(["torch.Tensor"] * 6) + "]"
    assert ast.unparse(stub["_solar_fo_flux_correction_backward"].returns) == "tuple[" + ", ".join(["torch.Tensor"] * 5) + "]"
    for name in ("_thermal_fo_flux_correction_backward", "_solar_fo_backward", "_thermal_fo_backward"):
        assert ast.unparse(stub[name].returns) == "tuple[" + ", ".join(["torch.Tensor"] * 6) + "]", name
    for name, count in [("_thermal_2s_backward", 8), ("_thermal_2s_packed_backward", 10),
                        ("_thermal_2s_flux_backward", 10)]:
        assert ast.unparse(stub[name].returns) == "tuple[" + ", ".join(["torch.Tensor"] * count) + "]"
    assert ast.unparse(stub["_solar_2s_backward"].returns) == "tuple[" + ", ".join(["torch.Tensor"] * 6) + "]"
    for name in ("_solar_2s_packed_backward", "_solar_2s_flux_backward"):
        assert ast.unparse(stub[name].returns) == "tuple[" + ", ".join(["torch.Tensor"] * 11) + "]"
