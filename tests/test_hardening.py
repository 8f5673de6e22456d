"""Hardened edges of the entries: 64-bit table counts, the models' domain
(ValueError on the CPU, NaN rows on CUDA), valid inputs that used to give
NaN, unusual tensor kinds, and thin layers in float."""
import math
import time

import numpy as np
import pytest
import torch

import tarnel
from test_first_order import host_solar_fo, solar_fo_case, thermal_fo_case
from test_solar_2s import SCALARS as SOLAR_SCALARS
from test_solar_2s import solar_inputs
from test_thermal_2s import thermal_inputs

ROWS, NLAY = 7, 5
THERMAL_SCALARS = dict(stream_value=0.5, user_stream=0.7, thermal_tcutoff=1e-8)
THERMAL_KEYS = ["tau", "omega", "asymm", "scaling", "planck", "surfbb", "emissivity", "albedo"]
SOLAR_KEYS = ["tau", "omega", "asymm", "scaling", "albedo", "flux_factor"]
SOLAR_SURFACE = ["brdf_f0", "brdf_f", "ubrdf_f", "slterm_isotropic", "slterm_f0"]
SOLAR_TABLES = ["chapman", "pxsq", "px0x"]
SOLAR_FLAGS = dict(use_brdf=True, use_surface_leaving=True, sl_isotropic=False, do_dnwelling=True)


def thermal_2s_args(dtype):
    t = thermal_inputs(ROWS, NLAY, dtype)
    return dict({k: t[k] for k in THERMAL_KEYS}, **THERMAL_SCALARS, return_profile=True)


def thermal_2s_packed_args(dtype):
    return dict(thermal_inputs(ROWS, NLAY, dtype), **THERMAL_SCALARS, return_profile=True, return_fluxes=True,
                do_dnwelling=True, use_brdf=True)


def thermal_2s_flux_args(dtype):
    return dict(thermal_inputs(ROWS, NLAY, dtype), **THERMAL_SCALARS, do_dnwelling=True, use_brdf=True)


def thermal_fo_args(dtype):
    t, p = thermal_fo_case(ROWS, NLAY, dtype=dtype)
    return dict(t, rayconv=p, do_nadir=False, return_profile=True, return_components=True)


