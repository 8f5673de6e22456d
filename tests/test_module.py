import glob
import inspect
import os
import pydoc
import re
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


# ---- bindings ----------------------------------------------------------------------------

T, F, I, B = "torch.Tensor", "typing.SupportsFloat", "typing.SupportsInt", "bool"
BINDINGS = [
    ("thermal_2s", [(n, T) for n in "tau omega asymm scaling planck surfbb emissivity albedo".split()]
     + [(n, F) for n in "stream_value user_stream thermal_tcutoff".split()] + [("return_profile", B, False)]),
    ("thermal_2s_packed", [(n, T) for n in "tau omega asymm scaling planck surfbb emissivity albedo brdf_f ubrdf_f".split()]
     + [(n, F) for n in "stream_value user_stream thermal_tcutoff".split()]
     + [("return_profile", B, False), ("return_fluxes", B, False), ("do_upwelling", B, True),
        ("do_dnwelling", B, False), ("use_brdf", B, False)]),
    ("thermal_2s_flux", [(n, T) for n in "tau omega asymm scaling planck surfbb emissivity albedo brdf_f ubrdf_f".split()]
     + [(n, F) for n in "stream_value user_stream thermal_tcutoff".split()]
     + [("do_upwelling", B, True), ("do_dnwelling", B, False), ("use_brdf", B, False)]),
    ("thermal_fo", [(n, T) for n in "tau omega scaling planck surfbb emissivity heights xfine wfine cota cotfine csqfine".split()]
     + [("rayconv", F), ("do_nadir", B), ("do_optical_deltam_scaling", B, True), ("do_source_deltam_scaling", B, False),
        ("return_components", B, False), ("return_profile", B, False)]),
    ("thermal_fo_flux_correction", [(n, T) for n in "tau omega scaling planck surfbb emissivity mu_nodes mu_weights".split()]
     + [("stream_value", F), ("do_optical_deltam_scaling", B, True), ("do_source_deltam_scaling", B, False)]),
    ("solar_2s", [(n, T) for n in "tau omega asymm scaling albedo flux_factor chapman pxsq px0x".split()]
     + [(n, F) for n in "stream_value x0 user_stream user_secant azmfac px11 ulp".split()]
     + [("return_profile", B, False), ("plane_parallel_chapman", B, False)]),
    ("solar_fo", [(n, T) for n in ("tau omega scaling albedo flux_factor exact_scatter inv_layer_thickness sunpathsnl "
                                   "cota cotfine csqfine wfine xfine sunpathsfine nfinedivs ntraversefine").split()]
     + [("mu0", F), ("rayconv", F), ("ntrav_nl", I), ("do_nadir", B), ("return_components", B, False),
        ("return_profile", B, False)]),
    ("solar_fo_plane_parallel", [(n, T) for n in "tau omega scaling surface_reflectance flux_factor exact_scatter".split()]
     + [("mu0", F), ("user_stream", F), ("return_profile", B, False)]),
    ("solar_fo_flux_correction", [(n, T) for n in "tau omega scaling surface_reflectance flux_factor".split()]
     + [("stream_value", F), ("mu0", F), ("do_optical_deltam_scaling", B, True)]),
]
SOLAR_SURFACE = [(n, T) for n in ("tau omega asymm scaling albedo flux_factor brdf_f0 brdf_f ubrdf_f slterm_isotropic "
                                  "slterm_f0 chapman pxsq px0x").split()] + \
    [(n, F) for n in "stream_value x0 user_stream user_secant azmfac px11 ulp".split()]
SOLAR_FLAGS = [("do_upwelling", B, True), ("do_dnwelling", B, False), ("use_brdf", B, False),
               ("use_surface_leaving", B, False), ("sl_isotropic", B, True), ("plane_parallel_chapman", B, False)]
BINDINGS += [
    ("solar_2s_packed", SOLAR_SURFACE + [("return_profile", B, False), ("return_fluxes", B, False)] + SOLAR_FLAGS),
    ("solar_2s_flux", SOLAR_SURFACE + SOLAR_FLAGS),
]