def thermal_fo_flux_correction_args(dtype):
    t, _ = thermal_fo_case(ROWS, NLAY, dtype=dtype)
    return dict({k: t[k] for k in ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"]},
                mu_nodes=torch.tensor([0.2, 0.6, 0.9], dtype=dtype),
                mu_weights=torch.tensor([0.3, 0.3, 0.4], dtype=dtype), stream_value=0.5,
                do_source_deltam_scaling=True)


def solar_2s_args(dtype):
    t = solar_inputs(ROWS, NLAY, dtype)
    return dict({k: t[k] for k in SOLAR_KEYS + SOLAR_TABLES}, **SOLAR_SCALARS, return_profile=True)


def solar_2s_packed_args(dtype):
    return dict(solar_inputs(ROWS, NLAY, dtype), **SOLAR_SCALARS, **SOLAR_FLAGS, return_profile=True,
                return_fluxes=True)


def solar_2s_flux_args(dtype):
    return dict(solar_inputs(ROWS, NLAY, dtype), **SOLAR_SCALARS, **SOLAR_FLAGS)


def solar_fo_args(dtype):
    t, s = solar_fo_case(ROWS, NLAY, view_zenith_deg=30.0, dtype=dtype)
    t["nfinedivs"][1] = 5  # a table whose values matter to the result
    return dict(t, **s, do_nadir=False, return_profile=True, return_components=True)


def solar_fo_plane_parallel_args(dtype):
    t, _ = solar_fo_case(ROWS, NLAY, dtype=dtype)
    return dict(tau=t["tau"], omega=t["omega"], scaling=t["scaling"], surface_reflectance=t["albedo"],
                flux_factor=t["flux_factor"], exact_scatter=t["exact_scatter"], mu0=0.6, user_stream=0.8,
                return_profile=True)


def solar_fo_flux_correction_args(dtype):
    t, _ = solar_fo_case(ROWS, NLAY, dtype=dtype)
    return dict(tau=t["tau"], omega=t["omega"], scaling=t["scaling"], surface_reflectance=t["albedo"],
                flux_factor=t["flux_factor"], stream_value=0.5, mu0=0.6)


ENTRY_ARGS = {
    "thermal_2s": thermal_2s_args,
    "thermal_2s_packed": thermal_2s_packed_args,
    "thermal_2s_flux": thermal_2s_flux_args,
    "thermal_fo": thermal_fo_args,
    "thermal_fo_flux_correction": thermal_fo_flux_correction_args,
    "solar_2s": solar_2s_args,
    "solar_2s_packed": solar_2s_packed_args,
    "solar_2s_flux": solar_2s_flux_args,
    "solar_fo": solar_fo_args,
    "solar_fo_plane_parallel": solar_fo_plane_parallel_args,
    "solar_fo_flux_correction": solar_fo_flux_correction_args,
}
ENTRIES = list(ENTRY_ARGS)
TWO_STREAM = [e for e in ENTRIES if "_2s" in e]


def call(native, entry, args):
    return getattr(native, entry)(**args)


def rows_of(args):
    """Keys of the per-row tensors of a call (the tables have other sizes)."""
    return [k for k, v in args.items() if isinstance(v, torch.Tensor) and v.dim() and v.shape[0] == ROWS]


# ---- host-run CUDA backends, shaped like the entries' results --------------------------------

THERMAL_ORDER = THERMAL_KEYS + ["brdf_f", "ubrdf_f"]
SOLAR_RECORD = ["return_profile", "return_fluxes", "do_upwelling", "do_dnwelling", "use_brdf", "use_surface_leaving",
                "sl_isotropic", "plane_parallel_chapman"]


def nan_rows(a, width):
    return torch.full((a["tau"].shape[0], width), float("nan"), dtype=a["tau"].dtype)


def host_thermal_2s(helpers, a, fluxes_only=False):
    a = dict(dict(brdf_f=a["albedo"], ubrdf_f=a["albedo"], return_profile=False, return_fluxes=False,
                  do_upwelling=True, do_dnwelling=False, use_brdf=False), **a)
    nlay = a["tau"].shape[1]
    inputs = [a[k] for k in THERMAL_ORDER]
    scalars = [a[k] for k in THERMAL_SCALARS]
    if fluxes_only:
        out = nan_rows(a, 2 * (nlay + 1))
        helpers.host_cuda.thermal_2s_flux(out, inputs, *scalars, a["do_upwelling"], a["do_dnwelling"], a["use_brdf"])
        return out.reshape(-1, nlay + 1, 2)
    width = (nlay + 1 if a["return_profile"] else 1) + (4 * (nlay + 1) if a["return_fluxes"] else 0)
    out = nan_rows(a, width)
    return helpers.host_cuda.thermal_2s(out, inputs, *scalars, a["return_profile"], a["return_fluxes"],
                                        a["do_upwelling"], a["do_dnwelling"], a["use_brdf"])


def host_solar_2s(helpers, a, fluxes_only=False):
    rows, nlay = a["tau"].shape
    surface = dict(brdf_f0=torch.zeros(rows, 2), brdf_f=torch.zeros(rows, 2), ubrdf_f=torch.zeros(rows, 2),
                   slterm_isotropic=torch.zeros(rows), slterm_f0=torch.zeros(rows, 2))
    surface = {k: v.to(a["tau"].dtype) for k, v in surface.items()}
    a = dict(dict(surface, return_profile=False, return_fluxes=False, do_upwelling=True, do_dnwelling=False,
                  use_brdf=False, use_surface_leaving=False, sl_isotropic=True, plane_parallel_chapman=False), **a)
    inputs = [a[k] for k in SOLAR_KEYS + SOLAR_SURFACE]
    scalars = [a[k] for k in SOLAR_SCALARS]
    tables = [a[k] for k in SOLAR_TABLES]
    if fluxes_only:
        flags = [a[k] if k not in ("return_profile", "return_fluxes") else k == "return_fluxes" for k in SOLAR_RECORD]
        out = nan_rows(a, 2 * (nlay + 1))
        helpers.host_cuda.solar_2s(out, inputs, *tables, scalars, flags, True)
        return out.reshape(-1, nlay + 1, 2)
    width = (nlay + 1 if a["return_profile"] else 1) + (4 * (nlay + 1) if a["return_fluxes"] else 0)
    out = nan_rows(a, width)
    return helpers.host_cuda.solar_2s(out, inputs, *tables, scalars, [a[k] for k in SOLAR_RECORD], False)


def host_thermal_fo(helpers, a):
    heights = a["heights"]
    tables = [heights[:-1] - heights[1:]] + [a[k] for k in ["xfine", "wfine", "cota", "cotfine", "csqfine"]]
    row = [a[k] for k in ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"]]
    components, profile = a.get("return_components", False), a.get("return_profile", False)
    out = nan_rows(a, (a["tau"].shape[1] + 1 if profile else 1) * (3 if components else 1))
    helpers.host_cuda.thermal_fo(out, row, tables, a["rayconv"], a["do_nadir"], a.get("do_optical_deltam_scaling", True),
                                 a.get("do_source_deltam_scaling", False), components, profile)
    return out if components or profile else out[:, 0]


def host_thermal_correction(helpers, a):
    nlay = a["tau"].shape[1]
    row = [a[k] for k in ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"]]
    out = nan_rows(a, 4 * (nlay + 1))
    helpers.host_cuda.thermal_fo_flux_correction(out, row, a["mu_nodes"], a["mu_weights"], a["stream_value"],
                                                 a.get("do_optical_deltam_scaling", True),
                                                 a.get("do_source_deltam_scaling", False))
    return out.reshape(-1, 4, nlay + 1)


def host_solar_correction(helpers, a):
    nlay = a["tau"].shape[1]
    out = nan_rows(a, 4 * (nlay + 1))
    helpers.host_cuda.solar_fo_flux_correction(
        out, [a[k] for k in ["tau", "omega", "scaling", "surface_reflectance", "flux_factor"]], a["stream_value"],
        a["mu0"], a.get("do_optical_deltam_scaling", True))
    return out.reshape(-1, 4, nlay + 1)


def host_pp(helpers, a):
    out = nan_rows(a, a["tau"].shape[1] + 1 if a["return_profile"] else 1)
    return helpers.host_cuda.solar_fo_plane_parallel(
        out, *(a[k] for k in ["tau", "omega", "scaling", "surface_reflectance", "flux_factor", "exact_scatter"]),
        a["mu0"], a["user_stream"], a["return_profile"])


def host_solar_fo_entry(helpers, a):
    return host_solar_fo(helpers, a, a, a["do_nadir"], a["return_components"], a["return_profile"])


HOST = {
    "thermal_2s": host_thermal_2s,
    "thermal_2s_packed": host_thermal_2s,
    "thermal_2s_flux": lambda helpers, a: host_thermal_2s(helpers, a, fluxes_only=True),
    "thermal_fo": host_thermal_fo,
    "thermal_fo_flux_correction": host_thermal_correction,
    "solar_2s": host_solar_2s,
    "solar_2s_packed": host_solar_2s,
    "solar_2s_flux": lambda helpers, a: host_solar_2s(helpers, a, fluxes_only=True),
    "solar_fo": host_solar_fo_entry,
    "solar_fo_plane_parallel": host_pp,
    "solar_fo_flux_correction": host_solar_correction,
}


@pytest.mark.usefixtures("scalar_rows")
def test_host_runs_equal_the_entries(native, helpers, dtype):
    # The adapters above are only useful if they run what the entries run.
    for entry in ENTRIES:
        a = ENTRY_ARGS[entry](dtype)
        assert torch.equal(HOST[entry](helpers, a), call(native, entry, a)), entry


# ---- 64-bit counts of the solar first-order tables ---------------------------------------------

INT64_MIN, INT64_MAX = -(2 ** 63), 2 ** 63 - 1
# Narrowed to 32 bits these used to read as a huge count (-2^31 - 1), as 1
# (-2^32 + 1) or as 0: every value <= 0 must mean none.
NON_POSITIVE = [-1, -(2 ** 31), -(2 ** 31) - 1, -(2 ** 32), -(2 ** 32) + 1, INT64_MIN]
BEYOND = [2 ** 31 - 1, 2 ** 31, 2 ** 32, 2 ** 32 + 1, INT64_MAX]
PATHS = [(True, False), (True, True), (False, True), (False, False)]  # (do_nadir, return_profile)


def set_nfinedivs(t, value):
    t["nfinedivs"][1] = value


def set_ntraversefine(t, value):
    t["ntraversefine"][:, 2] = value  # every fine point of layer 2
    t["ntraversefine"][5, 3] = value


def cpu_solar_fo(native, t, s, nadir, profile):
    return native.solar_fo(**t, **s, do_nadir=nadir, return_profile=profile, return_components=True)


@pytest.mark.parametrize("table", [set_nfinedivs, set_ntraversefine], ids=["nfinedivs", "ntraversefine"])
@pytest.mark.parametrize("value", NON_POSITIVE)
@pytest.mark.parametrize("nadir,profile", PATHS)
def test_non_positive_counts_mean_none(native, helpers, table, value, nadir, profile):
    t, s = solar_fo_case(rows=6, view_zenith_deg=30.0)
    base = cpu_solar_fo(native, t, s, nadir, profile)
    table(t, 0)
    none = cpu_solar_fo(native, t, s, nadir, profile)
    assert not torch.equal(none, base)  # the count matters to the result
    host_none = host_solar_fo(helpers, t, s, nadir, True, profile)
    table(t, value)
    assert torch.equal(cpu_solar_fo(native, t, s, nadir, profile), none)
    # Chunk path, or the staged one (slant view without the profile).
    assert torch.equal(host_solar_fo(helpers, t, s, nadir, True, profile), host_none)


@pytest.mark.parametrize("value", BEYOND)
@pytest.mark.parametrize("nadir,profile", PATHS)
def test_counts_beyond_their_tables_are_refused(native, value, nadir, profile):
    t, s = solar_fo_case()
    t["nfinedivs"][3] = value
    with pytest.raises(RuntimeError) as error:
        cpu_solar_fo(native, t, s, nadir, profile)
    assert str(error.value) == f"solar_fo nfinedivs values must not exceed nfine (8), got {value}"
    t, s = solar_fo_case()
    t["ntraversefine"][7, 0] = value
    with pytest.raises(RuntimeError) as error:
        cpu_solar_fo(native, t, s, nadir, profile)
    assert str(error.value) == f"solar_fo ntraversefine values must not exceed ntrav_max (4) or nlay (4), got {value}"


def test_ntrav_nl_far_below_zero_means_no_traversed_layers(native):
    t, s = solar_fo_case()
    for nadir, profile in PATHS:
        none = native.solar_fo(**t, **{**s, "ntrav_nl": 0}, do_nadir=nadir, return_profile=profile)
        low = native.solar_fo(**t, **{**s, "ntrav_nl": -(2 ** 31)}, do_nadir=nadir, return_profile=profile)
        assert torch.equal(low, none)


# ---- two-stream layers without a real eigenvalue ------------------------------------------------

def set_layers(a, places, **values):
    for key, value in values.items():
        for row, layer in places:
            a[key][row, layer] = value


def use_stream(a, entry, x, raz=60.0):
    a["stream_value"] = x
    if entry.startswith("solar"):
        angles = tarnel.solar_2s_angles(x, 30.0, 40.0, raz, dtype=a["tau"].dtype)
        angles.pop("scattering_cosine")
        a.update(angles)
    return a


BAD_PLACES = [(2, 3), (2, 4), (5, 1)]
# Streams for which the random layers of the inputs keep real eigenvalues
# while omega = 0.99, asymm = 0.95 without delta-M scaling loses them in
# Fourier term 0 (3 w' g' x^2 = 1.02 and 1.12).
TERM0 = [("thermal_2s", 1 / 1.66), ("thermal_2s_packed", 1 / 1.66), ("thermal_2s_flux", 1 / 1.66),
         ("solar_2s", 0.63), ("solar_2s_packed", 0.63), ("solar_2s_flux", 0.63)]


def eigen_message(error):
    text = str(error.value)
    product = float(text.split(" = ")[1].split(" >= ")[0])
    return text, product


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("entry,x", TERM0)
def test_fourier_term_0_without_real_eigenvalue_is_refused(native, helpers, dtype, entry, x):
    valid = use_stream(ENTRY_ARGS[entry](dtype), entry, x)
    expected = call(native, entry, valid)
    assert torch.isfinite(expected).all()
    bad = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in valid.items()}
    set_layers(bad, BAD_PLACES, omega=0.99, asymm=0.95, scaling=0.0)
    for run in (lambda: call(native, entry, bad), lambda: tarnel.check_values(entry, **bad)):
        with pytest.raises(ValueError) as error:
            run()
        text, product = eigen_message(error)
        assert text.startswith(f"{entry}: the two-stream equations of Fourier term 0 have no real eigenvalue "
                               "in row 2, layer 3: ")
        assert product == pytest.approx(3 * 0.99 * 0.95 * x * x, rel=1e-6)
        assert "delta-M scaling" in text and "stream_value <= 1/sqrt(3)" in text
    # Both remedies work.
    scaled = {**bad, "scaling": bad["scaling"].clone()}
    set_layers(scaled, BAD_PLACES, scaling=0.95 ** 2)
    assert torch.isfinite(call(native, entry, scaled)).all()
    assert torch.isfinite(call(native, entry, use_stream(dict(bad), entry, 1 / math.sqrt(3)))).all()
    # CUDA rows cannot raise: the two offending rows are NaN, the others unchanged.
    out = HOST[entry](helpers, bad)
    assert torch.isnan(out[[2, 5]]).all()
    keep = [0, 1, 3, 4, 6]
    assert torch.equal(out[keep], expected[keep])


@pytest.mark.parametrize("entry,x", [TERM0[0], TERM0[3]])
def test_first_offending_layer_of_either_kind_is_named(native, entry, x):
    a = use_stream(ENTRY_ARGS[entry](torch.float64), entry, x)
    lost = dict(omega=0.99, asymm=0.95, scaling=0.0)
    early = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in a.items()}
    set_layers(early, [(2, 1)], **lost)
    set_layers(early, [(2, 3)], omega=1.5)
    with pytest.raises(ValueError, match=rf"^{entry}: the two-stream equations of Fourier term 0 .* row 2, layer 1:"):
        call(native, entry, early)
    late = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in a.items()}
    set_layers(late, [(2, 1)], omega=1.5)
    set_layers(late, [(2, 3)], **lost)
    set_layers(late, [(1, 4)], **lost)
    with pytest.raises(ValueError, match=rf"^{entry}: the two-stream equations of Fourier term 0 .* row 1, layer 4:"):
        call(native, entry, late)
    late["omega"][1, 4] = 0.5
    with pytest.raises(ValueError, match=rf"^{entry}: omega must lie in \[0, 1\]; row 2, layer 1 has 1.5$"):
        call(native, entry, late)


@pytest.mark.parametrize("entry", ["thermal_2s_flux", "solar_2s_flux"])
def test_unit_stream_allows_w_g_below_one_third(native, entry):
    # With x = 1 the threshold is w' g' = 1/3 exactly.
    a = use_stream(ENTRY_ARGS[entry](torch.float64), entry, 1.0)
    for key, value in (("omega", 0.8), ("asymm", 0.4), ("scaling", 0.0)):
        a[key] = torch.full_like(a[key], value)
    assert torch.isfinite(call(native, entry, a)).all()  # w g = 0.32
    a["asymm"][3, 2] = 0.45  # w g = 0.36
    with pytest.raises(ValueError, match=rf"^{entry}: .* Fourier term 0 .* row 3, layer 2: 3 w' g' "):
        call(native, entry, a)


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("entry", TWO_STREAM)
def test_stream_of_one_over_sqrt3_is_valid_for_every_layer(native, helpers, dtype, entry):
    # The extreme layer, conservative and wholly forward without delta-M
    # scaling, in both Fourier terms, with the rounding of either precision.
    a = use_stream(ENTRY_ARGS[entry](dtype), entry, 1 / math.sqrt(3), raz=10.0)
    a["omega"] = torch.ones_like(a["omega"])
    a["asymm"] = torch.ones_like(a["asymm"])
    a["scaling"] = torch.zeros_like(a["scaling"])
    out = call(native, entry, a)
    assert torch.isfinite(out).all()
    assert torch.equal(HOST[entry](helpers, a), out)


# Fourier term 1 of the radiance: x = 0.45 gives pxsq[1] = 0.399, where
# omega = 0.99, asymm = 0.95 loses the eigenvalue (3 w' g' pxsq[1] = 1.12)
# and term 0 keeps it (3 w' g' pxsq[0] = 0.57).
@pytest.mark.parametrize("entry", ["solar_2s", "solar_2s_packed", "solar_2s_flux"])
@pytest.mark.usefixtures("scalar_rows")
def test_fourier_term_1_is_tested_only_where_it_is_weighted(native, helpers, dtype, entry):
    valid = use_stream(ENTRY_ARGS[entry](dtype), entry, 0.45)
    bad = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in valid.items()}
    set_layers(bad, BAD_PLACES, omega=0.99, asymm=0.95, scaling=0.0)
    x = 0.45
    assert 3 * 0.99 * 0.95 * x * x < 1 <= 3 * 0.99 * 0.95 * (1 - x * x) / 2
    if entry == "solar_2s_flux":
        # Fluxes do not evaluate term 1: the call is valid for any azmfac.
        out = call(native, entry, bad)
        assert tarnel.check_values(entry, **bad) is None and torch.isfinite(out).all()
        assert torch.equal(HOST[entry](helpers, bad), out)
        return
    for run in (lambda: call(native, entry, bad), lambda: tarnel.check_values(entry, **bad)):
        with pytest.raises(ValueError) as error:
            run()
        text, product = eigen_message(error)
        assert text.startswith(f"{entry}: the two-stream equations of Fourier term 1 have no real eigenvalue "
                               "in row 2, layer 3: 3 w' g' pxsq[1] = ")
        assert product == pytest.approx(3 * 0.99 * 0.95 * (1 - x * x) / 2, rel=1e-6)
        assert "azmfac = 0" in text
    expected = call(native, entry, valid)
    out = HOST[entry](helpers, bad)
    assert torch.isnan(out[[2, 5]]).all()
    assert torch.equal(out[[0, 1, 3, 4, 6]], expected[[0, 1, 3, 4, 6]])
    # With azmfac = 0 the radiance is the azimuthal average, where term 1 has no weight.
    flat = {**bad, "azmfac": 0.0}
    out = call(native, entry, flat)
    assert tarnel.check_values(entry, **flat) is None and torch.isfinite(out).all()
    assert torch.equal(HOST[entry](helpers, flat), out)
    # So is a relative azimuth of 90 degrees, whose cosine is exactly 0.
    side = use_stream(dict(bad), entry, x, raz=90.0)
    assert side["azmfac"] == 0.0
    assert torch.equal(call(native, entry, side), out)