def signature(name, params):
    def one(p):
        return f"{p[0]}: {p[1]}" + (f" = {p[2]}" if len(p) == 3 else "")
    return f"{name}({', '.join(one(p) for p in params)}) -> torch.Tensor"


def test_module_attributes_in_binding_order(native):
    own = [k for k in vars(native) if not k.startswith("__")]
    assert [k for k in vars(native._kernels) if not k.startswith("__")] == [name for name, _ in BINDINGS]
    assert own == ["backend_info", "_kernels"] + [name for name, _ in BINDINGS] + \
        ["_solar_fo_plane_parallel_backward", "_solar_fo_flux_correction_backward",
         "_thermal_fo_flux_correction_backward", "_thermal_2s_backward", "_thermal_2s_packed_backward",
         "_thermal_2s_flux_backward", "_solar_fo_backward", "_thermal_fo_backward", "_solar_2s_backward",
         "_solar_2s_packed_backward", "_solar_2s_flux_backward", "_check_values", "_set_row_checks",
         "_cpu_capabilities",
         "_cpu_capability", "_set_cpu_capability"]


def expected_parameters(params):
    return [(p[0], inspect.Parameter.POSITIONAL_OR_KEYWORD, p[2] if len(p) == 3 else inspect.Parameter.empty)
            for p in params]