@pytest.mark.parametrize("entry", TWO_STREAM)
def test_rows_without_scaled_depth_need_no_eigenvalue(native, helpers, dtype, entry):
    a = use_stream(ENTRY_ARGS[entry](dtype), entry, 1.0)
    a["scaling"] = torch.zeros_like(a["scaling"])
    a["tau"][3] = 0.0  # transparent: any omega, asymm
    a["omega"][3], a["asymm"][3] = 0.99, 0.95
    a["omega"][4], a["scaling"][4] = 1.0, 1.0  # conservative, wholly forward: (1 - w f) tau = 0
    # The same rows truly transparent, with ordinary optics, for a reference.
    reference = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in a.items()}
    reference["tau"] = torch.zeros_like(a["tau"])
    reference["omega"] = torch.full_like(a["omega"], 0.1)
    reference["asymm"] = torch.full_like(a["asymm"], 0.1)
    reference["scaling"] = torch.zeros_like(a["scaling"])
    expected = call(native, entry, reference)
    rows = [3, 4]
    subset = {k: v[rows] if k in rows_of(a) else v for k, v in a.items()}
    assert tarnel.check_values(entry, **subset) is None
    out = call(native, entry, subset)
    assert torch.isfinite(out).all()
    assert torch.allclose(out, expected[rows], rtol=1e-6, atol=1e-6 * expected.abs().max().item())
    assert torch.equal(HOST[entry](helpers, subset), out)


# ---- first-order layers that neither absorb nor scatter sideways ---------------------------------

def with_layer(a, layer, **values):
    b = {k: v.clone() if isinstance(v, torch.Tensor) else v for k, v in a.items()}
    for key, value in values.items():
        b[key][:, layer] = value
    return b


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("entry,nadir", [("thermal_fo", True), ("thermal_fo", False),
                                         ("thermal_fo_flux_correction", None)])
def test_conservative_forward_layer_with_source_scaling(native, helpers, dtype, entry, nadir):
    a = dict(ENTRY_ARGS[entry](dtype), do_source_deltam_scaling=True)
    if nadir is not None:
        a["do_nadir"] = nadir
    degenerate = with_layer(a, 2, omega=1.0, scaling=1.0)
    # Optical delta-M scaling leaves it no depth: an empty layer.
    out = call(native, entry, degenerate)
    assert torch.isfinite(out).all()
    empty = with_layer(a, 2, tau=0.0)
    assert torch.allclose(out, call(native, entry, empty), rtol=1e-12 if dtype == torch.float64 else 1e-6, atol=0)
    assert torch.equal(HOST[entry](helpers, degenerate), out)
    # Unscaled, it keeps its depth and attenuates, but it absorbs nothing and so
    # emits nothing, like a conservative layer without forward peak.
    degenerate["do_optical_deltam_scaling"] = False
    out = call(native, entry, degenerate)
    assert torch.isfinite(out).all()
    conservative = with_layer(a, 2, omega=1.0, scaling=0.0)
    conservative["do_optical_deltam_scaling"] = False
    assert torch.equal(out, call(native, entry, conservative))
    assert not torch.allclose(out, call(native, entry, dict(empty, do_optical_deltam_scaling=False)))
    assert torch.equal(HOST[entry](helpers, degenerate), out)


# ---- exact cosines of the angle recipe -------------------------------------------------------------

@pytest.mark.parametrize("raz,azmfac", [(90, 0.0), (270, 0.0), (-90, 0.0), (450, 0.0), (180, -1.0), (-180, -1.0),
                                        (0, 1.0), (360, 1.0), (-360, 1.0), (720, 1.0)])
def test_azimuth_factor_is_exact_at_quarter_turns(raz, azmfac):
    a = tarnel.solar_2s_angles(1 / math.sqrt(3), 30.0, 40.0, raz)
    assert a["azmfac"] == azmfac and math.copysign(1, a["azmfac"]) == math.copysign(1, azmfac)
    # Also as floats and numpy numbers.
    assert tarnel.solar_2s_angles(0.5, 30.0, 40.0, np.float64(raz))["azmfac"] == azmfac


def test_zenith_cosines_are_exact_at_quarter_turns():
    x = 1 / math.sqrt(3)
    overhead = tarnel.solar_2s_angles(x, 0.0, 0.0, 77.0)
    assert overhead["x0"] == 1.0 and overhead["user_stream"] == 1.0 and overhead["user_secant"] == 1.0
    assert overhead["ulp"] == 0.0 and overhead["px0x"][1].item() == 0.0
    assert overhead["scattering_cosine"] == -1.0  # straight back
    grazing = tarnel.solar_2s_angles(x, 90.0, 0.0, 0.0)
    assert grazing["x0"] == 0.0 and grazing["px0x"][0].item() == 0.0
    assert tarnel.solar_2s_angles(x, 360.0, 180.0, 0.0)["x0"] == 1.0
    assert tarnel.solar_2s_angles(x, 360.0, 180.0, 0.0)["user_stream"] == -1.0


# ---- the models' domain -----------------------------------------------------------------------------

def number(value):
    return "%.17g" % value


LAYER_FAULTS = [("tau", -0.5, "must not be negative"), ("tau", -1e30, "must not be negative"),
                ("omega", 1.5, "must lie in [0, 1]"), ("omega", -0.25, "must lie in [0, 1]"),
                ("scaling", 1.25, "must lie in [0, 1]"), ("scaling", -0.5, "must lie in [0, 1]"),
                ("asymm", 1.5, "must lie in [-1, 1]"), ("asymm", -1.25, "must lie in [-1, 1]")]
LAYER_CASES = [(e, *f) for e in ENTRIES for f in LAYER_FAULTS if f[0] != "asymm" or e in TWO_STREAM]


def raises_same(native, entry, args, message):
    """The call and check_values raise the same ValueError, with this message."""
    for run in (lambda: call(native, entry, args), lambda: tarnel.check_values(entry, **args)):
        with pytest.raises(ValueError) as error:
            run()
        assert str(error.value) == message


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("entry,key,value,text", LAYER_CASES, ids=[f"{c[0]}-{c[1]}={c[2]}" for c in LAYER_CASES])
def test_layer_values_outside_their_range(native, helpers, dtype, entry, key, value, text):
    a = ENTRY_ARGS[entry](dtype)
    expected = call(native, entry, a)
    assert tarnel.check_values(entry, **a) is None
    set_layers(a, BAD_PLACES, **{key: value})
    a[key][1, 0] = float("nan")  # not a fault: the first one is in row 2
    raises_same(native, entry, a, f"{entry}: {key} {text}; row 2, layer 3 has {number(a[key][2, 3].item())}")
    # CUDA rows: the offending ones are NaN, the others as before.
    out = HOST[entry](helpers, a)
    assert torch.isnan(out[[2, 5]]).all()
    assert torch.equal(out[[0, 3, 4, 6]], expected[[0, 3, 4, 6]])


@pytest.mark.parametrize("key,value", [("tau", -0.5), ("omega", 1.5), ("scaling", -0.5)])
@pytest.mark.parametrize("nadir,profile", PATHS)
def test_solar_fo_rows_outside_the_domain_on_both_cuda_paths(helpers, dtype, key, value, nadir, profile):
    # Slant views without the profile take the staged path, the others the chunk path.
    a = dict(ENTRY_ARGS["solar_fo"](dtype), do_nadir=nadir, return_profile=profile)
    valid = host_solar_fo_entry(helpers, a)
    set_layers(a, BAD_PLACES, **{key: value})
    out = host_solar_fo_entry(helpers, a)
    assert torch.isnan(out[[2, 5]]).all()
    assert torch.equal(out[[0, 1, 3, 4, 6]], valid[[0, 1, 3, 4, 6]])


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("entry", ENTRIES)
def test_range_ends_are_valid(native, helpers, dtype, entry):
    a = ENTRY_ARGS[entry](dtype)
    a["tau"][0, 1], a["tau"][1, 1] = 0.0, -0.0
    a["omega"][2, 2], a["omega"][3, 2] = 0.0, 1.0
    a["scaling"][4, 3], a["scaling"][5, 3] = 0.0, 1.0
    if "asymm" in a:
        a["asymm"][5, 4], a["asymm"][6, 4] = -1.0, 1.0
    out = call(native, entry, a)
    assert torch.isfinite(out).all() and tarnel.check_values(entry, **a) is None
    assert torch.equal(HOST[entry](helpers, a), out)


DEEP_FAULTS = [("thermal_2s", "omega", 1.0 + 2 ** -20, "must lie in [0, 1]"),
               ("thermal_2s", "asymm", -1.5, "must lie in [-1, 1]"),
               ("solar_fo_plane_parallel", "tau", -1e-30, "must not be negative"),
               ("solar_fo_plane_parallel", "scaling", 1.0 + 2 ** -20, "must lie in [0, 1]")]


@pytest.mark.parametrize("entry,key,value,text", DEEP_FAULTS)
def test_every_layer_of_a_deep_row_is_screened(native, dtype, entry, key, value, text):
    # The rows are screened a vector register of layers at a time with a
    # scalar tail: a fault must be found in every lane and in the tail, also
    # next to a NaN of another quantity in the same layer (no fault itself).
    nlay = 37
    t = thermal_inputs(rows=3, nlay=nlay, dtype=dtype)
    a = dict({k: t[k] for k in THERMAL_KEYS}, **THERMAL_SCALARS, return_profile=False)
    if entry == "solar_fo_plane_parallel":
        t, _ = solar_fo_case(3, nlay, dtype=dtype)
        a = dict(tau=t["tau"], omega=t["omega"], scaling=t["scaling"], surface_reflectance=t["albedo"],
                 flux_factor=t["flux_factor"], exact_scatter=t["exact_scatter"], mu0=0.6, user_stream=0.8,
                 return_profile=False)
    other = "omega" if key != "omega" else "tau"
    for layer in range(nlay):
        b = {k: (v.clone() if torch.is_tensor(v) else v) for k, v in a.items()}
        b[other][1, layer] = float("nan")
        b[key][1, layer] = value
        stored = number(b[key][1, layer].item())
        raises_same(native, entry, b, f"{entry}: {key} {text}; row 1, layer {layer} has {stored}")


def test_first_fault_in_row_order_with_many_threads(native, threads):
    # Rows are scanned in parallel; the report must not depend on which thread
    # finds a fault first.
    t = thermal_inputs(rows=20000, nlay=6)
    for row, layer in [(19990, 0), (12345, 5), (12345, 4), (15000, 0)]:
        t["omega"][row, layer] = 1.5
    args = dict({k: t[k] for k in THERMAL_KEYS}, **THERMAL_SCALARS)
    for count in (1, 2, 4):
        torch.set_num_threads(count)
        for _ in range(3):
            with pytest.raises(ValueError, match=r"^thermal_2s: omega must lie in \[0, 1\]; row 12345, layer 4 has"):
                native.thermal_2s(**args)


COSINES = {
    "thermal_2s": ["stream_value", "user_stream"],
    "thermal_2s_packed": ["stream_value", "user_stream"],
    "thermal_2s_flux": ["stream_value"],
    "thermal_fo_flux_correction": ["stream_value"],
    "solar_2s": ["stream_value", "x0", "user_stream"],
    "solar_2s_packed": ["stream_value", "x0", "user_stream"],
    "solar_2s_flux": ["stream_value", "x0"],
    "solar_fo": ["mu0"],
    "solar_fo_plane_parallel": ["mu0"],
    "solar_fo_flux_correction": ["stream_value", "mu0"],
}
COSINE_CASES = [(e, name, v) for e, names in COSINES.items() for name in names for v in (0.0, -0.0, -0.5, 1.5)]


@pytest.mark.parametrize("entry,name,value", COSINE_CASES, ids=[f"{c[0]}-{c[1]}={c[2]!r}" for c in COSINE_CASES])
def test_cosines_outside_zero_to_one(native, entry, name, value):
    a = ENTRY_ARGS[entry](torch.float64)
    raises_same(native, entry, {**a, name: value}, f"{entry}: {name} must lie in (0, 1], got {number(value)}")