@pytest.mark.parametrize("name,params", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_text_signature_gives_the_parameters(native, name, params):
    found = inspect.signature(native.__dict__[name]).parameters.values()
    # type() too: a default of 1 would compare equal to True.
    assert [(p.name, p.kind, p.default, type(p.default)) for p in found] == \
        [(*e, type(e[2])) for e in expected_parameters(params)]


@pytest.mark.parametrize("name,params", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_table_matches_the_binding_itself(native, name, params):
    # The docstring's signature is hand-written; pybind11 still lists the real
    # one (names, types, defaults) when a call does not match it.
    with pytest.raises(TypeError) as error:
        native.__dict__[name]()
    assert f"1. {signature(name, params)[len(name):]}\n" in str(error.value)


PRIVATE_SIGNATURES = [("backend_info", "()"), ("_check_values", "(entry, *args, **kwargs)"),
                      ("_set_row_checks", "(enabled)"),
                      ("_solar_fo_plane_parallel_backward", "(grad_out, tau, omega, scaling, surface_reflectance, "
                       "flux_factor, exact_scatter, mu0, user_stream, return_profile=False)"),
                      ("_solar_fo_flux_correction_backward", "(grad_out, tau, omega, scaling, surface_reflectance, "
                       "flux_factor, stream_value, mu0, do_optical_deltam_scaling=True)"),
                      ("_thermal_fo_flux_correction_backward", "(grad_out, tau, omega, scaling, planck, surfbb, "
                       "emissivity, mu_nodes, mu_weights, stream_value, do_optical_deltam_scaling=True, "
                       "do_source_deltam_scaling=False)"),
                      ("_thermal_2s_backward", "(grad_out, tau, omega, asymm, scaling, planck, surfbb, emissivity, "
                       "albedo, stream_value, user_stream, thermal_tcutoff, return_profile=False)"),
                      ("_thermal_2s_packed_backward", "(grad_out, tau, omega, asymm, scaling, planck, surfbb, "
                       "emissivity, albedo, brdf_f, ubrdf_f, stream_value, user_stream, thermal_tcutoff, "
                       "return_profile=False, return_fluxes=False, do_upwelling=True, do_dnwelling=False, "
                       "use_brdf=False)"),
                      ("_thermal_2s_flux_backward", "(grad_out, tau, omega, asymm, scaling, planck, surfbb, "
                       "emissivity, albedo, brdf_f, ubrdf_f, stream_value, user_stream, thermal_tcutoff, "
                       "do_upwelling=True, do_dnwelling=False, use_brdf=False)"),
                      ("_solar_fo_backward", "(grad_out, tau, omega, scaling, albedo, flux_factor, exact_scatter, "
                       "inv_layer_thickness, sunpathsnl, cota, cotfine, csqfine, wfine, xfine, sunpathsfine, "
                       "nfinedivs, ntraversefine, mu0, rayconv, ntrav_nl, do_nadir, return_components=False, "
                       "return_profile=False)"),
                      ("_thermal_fo_backward", "(grad_out, tau, omega, scaling, planck, surfbb, emissivity, heights, "
                       "xfine, wfine, cota, cotfine, csqfine, rayconv, do_nadir, do_optical_deltam_scaling=True, "
                       "do_source_deltam_scaling=False, return_components=False, return_profile=False)"),
                      ("_solar_2s_backward", "(grad_out, tau, omega, asymm, scaling, albedo, flux_factor, chapman, "
                       "pxsq, px0x, stream_value, x0, user_stream, user_secant, azmfac, px11, ulp, "
                       "return_profile=False, plane_parallel_chapman=False)"),
                      ("_solar_2s_packed_backward", "(grad_out, tau, omega, asymm, scaling, albedo, flux_factor, "
                       "brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, chapman, pxsq, px0x, stream_value, "
                       "x0, user_stream, user_secant, azmfac, px11, ulp, return_profile=False, return_fluxes=False, "
                       "do_upwelling=True, do_dnwelling=False, use_brdf=False, use_surface_leaving=False, "
                       "sl_isotropic=True, plane_parallel_chapman=False)"),
                      ("_solar_2s_flux_backward", "(grad_out, tau, omega, asymm, scaling, albedo, flux_factor, "
                       "brdf_f0, brdf_f, ubrdf_f, slterm_isotropic, slterm_f0, chapman, pxsq, px0x, stream_value, "
                       "x0, user_stream, user_secant, azmfac, px11, ulp, do_upwelling=True, do_dnwelling=False, "
                       "use_brdf=False, use_surface_leaving=False, sl_isotropic=True, "
                       "plane_parallel_chapman=False)")]


@pytest.mark.parametrize("name,text", PRIVATE_SIGNATURES, ids=[s[0] for s in PRIVATE_SIGNATURES])
def test_text_signature_of_the_other_functions(native, name, text):
    assert str(inspect.signature(native.__dict__[name])) == text


# The plain types of the table's pybind11 types, as the docstrings and the stub write them.
PLAIN_TYPES = {T: "torch.Tensor", F: "float", I: "int", B: "bool"}


@pytest.mark.parametrize("name,params", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_docstring_gives_each_argument_its_type(native, name, params):
    doc = native.__dict__[name].__doc__
    # The signature line is consumed by __text_signature__, not left in the text.
    assert not doc.startswith(name + "(")
    arguments = doc.partition("\nArguments:\n")[2].partition("\nReturns:\n")[0]
    lines = re.findall(r"^  (\w+): ([\w.]+(?: = \w+)?)[ ,]", arguments, re.M)
    assert lines == [(p[0], PLAIN_TYPES[p[1]] + (f" = {p[2]}" if len(p) == 3 else "")) for p in params]
    for section in ("Returns:", "Raises:", "ValueError"):
        assert section in doc


@pytest.mark.parametrize("name", [s[0] for s in PRIVATE_SIGNATURES])
def test_docstring_of_the_other_functions(native, name):
    function = native.__dict__[name]
    missing = [p for p in inspect.signature(function).parameters
               if not re.search(rf"(?<![\w.]){p}(?!\w)", function.__doc__)]
    assert missing == []
    assert "Returns:" in function.__doc__


def test_help_shows_the_signature(native):
    text = pydoc.render_doc(native.thermal_fo, renderer=pydoc.plaintext)
    assert "thermal_fo(tau, omega, scaling, planck, surfbb, emissivity, heights, xfine, wfine, cota, cotfine, " \
        "csqfine, rayconv, do_nadir, do_optical_deltam_scaling=True, do_source_deltam_scaling=False, " \
        "return_components=False, return_profile=False)" in text
    assert "Returns:" in text


def test_parameter_counts(native):
    counts = [12, 18, 16, 18, 11, 18, 22, 9, 8, 29, 27]
    assert [len(p) for _, p in BINDINGS] == counts
    assert [len(inspect.signature(native.__dict__[name]).parameters) for name, _ in BINDINGS] == counts


def test_reinitialisation_returns_the_cached_module(native):
    import importlib.util
    spec = importlib.util.find_spec("tarnel._morvane")
    assert importlib.util.module_from_spec(spec) is native