@pytest.mark.parametrize("entry", list(COSINES))
def test_cosines_just_above_one_are_refused(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    for name in COSINES[entry]:
        with pytest.raises(ValueError, match=rf"^{entry}: {name} must lie in \(0, 1\], got "):
            call(native, entry, {**a, name: 1.0 + 2 ** -52})


@pytest.mark.parametrize("entry", list(COSINES))
def test_cosine_ends_are_valid(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    if "asymm" in a:
        a["asymm"] = 0.3 * a["asymm"]  # real eigenvalues up to x = 1
    for name in COSINES[entry]:
        for value in (1.0, 1e-300):
            assert tarnel.check_values(entry, **{**a, name: value}) is None
        assert torch.isfinite(call(native, entry, {**a, name: 1.0})).all()


@pytest.mark.parametrize("entry", ["thermal_2s_flux", "solar_2s_flux"])
@pytest.mark.parametrize("value", [0.0, -0.5, 2.0])
def test_flux_entries_do_not_read_user_stream(native, entry, value):
    a = ENTRY_ARGS[entry](torch.float64)
    assert tarnel.check_values(entry, **{**a, "user_stream": value}) is None
    expected = call(native, entry, a)
    scale = expected.abs().max().item()
    assert torch.allclose(call(native, entry, {**a, "user_stream": value}), expected, rtol=0, atol=1e-14 * scale)


@pytest.mark.parametrize("value,valid", [(-0.5, False), (-1e-11, False), (1.5, False), (1.25, False),
                                         (-1e-12, True), (-0.0, True), (0.0, True), (1.0, True)])
def test_plane_parallel_view_cosine(native, value, valid):
    entry = "solar_fo_plane_parallel"
    a = {**ENTRY_ARGS[entry](torch.float64), "user_stream": value}
    if valid:
        # |user_stream| <= 1e-12 is a horizontal view.
        assert tarnel.check_values(entry, **a) is None
        assert torch.isfinite(call(native, entry, a)).all()
    else:
        raises_same(native, entry, a, f"{entry}: user_stream must lie in [0, 1] (|user_stream| <= 1e-12 is a "
                                      f"horizontal view), got {number(value)}")


@pytest.mark.parametrize("nodes,node,value", [([0.2, 0.0, 0.9], 1, 0.0), ([0.2, 0.6, 1.5], 2, 1.5),
                                              ([-0.3, 0.6, 2.0], 0, -0.3)])
def test_flux_correction_nodes_outside_zero_to_one(native, helpers, dtype, nodes, node, value):
    entry = "thermal_fo_flux_correction"
    a = ENTRY_ARGS[entry](dtype)
    a["mu_nodes"] = torch.tensor(nodes, dtype=dtype)
    shown = number(a["mu_nodes"][node].item())
    raises_same(native, entry, a, f"{entry}: mu_nodes must lie in (0, 1]; node {node} is {shown}")
    # The nodes are shared: every CUDA row is outside the domain.
    assert torch.isnan(HOST[entry](helpers, a)).all()


NAN, INF = float("nan"), float("inf")
NON_FINITE = [("tau", NAN), ("tau", INF), ("omega", NAN), ("omega", INF), ("omega", -INF), ("scaling", NAN),
              ("scaling", -INF), ("asymm", NAN), ("asymm", INF), ("asymm", -INF)]
NON_FINITE_CASES = [(e, k, v) for e in ENTRIES for k, v in NON_FINITE if k != "asymm" or e in TWO_STREAM]


@pytest.mark.parametrize("entry,key,value", NON_FINITE_CASES, ids=[f"{c[0]}-{c[1]}={c[2]}" for c in NON_FINITE_CASES])
def test_non_finite_layer_values_stay_in_their_row(native, entry, key, value):
    # NaN and infinities are the caller's: no fault, and no other row changes.
    a = ENTRY_ARGS[entry](torch.float64)
    expected = call(native, entry, a)
    a[key][3, 2] = value
    assert tarnel.check_values(entry, **a) is None
    out = call(native, entry, a)
    others = [0, 1, 2, 4, 5, 6]
    assert torch.equal(out[others], expected[others])


FIRST_ORDER = ["thermal_fo", "thermal_fo_flux_correction", "solar_fo", "solar_fo_plane_parallel",
               "solar_fo_flux_correction"]


@pytest.mark.parametrize("entry", FIRST_ORDER)
def test_nan_in_a_layer_spoils_its_row(native, helpers, entry):
    # A NaN is no fault, but it must not come out as a finite row: the thermal
    # correction used to pass over a NaN layer as if it were transparent.
    a = ENTRY_ARGS[entry](torch.float64)
    a["tau"][3, 2] = NAN
    out = call(native, entry, a)
    assert torch.isnan(out[3]).any()
    assert torch.equal(torch.isnan(HOST[entry](helpers, a).reshape(out.shape)), torch.isnan(out))
    if entry == "thermal_fo_flux_correction":
        up, down = out[3].reshape(4, NLAY + 1)[:2]
        # Upward radiance above the layer and downward below it pass through it.
        assert torch.isnan(up[:3]).all() and torch.isfinite(up[3:]).all()
        assert torch.isfinite(down[:3]).all() and torch.isnan(down[3:]).all()


@pytest.mark.parametrize("entry", ENTRIES)
def test_non_finite_row_values_stay_in_their_row(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    expected = call(native, entry, a)
    surface = next(k for k in rows_of(a) if a[k].dim() == 1)
    a[surface][4] = NAN
    assert tarnel.check_values(entry, **a) is None
    out = call(native, entry, a)
    others = [0, 1, 2, 3, 5, 6]
    assert torch.equal(out[others], expected[others])


VIEWS = dict(COSINES, solar_fo_plane_parallel=["mu0", "user_stream"])
SCALAR_CASES = [(e, name, v) for e, names in VIEWS.items() for name in names for v in (NAN, INF, -INF)
                if not (e.startswith("thermal_2s") and name == "stream_value" and math.isinf(v))]


@pytest.mark.parametrize("entry,name,value", SCALAR_CASES, ids=[f"{c[0]}-{c[1]}={c[2]}" for c in SCALAR_CASES])
def test_non_finite_scalars_pass(native, entry, name, value):
    a = {**ENTRY_ARGS[entry](torch.float64), name: value}
    assert tarnel.check_values(entry, **a) is None
    call(native, entry, a)


def test_non_finite_quadrature_nodes_pass(native):
    entry = "thermal_fo_flux_correction"
    a = ENTRY_ARGS[entry](torch.float64)
    a["mu_nodes"] = torch.tensor([0.2, NAN, INF], dtype=torch.float64)
    assert tarnel.check_values(entry, **a) is None
    call(native, entry, a)


# ---- check_values ------------------------------------------------------------------------------------

@pytest.mark.parametrize("entry", ENTRIES)
def test_check_values_takes_the_arguments_of_the_call(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    assert tarnel.check_values(entry, **a) is None
    # Positional arguments, as for the entry.
    names = list(a)
    positional = [a[k] for k in names[:3]]
    assert tarnel.check_values(entry, *positional, **{k: a[k] for k in names[3:]}) is None
    # The other checks of the call run too.
    bad = {**a, "omega": a["omega"][:, :2]}
    with pytest.raises(RuntimeError) as expected:
        call(native, entry, bad)
    with pytest.raises(RuntimeError) as error:
        tarnel.check_values(entry, **bad)
    assert str(error.value) == str(expected.value)


def test_check_values_does_not_run_the_model(native):
    # The model integrates over 400 fine points per layer; the check only scans
    # the layers, hundreds of times faster.
    t, p = thermal_fo_case(rows=2000, nlay=20, nfine=400)
    args = dict(t, rayconv=p, do_nadir=False)
    checks = []
    for _ in range(3):
        start = time.perf_counter()
        assert tarnel.check_values("thermal_fo", **args) is None
        checks.append(time.perf_counter() - start)
    start = time.perf_counter()
    native.thermal_fo(**args)
    assert min(checks) < 0.1 * (time.perf_counter() - start)


def test_check_values_knows_only_the_entries():
    with pytest.raises(ValueError, match=r"^check_values: unknown entry 'solar_3s'$"):
        tarnel.check_values("solar_3s", torch.zeros(1, 1))
    with pytest.raises(ValueError, match="unknown entry 'backend_info'"):
        tarnel.check_values("backend_info")


# ---- tensor kinds ----------------------------------------------------------------------------------

def neg_views(x):
    """Views with the values of x whose storage holds -x."""
    views = [(-x)._neg_view()]
    if x.is_floating_point():
        views.append(torch.complex(torch.zeros_like(x), -x).conj().imag)
    return views


@pytest.mark.parametrize("entry", ENTRIES)
def test_negative_views_read_as_their_values(native, dtype, entry):
    a = ENTRY_ARGS[entry](dtype)
    expected = call(native, entry, a)
    for key, value in a.items():
        if not isinstance(value, torch.Tensor):
            continue
        for view in neg_views(value):
            assert view.is_neg() and torch.equal(view, value)
            assert torch.equal(call(native, entry, {**a, key: view}), expected), key


def test_negative_count_tables_read_as_their_values(native):
    t, s = solar_fo_case(view_zenith_deg=30.0)
    t["nfinedivs"] = torch.tensor([8, 3, 8, 5])
    t["ntraversefine"][2] = torch.tensor([1, 0, 3, 2])
    for nadir, profile in PATHS:
        expected = cpu_solar_fo(native, t, s, nadir, profile)
        for key in ("nfinedivs", "ntraversefine"):
            view = (-t[key])._neg_view()
            assert torch.equal(cpu_solar_fo(native, {**t, key: view}, s, nadir, profile), expected)


@pytest.mark.parametrize("entry", ["solar_fo", "thermal_fo"])
def test_do_nadir_must_be_given_as_a_truth_value(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    with pytest.raises(TypeError):
        call(native, entry, {**a, "do_nadir": None})
    for value, flag in ((0, False), (1, True), (np.bool_(True), True), (np.bool_(False), False)):
        assert torch.equal(call(native, entry, {**a, "do_nadir": value}), call(native, entry, {**a, "do_nadir": flag}))
    assert not torch.equal(call(native, entry, {**a, "do_nadir": True}), call(native, entry, {**a, "do_nadir": False}))


def unreadable(entry, key, kind):
    return (f"{entry}: {key} is a {kind} tensor; the models read dense (strided) real tensors on the CPU or a "
            "CUDA device")


@pytest.mark.parametrize("entry", ENTRIES)
def test_sparse_tensors_are_refused_by_name(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    for key, value in a.items():
        if isinstance(value, torch.Tensor):
            for run in (lambda b: call(native, entry, b), lambda b: tarnel.check_values(entry, **b)):
                with pytest.raises(RuntimeError) as error:
                    run({**a, key: value.to_sparse()})
                assert str(error.value) == unreadable(entry, key, "sparse")


@pytest.mark.parametrize("entry", ["solar_2s_packed", "solar_2s_flux"])
def test_surface_tables_that_are_not_read_may_be_of_any_kind(native, entry):
    a = dict(ENTRY_ARGS[entry](torch.float64), use_brdf=False, use_surface_leaving=False)
    expected = call(native, entry, a)
    unused = {k: a[k].to_sparse() for k in SOLAR_SURFACE}
    assert torch.equal(call(native, entry, {**a, **unused}), expected)


@pytest.mark.filterwarnings("ignore:The PyTorch API of nested tensors")
@pytest.mark.parametrize("entry", ENTRIES)
def test_nested_tensors_are_refused_by_name(native, entry):
    # A nested tensor has no sizes to check: it is refused by its argument's
    # shape check (which names the argument), or by name where none comes first.
    a = ENTRY_ARGS[entry](torch.float64)
    for key, value in a.items():
        if not isinstance(value, torch.Tensor):
            continue
        nested = torch.nested.nested_tensor(list(value if value.dim() >= 2 else value[None]))
        with pytest.raises(RuntimeError) as error:
            call(native, entry, {**a, key: nested})
        message = str(error.value)
        assert f" {key} " in message and message.startswith(entry.split("_packed")[0].split("_flux")[0][:8]), message


@pytest.mark.filterwarnings("ignore:torch.quantize_per_tensor")
@pytest.mark.parametrize("entry", ENTRIES)
def test_complex_and_quantized_tensors_fail_the_dtype_checks(native, entry):
    a = ENTRY_ARGS[entry](torch.float64)
    complex_of = lambda x: torch.complex(x, torch.zeros_like(x))
    quantized_of = lambda x: torch.quantize_per_tensor(x.float(), 0.01, 0, torch.qint32)
    family = entry.replace("_packed", "").replace("_flux", "") if "_2s" in entry else entry
    for kind in (complex_of, quantized_of):
        with pytest.raises(RuntimeError, match=rf"^{family} expects floating tensors$"):
            call(native, entry, {**a, "tau": kind(a["tau"])})
        for key in ("omega", "scaling"):
            with pytest.raises(RuntimeError, match=rf"^{family} tensors must share dtype$"):
                call(native, entry, {**a, key: kind(a[key])})
            with pytest.raises(RuntimeError, match=rf"^{family} tensors must share dtype$"):
                tarnel.check_values(entry, **{**a, key: kind(a[key])})


@pytest.mark.parametrize("entry", ENTRIES)
def test_meta_tensors_are_refused_before_anything_reads_them(native, entry):
    a = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in ENTRY_ARGS[entry](torch.float64).items()}
    for run in (lambda: call(native, entry, a), lambda: tarnel.check_values(entry, **a)):
        with pytest.raises(RuntimeError) as error:
            run()
        assert str(error.value) == "tarnel native backend supports CPU and CUDA tensors only"


# ---- thermal two-stream next to thin layers ------------------------------------------------------

THIN = [0.0, 1e-12, 1e-10, 1e-8, 1e-7, 1e-6, 1e-5, 1e-4, 1e-3, 1e-2, 1e-1, 1.0, 3.0, 10.0, 30.0]


def thin_column(depths, dtype=torch.float64, thin_first=True, planck=(2.0, 3.0, 3.5)):
    """Two layers, one of the given depths beside one of depth 5, one row per depth."""
    rows = len(depths)
    tau = torch.tensor([[d, 5.0] if thin_first else [5.0, d] for d in depths], dtype=torch.float64)
    full = lambda v, *shape: torch.full(shape, v, dtype=torch.float64)
    t = dict(tau=tau, omega=full(0.3, rows, 2), asymm=full(0.5, rows, 2), scaling=full(0.0, rows, 2),
             planck=torch.tensor([planck] * rows, dtype=torch.float64), surfbb=full(3.6, rows),
             emissivity=full(0.9, rows), albedo=full(0.1, rows), brdf_f=full(0.1, rows), ubrdf_f=full(0.1, rows))
    return {k: v.to(dtype) for k, v in t.items()}


THIN_FLAGS = dict(stream_value=0.5, thermal_tcutoff=0.0, return_profile=True, return_fluxes=True, do_dnwelling=True)
THIN_CASES = [(first, mu, planck) for first in (True, False) for mu in (0.2, 0.7, 1.0)
              for planck in ((2.0, 3.0, 3.5), (3.5, 3.0, 2.0))]


def thin_packed(native, t, mu):
    return native.thermal_2s_packed(**t, **THIN_FLAGS, user_stream=mu)


def block_errors(single, double, nlay):
    """Largest error of each row's radiance and flux blocks, each in its own block's scale."""
    errors = []
    for block in (slice(0, nlay + 1), slice(nlay + 1, None)):
        d, s = double[:, block], single.double()[:, block]
        errors.append(((s - d).abs().amax(1) / d.abs().amax(1)).max().item())
    return errors


@pytest.mark.parametrize("thin_first,mu,planck", THIN_CASES)
def test_float_thin_layers_agree_with_double(native, thin_first, mu, planck):
    double = thin_packed(native, thin_column(THIN, torch.float64, thin_first, planck), mu)
    single_t = thin_column(THIN, torch.float32, thin_first, planck)
    single = thin_packed(native, single_t, mu)
    assert max(block_errors(single, double, 2)) < 1e-4
    # The radiance entry, and the fluxes of the flux entry.
    radiance = native.thermal_2s(**{k: single_t[k] for k in THERMAL_KEYS}, stream_value=0.5, user_stream=mu,
                                 thermal_tcutoff=0.0, return_profile=True)
    assert torch.equal(radiance, single[:, :3])
    flux = native.thermal_2s_flux(**single_t, stream_value=0.5, user_stream=mu, thermal_tcutoff=0.0,
                                  do_dnwelling=True)
    exact = double[:, 3:].reshape(-1, 4, 3)[:, :2].transpose(1, 2)
    scale = exact.abs().amax((1, 2), keepdim=True)
    assert ((flux.double() - exact).abs() / scale).max() < 1e-4


def test_double_thin_layers_are_continuous_down_to_no_depth(native):
    # A thin layer's source used to be formed from a slope gain / tau, whose
    # cancellation left errors of eps / tau: as tau -> 0 the results must
    # approach those of tau = 0 linearly, with the slope seen at 1e-4, and
    # without curvature beyond tau^2.
    small = [1e-12, 1e-11, 1e-10, 1e-9, 1e-8, 1e-7, 1e-6]
    depths = [0.0, 1e-4] + [d * k for d in small for k in (1, 2)]
    for thin_first, mu, planck in THIN_CASES:
        r = thin_packed(native, thin_column(depths, torch.float64, thin_first, planck), mu)
        scale = r.abs().max()
        change = lambda i: (r[i] - r[0]).abs().max() / scale
        slope = change(1) / 1e-4
        assert slope > 0
        for i, d in enumerate(small):
            at, twice = 2 + 2 * i, 3 + 2 * i
            assert change(at) <= 1.1 * slope * d, (thin_first, mu, d)
            curvature = (r[twice] - 2 * r[at] + r[0]).abs().max() / scale
            assert curvature <= 1e-12 if d <= 1e-7 else curvature <= 1e2 * d * d, (thin_first, mu, d)


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("thin_first", [True, False])
def test_host_run_thin_layers_equal_the_cpu(native, helpers, dtype, thin_first):
    t = thin_column(THIN, dtype, thin_first)
    for mu in (0.2, 0.7, 1.0):
        expected = thin_packed(native, t, mu)
        a = dict(t, **THIN_FLAGS, user_stream=mu, do_upwelling=True, use_brdf=False)
        assert torch.equal(host_thermal_2s(helpers, a), expected)


# ---- the guide's recipe for surface-leaving light along the line of sight -----------------------

def test_surface_leaving_radiance_along_the_line_of_sight_is_added_by_the_recipe(native):
    from test_solar_2s import solar_inputs, SCALARS as SOLAR
    # Non-scattering column, dark surface, isotropic surface-leaving light only,
    # seen along the two-stream direction: the exact upwelling radiance there is
    # the surface-leaving radiance attenuated along that path, which the
    # two-stream flux carries and the radiance entry leaves out.
    t = solar_inputs(rows=3, nlay=4)
    t.update(omega=torch.zeros_like(t["omega"]), albedo=torch.zeros_like(t["albedo"]),
             slterm_isotropic=torch.tensor([0.02, 0.05, 0.1], dtype=torch.float64))
    x = SOLAR["stream_value"]
    scalars = dict(SOLAR, user_stream=x, user_secant=1 / x, azmfac=0.0)
    out = native.solar_2s_packed(**t, **scalars, return_fluxes=True, use_surface_leaving=True,
                                 sl_isotropic=True)
    radiance, up_toa = out[:, 0], out[:, 1]
    exact = up_toa / (2 * math.pi * x)
    recipe = t["flux_factor"] * t["slterm_isotropic"] * torch.exp(
        -scalars["user_secant"] * ((1 - t["omega"] * t["scaling"]) * t["tau"]).sum(1))
    assert torch.allclose(recipe, exact, rtol=1e-6)
    assert (radiance.abs() < 1e-6 * exact).all()


# ---- function transforms ------------------------------------------------------------------------

@pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated")
@pytest.mark.parametrize("transform", ["vmap", "grad", "jacrev", "jacfwd"])
def test_function_transforms_of_the_entries_work_or_are_refused(native, transform):
    def radiance(module):
        def f(tau):
            zero, one = torch.zeros_like(tau), torch.ones(tau.shape[-2], dtype=tau.dtype)
            return module.solar_fo_plane_parallel(tau, zero + 0.5, zero, one * 0.1, one, zero + 0.3, 0.6, 0.8)
        return f

    tau = torch.full((4, 5), 0.2, dtype=torch.float64)
    transformed = {"vmap": (torch.func.vmap, tau.expand(3, 4, 5)),
                   "grad": (lambda f: torch.func.grad(lambda t: f(t).sum()), tau),
                   "jacrev": (torch.func.jacrev, tau), "jacfwd": (torch.func.jacfwd, tau)}[transform]
    # The entries bound as themselves see the transforms' wrapper tensors,
    # which hold no memory of their own: reading one as plain memory crashed
    # the process; the entry names the argument instead.
    with pytest.raises(RuntimeError, match="tau is a tensor without storage of its own"):
        transformed[0](radiance(native._kernels))(transformed[1])
    # The module's entries go through their operators.
    f = transformed[0](radiance(native))
    if transform == "jacfwd":
        with pytest.raises(RuntimeError, match="forward-mode gradients are not implemented yet"):
            f(tau)
        return
    leaf = tau.clone().requires_grad_()
    expected = {"vmap": lambda: radiance(native)(tau).expand(3, 4),
                "grad": lambda: torch.autograd.grad(radiance(native)(leaf).sum(), leaf)[0],
                "jacrev": lambda: torch.autograd.functional.jacobian(radiance(native), tau)}[transform]()
    torch.testing.assert_close(f(transformed[1]), expected, rtol=1e-14, atol=0)


# ---- line-of-sight tables in the wrong orientation --------------------------------------------------

def bottom_up_heights(a):
    a["heights"] = a["heights"].flip(0)


def negative_inverse_thickness(a):
    a["inv_layer_thickness"] = a["inv_layer_thickness"].clone()
    a["inv_layer_thickness"][2] = -a["inv_layer_thickness"][2]


ORIENTATION = [
    ("thermal_fo", bottom_up_heights, "thermal_fo: heights must decrease from the top of the atmosphere down "
                                      "(level 0 first); layer 0 lies between heights[0] = "),
    ("solar_fo", negative_inverse_thickness, "solar_fo: inv_layer_thickness (1 / layer thickness) must be "
                                             "positive; layer 2 has -"),
]


@pytest.mark.parametrize("entry,change,message", ORIENTATION, ids=[c[0] for c in ORIENTATION])
@pytest.mark.parametrize("nadir,profile", [(True, False), (False, False), (False, True)])
def test_line_of_sight_tables_in_the_wrong_orientation_are_refused(native, helpers, entry, change, message, nadir,
                                                                   profile):
    # A table given bottom-up makes layer thicknesses negative: a wrong
    # radiance without a word before. CUDA rows (host-run: chunk and staged
    # paths) come out NaN instead.
    a = dict(ENTRY_ARGS[entry](torch.float64), do_nadir=nadir, return_profile=profile)
    change(a)
    for run in (lambda: call(native, entry, a), lambda: tarnel.check_values(entry, **a)):
        with pytest.raises(ValueError) as error:
            run()
        assert str(error.value).startswith(message)
    assert torch.isnan(HOST[entry](helpers, a)).all()
