"""First-order models and flux corrections: spherical and plane-parallel solar
single scattering, thermal emission along a line of sight, and the two flux
corrections."""
import math

import numpy as np
import pytest
import scipy.special
import torch

import tarnel

RADIUS = 6371.0


def gauss_points(nfine, thickness, dtype=torch.float64):
    """Gauss-Legendre points below each layer top, and their weights in height units."""
    x, w = np.polynomial.legendre.leggauss(nfine)
    x = torch.tensor((x + 1) / 2, dtype=torch.float64)[:, None] * thickness[None, :]
    w = torch.tensor(w / 2, dtype=torch.float64)[:, None] * thickness[None, :]
    return x.to(dtype), w.to(dtype)


def line_of_sight(heights, xfine, view_zenith_deg, radius=RADIUS):
    """Slant-path tables of a straight ray through spherical shells: path length
    between two points = rayconv x difference of cotangents (rayconv is the
    impact parameter); csqfine turns height quadrature into path quadrature."""
    r_levels = radius + heights
    p = float(r_levels[0]) * math.sin(math.radians(view_zenith_deg))
    cota = torch.sqrt(r_levels ** 2 - p ** 2) / p
    r_fine = r_levels[:-1][None, :] - xfine
    cotfine = torch.sqrt(r_fine ** 2 - p ** 2) / p
    csqfine = r_fine / (p * torch.sqrt(r_fine ** 2 - p ** 2))
    return p, cota, cotfine, csqfine


def plane_parallel_sun(thickness, xfine, mu0):
    """Beam paths of a flat atmosphere: every layer above is crossed whole at 1/mu0."""
    nfine, nlay = xfine.shape
    paths = torch.zeros(nlay, nfine, nlay, dtype=thickness.dtype)
    for n in range(nlay):
        paths[:n, :, n] = (thickness[:n] / mu0)[:, None]
        paths[n, :, n] = xfine[:, n] / mu0
    traverse = torch.arange(1, nlay + 1, dtype=torch.int64)[None, :].expand(nfine, nlay).contiguous()
    return thickness / mu0, paths, traverse


def solar_fo_case(rows=3, nlay=4, nfine=8, mu0=0.6, view_zenith_deg=0.0, dtype=torch.float64, seed=0):
    g = torch.Generator().manual_seed(seed)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64)
    heights = torch.linspace(4.0 * nlay, 0.0, nlay + 1, dtype=torch.float64)
    thickness = heights[:-1] - heights[1:]
    xfine, wfine = gauss_points(nfine, thickness)
    sunpathsnl, sunpathsfine, ntraversefine = plane_parallel_sun(thickness, xfine, mu0)
    p, cota, cotfine, csqfine = line_of_sight(heights, xfine, max(view_zenith_deg, 1e-3))
    t = dict(tau=0.05 + 0.6 * rand(rows, nlay), omega=0.3 + 0.6 * rand(rows, nlay), scaling=0.2 * rand(rows, nlay),
             albedo=0.4 * rand(rows), flux_factor=1 + rand(rows), exact_scatter=0.1 + 0.5 * rand(rows, nlay),
             inv_layer_thickness=1 / thickness, sunpathsnl=sunpathsnl, cota=cota, cotfine=cotfine, csqfine=csqfine,
             wfine=wfine, xfine=xfine, sunpathsfine=sunpathsfine,
             nfinedivs=torch.full((nlay,), nfine, dtype=torch.int64), ntraversefine=ntraversefine)
    t = {k: v.to(dtype) if v.is_floating_point() else v for k, v in t.items()}
    return t, dict(mu0=mu0, rayconv=p, ntrav_nl=nlay)


def solar_fo(native, t, s, **flags):
    return native.solar_fo(**t, **{**s, "do_nadir": True, **flags})


def pp_reference(native, t, mu0, user_stream):
    keys = ["tau", "omega", "scaling", "albedo", "flux_factor", "exact_scatter"]
    args = dict(zip(["tau", "omega", "scaling", "surface_reflectance", "flux_factor", "exact_scatter"],
                    (t[k] for k in keys)))
    return native.solar_fo_plane_parallel(**args, mu0=mu0, user_stream=user_stream, return_profile=True)


# ---- solar first order ---------------------------------------------------------------------

def test_spherical_nadir_in_its_plane_parallel_limit(native):
    t, s = solar_fo_case()
    expected = pp_reference(native, t, s["mu0"], 1.0)
    profile = solar_fo(native, t, s, return_profile=True)
    assert torch.allclose(profile, expected, rtol=1e-10, atol=0)


def test_spherical_slant_view_in_its_plane_parallel_limit(native):
    # Thin shells on a huge planet: the slant view is a plane-parallel one.
    t, s = solar_fo_case(view_zenith_deg=40.0)
    heights = torch.linspace(16.0, 0.0, 5, dtype=torch.float64)
    s["rayconv"], t["cota"], t["cotfine"], t["csqfine"] = line_of_sight(heights, t["xfine"], 40.0, radius=1e9)
    expected = pp_reference(native, t, s["mu0"], math.cos(math.radians(40.0)))[:, 0]
    assert torch.allclose(solar_fo(native, t, s, do_nadir=False), expected, rtol=1e-6, atol=0)


def test_components_add_up_and_the_surface_level_is_the_reflected_beam(native, dtype):
    t, s = solar_fo_case(dtype=dtype)
    for nadir in (True, False):
        out = solar_fo(native, t, s, do_nadir=nadir, return_profile=True, return_components=True)
        total, atmosphere, surface = out.reshape(3, 3, 5).unbind(1)
        assert torch.allclose(total, atmosphere + surface, rtol=1e-6)
        assert not atmosphere[:, -1].any()
        top = solar_fo(native, t, s, do_nadir=nadir, return_components=True)
        assert torch.allclose(top, out.reshape(3, 3, 5)[..., 0], rtol=1e-5)


def test_unattenuated_surface_without_traversed_layers(native):
    t, s = solar_fo_case()
    s["ntrav_nl"] = 0
    out = solar_fo(native, t, s, return_profile=True, return_components=True).reshape(3, 3, 5)
    expected = s["mu0"] * 4 * t["albedo"] * 0.25 * t["flux_factor"] / math.pi
    assert torch.allclose(out[:, 2, -1], expected, rtol=1e-14)


def test_vertical_cut_off_applies_but_slant_has_none(native):
    t, s = solar_fo_case(rows=1, nlay=1, view_zenith_deg=30.0)
    t["tau"] = torch.full((1, 1), 90.0, dtype=torch.float64)
    t["omega"] = torch.zeros(1, 1, dtype=torch.float64)
    s["ntrav_nl"] = 0  # a lit surface under the thick layer
    nadir = solar_fo(native, t, s, return_components=True)[0]
    assert nadir[2].item() == 0.0
    # Slant: transmittance exp(-(cota[0] - cota[1]) g) with no cut-off, tiny but not 0.
    slant = solar_fo(native, t, s, do_nadir=False, return_components=True)[0]
    g = 90.0 * t["inv_layer_thickness"][0].item() * s["rayconv"]
    depth = (t["cota"][0] - t["cota"][1]).item() * g
    assert depth > 88
    surface = s["mu0"] * 4 * t["albedo"].item() * 0.25 * t["flux_factor"].item() / math.pi
    assert slant[2].item() == pytest.approx(surface * math.exp(-depth), rel=1e-10)


def test_fine_point_counts(native):
    t, s = solar_fo_case()
    t["ntraversefine"] = torch.zeros_like(t["ntraversefine"])  # every fine point sees the whole beam
    t["sunpathsfine"] = torch.full_like(t["sunpathsfine"], float("nan"))
    assert torch.isfinite(solar_fo(native, t, s)).all()
    t["nfinedivs"][1] = 0  # layer 1 emits nothing but still attenuates
    out = solar_fo(native, t, s, return_profile=True, return_components=True).reshape(3, 3, 5)
    _, atmosphere, _ = out.unbind(1)
    layer_trans = torch.exp(-(1 - t["omega"][:, 1] * t["scaling"][:, 1]) * t["tau"][:, 1])
    assert torch.allclose(atmosphere[:, 1], atmosphere[:, 2] * layer_trans, rtol=1e-14)


TABLE_LIMITS = [
    (lambda t, s: t["nfinedivs"].__setitem__(0, 9), "solar_fo nfinedivs values must not exceed nfine (8), got 9"),
    (lambda t, s: t["ntraversefine"].__setitem__((0, 0), 5),
     "solar_fo ntraversefine values must not exceed ntrav_max (4) or nlay (4), got 5"),
    (lambda t, s: t.__setitem__("sunpathsfine", t["sunpathsfine"][:2]),
     "solar_fo ntraversefine values must not exceed ntrav_max (2) or nlay (4), got 4"),
    (lambda t, s: s.__setitem__("ntrav_nl", 5),
     "solar_fo ntrav_nl must not exceed nlay (4) or the length of sunpathsnl (4), got 5"),
    (lambda t, s: t.__setitem__("sunpathsnl", t["sunpathsnl"][:3]),
     "solar_fo ntrav_nl must not exceed nlay (4) or the length of sunpathsnl (3), got 4"),
]


@pytest.mark.parametrize("change,message", TABLE_LIMITS)
@pytest.mark.parametrize("nadir,profile", [(True, False), (False, False), (False, True)])
def test_table_values_beyond_their_tables_are_refused(native, change, message, nadir, profile):
    t, s = solar_fo_case()
    change(t, s)
    with pytest.raises(RuntimeError) as error:
        solar_fo(native, t, s, do_nadir=nadir, return_profile=profile)
    assert str(error.value) == message


def test_negative_counts_keep_their_meaning(native):
    t, s = solar_fo_case()
    t["nfinedivs"][2] = -3
    t["ntraversefine"][:, 0] = -1
    s["ntrav_nl"] = -2
    assert torch.isfinite(solar_fo(native, t, s, return_profile=True)).all()


SOLAR_FO_BAD = [
    ("omega", lambda t: t["omega"][:, :2], "solar_fo omega must match tau shape"),
    ("inv_layer_thickness", lambda t: t["inv_layer_thickness"][:3], "solar_fo inv_layer_thickness must have shape (nlay,)"),
    ("sunpathsnl", lambda t: t["sunpathsnl"][None], "solar_fo sunpathsnl must be 1D"),
    ("cotfine", lambda t: t["cotfine"][:, :3], "solar_fo cotfine must have shape (nfine, nlay)"),
    ("xfine", lambda t: t["xfine"][:4], "solar_fo xfine must match cotfine"),
    ("sunpathsfine", lambda t: t["sunpathsfine"][:, :4], "solar_fo sunpathsfine must have shape (ntrav_max, nfine, nlay)"),
    ("nfinedivs", lambda t: t["nfinedivs"].int(), "solar_fo nfinedivs must be int64"),
    ("ntraversefine", lambda t: t["ntraversefine"].int(), "solar_fo ntraversefine must be int64"),
    ("wfine", lambda t: t["wfine"].float(), "solar_fo tensors must share dtype"),
    ("nfinedivs", lambda t: t["nfinedivs"].to("meta"), "solar_fo tensors must share device"),
]


@pytest.mark.parametrize("key,change,message", SOLAR_FO_BAD, ids=[c[2] for c in SOLAR_FO_BAD])
def test_solar_fo_checks(native, key, change, message):
    t, s = solar_fo_case()
    t[key] = change(t)
    with pytest.raises(RuntimeError) as error:
        solar_fo(native, t, s)
    assert str(error.value) == message


@pytest.mark.parametrize("components,profile,shape", [(False, False, (3,)), (True, False, (3, 3)),
                                                      (False, True, (3, 5)), (True, True, (3, 15))])
def test_solar_fo_shapes(native, components, profile, shape):
    t, s = solar_fo_case()
    assert solar_fo(native, t, s, return_components=components, return_profile=profile).shape == shape


def test_do_nadir_has_no_default(native):
    t, s = solar_fo_case()
    with pytest.raises(TypeError):
        native.solar_fo(**t, **s)


def test_solar_fo_float_agrees_with_double(native):
    t, s = solar_fo_case(rows=20, view_zenith_deg=30.0)
    single = {k: v.float() if v.is_floating_point() else v for k, v in t.items()}
    # Slant paths difference nearby cotangents of a large planet, which float
    # resolves to about 1e-4.
    for nadir, tol in ((True, 2e-5), (False, 1e-3)):
        exact = solar_fo(native, t, s, do_nadir=nadir, return_profile=True)
        assert torch.allclose(solar_fo(native, single, s, do_nadir=nadir, return_profile=True).double(), exact,
                              rtol=tol)


# ---- solar first-order flux correction -------------------------------------------------------

def solar_correction(native, tau, omega, scaling, reflectance=0.3, flux=1.5, stream=0.5, mu0=0.6, scaled=True):
    rows = tau.shape[0]
    full = lambda v: torch.full((rows,), v, dtype=tau.dtype)
    return native.solar_fo_flux_correction(tau, omega, scaling, full(reflectance), full(flux), stream, mu0, scaled)


@pytest.mark.parametrize("depth", [0.01, 0.5, 1.0, 2.0, 10.0, 50.0])
def test_exact_part_is_twice_the_third_exponential_integral(native, depth):
    tau = torch.full((1, 1), depth, dtype=torch.float64)
    zero = torch.zeros_like(tau)
    out = solar_correction(native, tau, zero, zero)[0]
    n = 1.5 * 0.6 * 0.3
    b = n * math.exp(-depth / 0.6)
    two_stream = 2 * 0.5 * b * math.exp(-depth / 0.5)
    assert out[0, 0].item() == pytest.approx(2 * b * scipy.special.expn(3, depth) - two_stream, rel=1e-12, abs=1e-300)
    mean = b * scipy.special.expn(2, depth) / 2 / math.pi - b * math.exp(-depth / 0.5) / (2 * math.pi)
    assert out[3, 0].item() == pytest.approx(mean, rel=1e-11, abs=1e-300)


@pytest.mark.parametrize("mu0", [0.6, 1e-30])
def test_surface_level_with_a_tiny_stream_cosine(native, mu0):
    # The depth left below the surface comes out of subtracting these layers
    # from their total a rounding below 0; over a cosine of 1e-30 its
    # exp(-depth / cosine) overflowed into -inf or NaN.
    layers = [0.18, 0.86, 0.78, 0.29]
    residual = sum(layers)
    for t in layers:
        residual -= t
    assert residual < 0
    tau = torch.tensor([layers], dtype=torch.float64)
    zero = torch.zeros_like(tau)
    out = solar_correction(native, tau, zero, zero, stream=1e-30, mu0=mu0)[0]
    assert torch.isfinite(out).all()
    beam = 1.5 * mu0 * 0.3 * math.exp(-sum(layers) / mu0)
    # At the surface: the reflected beam in full, less the two-stream part 2 c b (c -> 0).
    assert out[0, -1].item() == pytest.approx(beam, rel=1e-12, abs=1e-300)
    # The backward row forms the same depths.
    tau.requires_grad_(True)
    full = lambda v: torch.full((1,), v, dtype=torch.float64)  # noqa: E731
    tarnel.ops.solar_fo_flux_correction(tau, zero, zero, full(0.3), full(1.5), 1e-30, mu0).sum().backward()
    assert torch.isfinite(tau.grad).all()


def test_e1_at_one(native):
    # E2(1) = e^-1 - E1(1), with E1(1) = 0.21938393439552027.
    tau = torch.ones(1, 1, dtype=torch.float64)
    zero = torch.zeros_like(tau)
    out = solar_correction(native, tau, zero, zero)[0]
    b = 1.5 * 0.6 * 0.3 * math.exp(-1 / 0.6)
    e2 = math.exp(-1) - 0.21938393439552027
    assert out[3, 0].item() == pytest.approx(e2 * b / 2 / math.pi - b * math.exp(-2) / (2 * math.pi), rel=1e-13)


def test_solar_correction_identities(native, dtype):
    g = torch.Generator().manual_seed(1)
    tau = (0.2 + torch.rand(4, 6, generator=g, dtype=torch.float64)).to(dtype)
    omega = (0.9 * torch.rand(4, 6, generator=g, dtype=torch.float64)).to(dtype)
    scaling = (0.3 * torch.rand(4, 6, generator=g, dtype=torch.float64)).to(dtype)
    tau[:, 3] = 0.0
    for scaled in (True, False):
        out = solar_correction(native, tau, omega, scaling, scaled=scaled)
        assert out.shape == (4, 4, 7)
        assert not out[:, 1].any() and torch.equal(out[:, 2], out[:, 0])
        assert torch.allclose(out[:, :, 3], out[:, :, 4], rtol=1e-6)  # an empty layer repeats the level below
    # With unscaled exact depths the exact part sees more extinction.
    a = solar_correction(native, tau, omega, scaling, scaled=True)
    b = solar_correction(native, tau, omega, scaling, scaled=False)
    assert (b[:, 0, 0] < a[:, 0, 0]).all()


def test_solar_correction_without_layers(native):
    out = solar_correction(native, torch.zeros(2, 0, dtype=torch.float64), torch.zeros(2, 0, dtype=torch.float64),
                           torch.zeros(2, 0, dtype=torch.float64), stream=0.3)
    n = 1.5 * 0.6 * 0.3
    assert out.shape == (2, 4, 1)
    assert torch.allclose(out[:, 0, 0], torch.full((2,), n - 2 * 0.3 * n, dtype=torch.float64))
    assert torch.allclose(out[:, 3, 0], torch.zeros(2, dtype=torch.float64), atol=1e-17)


# ---- thermal first order ---------------------------------------------------------------------

def thermal_fo_case(rows=3, nlay=4, nfine=8, view_zenith_deg=30.0, dtype=torch.float64, seed=0):
    g = torch.Generator().manual_seed(seed)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64)
    heights = torch.linspace(3.0 * nlay, 0.0, nlay + 1, dtype=torch.float64)
    thickness = heights[:-1] - heights[1:]
    xfine, wfine = gauss_points(nfine, thickness)
    p, cota, cotfine, csqfine = line_of_sight(heights, xfine, view_zenith_deg)
    planck = 1 + rand(rows, nlay + 1).cumsum(1)
    t = dict(tau=0.1 + rand(rows, nlay), omega=0.5 * rand(rows, nlay), scaling=0.2 * rand(rows, nlay), planck=planck,
             surfbb=planck[:, -1] + 0.2, emissivity=0.9 + 0.1 * rand(rows), heights=heights, xfine=xfine,
             wfine=wfine, cota=cota, cotfine=cotfine, csqfine=csqfine)
    return {k: v.to(dtype) for k, v in t.items()}, p


def thermal_fo(native, t, rayconv, **flags):
    return native.thermal_fo(**t, rayconv=rayconv, **{"do_nadir": True, **flags})


@pytest.mark.parametrize("nadir", [True, False])
def test_isothermal_non_scattering_column_radiates_planck(native, dtype, nadir):
    t, p = thermal_fo_case(dtype=dtype)
    b = 2.7
    t.update(omega=torch.zeros_like(t["omega"]), planck=torch.full_like(t["planck"], b),
             surfbb=torch.full_like(t["surfbb"], b), emissivity=torch.ones_like(t["emissivity"]))
    out = thermal_fo(native, t, p, do_nadir=nadir, return_profile=True)
    # Float slant paths resolve nearby cotangents to about 1e-4.
    tol = 1e-10 if dtype == torch.float64 else (1e-5 if nadir else 1e-4)
    assert torch.allclose(out, torch.full_like(out, b), rtol=tol)


def test_single_nadir_layer_against_linear_source_integral(native):
    t, p = thermal_fo_case(rows=1, nlay=1)
    tau, b0, b1 = 0.8, 2.0, 5.0
    t.update(tau=torch.full((1, 1), tau, dtype=torch.float64), omega=torch.zeros(1, 1, dtype=torch.float64),
             planck=torch.tensor([[b0, b1]], dtype=torch.float64), emissivity=torch.zeros(1, dtype=torch.float64))
    slope = (b1 - b0) / tau
    # Emission of a source B0 + slope t at optical depth t below the top.
    expected = b0 * (1 - math.exp(-tau)) + slope * (1 - math.exp(-tau) * (1 + tau))
    assert thermal_fo(native, t, p).item() == pytest.approx(expected, rel=1e-12)


def test_float_nadir_rows_keep_thin_layers(native):
    # Layers of tau 1e-9 ... 3 in every order, and every other column a
    # million times thinner, without a surface: a float row must keep each
    # level's sum of quadrature terms to float's own rounding, thin or thick.
    rows, nlay = 40, 24
    g = torch.Generator().manual_seed(3)
    depths = torch.logspace(-9, math.log10(3.0), nlay, dtype=torch.float64)
    tau = torch.stack([depths[torch.randperm(nlay, generator=g)] for _ in range(rows)])
    tau[::2] *= 1e-6
    t, p = thermal_fo_case(rows=rows, nlay=nlay)
    t.update(tau=tau, emissivity=torch.zeros(rows, dtype=torch.float64))
    # The float inputs in both types, so that only the arithmetic differs.
    single = {k: v.float() for k, v in t.items()}
    exact = thermal_fo(native, {k: v.double() for k, v in single.items()}, p, return_profile=True)[:, :-1]
    single = thermal_fo(native, single, p, return_profile=True)[:, :-1].double()
    assert torch.allclose(single, exact, rtol=1e-6, atol=0)  # measured 3.6e-7
    t, s = solar_fo_case(rows=rows, nlay=nlay)
    t.update(tau=tau, albedo=torch.zeros(rows, dtype=torch.float64))
    single = {k: v.float() if v.is_floating_point() else v for k, v in t.items()}
    exact = solar_fo(native, {k: v.double() if v.is_floating_point() else v for k, v in single.items()}, s,
                     return_profile=True)[:, :-1]
    single = solar_fo(native, single, s, return_profile=True)[:, :-1].double()
    assert torch.allclose(single, exact, rtol=3e-6, atol=0)  # measured 1.2e-6


def test_thermal_components_and_cut_off(native):
    t, p = thermal_fo_case()
    out = thermal_fo(native, t, p, do_nadir=False, return_profile=True, return_components=True).reshape(3, 3, 5)
    total, atmosphere, surface = out.unbind(1)
    assert torch.allclose(total, atmosphere + surface, rtol=1e-14)
    assert not atmosphere[:, -1].any()
    assert torch.equal(surface[:, -1], t["surfbb"] * t["emissivity"])
    t["tau"][:, 1] = 100.0
    t["scaling"][:, 1] = 0.0
    top = thermal_fo(native, t, p, return_components=True)
    assert not top[:, 2].any()  # the surface is hidden behind an optical depth of 100


def test_thermal_fo_without_fine_points_is_the_attenuated_surface(native):
    t, p = thermal_fo_case()
    for key in ("xfine", "wfine", "cotfine", "csqfine"):
        t[key] = t[key][:0]
    scaled = t["tau"] * (1 - t["omega"] * t["scaling"])
    expected = t["surfbb"] * t["emissivity"] * torch.exp(-scaled.sum(1))
    assert torch.allclose(thermal_fo(native, t, p), expected, rtol=1e-13)


THERMAL_FO_BAD = [
    ("planck", lambda t: t["planck"][:, :4], "thermal_fo planck must have shape (rows, nlay + 1)"),
    ("heights", lambda t: t["heights"][:4], "thermal_fo heights must have shape (nlay + 1,)"),
    ("xfine", lambda t: t["xfine"][None], "thermal_fo xfine must have shape (nfine, nlay)"),
    ("wfine", lambda t: t["wfine"][:3], "thermal_fo wfine must match xfine shape"),
    ("csqfine", lambda t: t["csqfine"].t(), "thermal_fo csqfine must match xfine shape"),
    ("heights", lambda t: t["heights"].float(), "thermal_fo tensors must share dtype"),
]


@pytest.mark.parametrize("key,change,message", THERMAL_FO_BAD, ids=[c[2] for c in THERMAL_FO_BAD])
def test_thermal_fo_checks(native, key, change, message):
    t, p = thermal_fo_case()
    t[key] = change(t)
    with pytest.raises(RuntimeError) as error:
        thermal_fo(native, t, p)
    assert str(error.value) == message


# ---- thermal first-order flux correction ---------------------------------------------------------

def thermal_correction(native, t, nodes, weights, stream=0.5, **flags):
    keys = ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"]
    return native.thermal_fo_flux_correction(*(t[k] for k in keys), torch.tensor(nodes, dtype=t["tau"].dtype),
                                             torch.tensor(weights, dtype=t["tau"].dtype), stream, **flags)


def test_stream_node_with_unit_weight_gives_no_correction(native, dtype):
    t, _ = thermal_fo_case(dtype=dtype)
    out = thermal_correction(native, t, [0.5], [1.0])
    assert out.shape == (3, 4, 5) and not out.any()


def test_thermal_correction_identities(native):
    t, _ = thermal_fo_case(rows=2, nlay=5)
    t["tau"][:, 2] = 0.0
    nodes, weights = np.polynomial.legendre.leggauss(4)
    out = thermal_correction(native, t, list((nodes + 1) / 2), list(weights / 2))
    assert torch.equal(out[:, 2], out[:, 0] - out[:, 1])
    assert torch.equal(out[:, :, 2], out[:, :, 3])
    wide = {**t, "planck": torch.cat([t["planck"], torch.full((2, 2), 99.0, dtype=torch.float64)], 1)}
    assert torch.equal(thermal_correction(native, wide, list((nodes + 1) / 2), list(weights / 2)), out)


def test_thermal_correction_without_layers(native):
    t, _ = thermal_fo_case(nlay=0)
    out = thermal_correction(native, t, [0.3, 0.8], [0.5, 0.5])
    h = (t["surfbb"] * t["emissivity"])
    expected_up = 2 * math.pi * (0.5 * 0.3 + 0.5 * 0.8) * h - 2 * math.pi * 0.5 * h
    assert torch.allclose(out[:, 0, 0], expected_up) and not out[:, 1].any()


@pytest.mark.parametrize("nodes,weights,message", [
    ([], [], "thermal_fo_flux_correction requires at least one mu node"),
    ([[0.5]], [1.0], "thermal_fo_flux_correction mu_nodes must have shape (n_mu,)"),
    ([0.5, 0.6], [1.0], "thermal_fo_flux_correction mu_weights must match mu_nodes shape"),
])
def test_thermal_correction_checks(native, nodes, weights, message):
    t, _ = thermal_fo_case()
    with pytest.raises(RuntimeError) as error:
        thermal_correction(native, t, nodes, weights)
    assert str(error.value) == message


# ---- CUDA backends in host execution mode -------------------------------------------------------

SOLAR_ROW = ["tau", "omega", "scaling", "albedo", "flux_factor", "exact_scatter"]
SOLAR_TABLES = ["inv_layer_thickness", "sunpathsnl", "cota", "cotfine", "csqfine", "wfine", "xfine", "sunpathsfine",
                "nfinedivs", "ntraversefine"]


def host_solar_fo(helpers, t, s, nadir, components, profile):
    rows, nlay = t["tau"].shape
    from_native = (nlay + 1 if profile else 1) * (3 if components else 1)
    out = torch.full((rows, from_native), float("nan"), dtype=t["tau"].dtype)
    helpers.host_cuda.solar_fo(out, [t[k] for k in SOLAR_ROW], [t[k] for k in SOLAR_TABLES], s["mu0"],
                               s["rayconv"], s["ntrav_nl"], nadir, components, profile)
    return out


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("nadir,profile", [(True, False), (True, True), (False, True), (False, False)])
@pytest.mark.parametrize("rows", [0, 1, 9, 70])
def test_host_run_solar_fo_equals_cpu(native, helpers, dtype, nadir, profile, rows):
    t, s = solar_fo_case(rows=rows, view_zenith_deg=30.0, dtype=dtype)
    expected = solar_fo(native, t, s, do_nadir=nadir, return_profile=profile, return_components=True)
    result = host_solar_fo(helpers, t, s, nadir, True, profile)
    if nadir or profile:
        assert torch.equal(result, expected)
    else:
        # The staged path sums the extinction in another order.
        assert torch.allclose(result, expected, rtol=1e-12 if dtype == torch.float64 else 1e-5, atol=0)


def test_staged_path_agrees_with_chunk_path(helpers):
    t, s = solar_fo_case(rows=20, view_zenith_deg=50.0)
    staged = host_solar_fo(helpers, t, s, False, False, False)[:, 0]
    chunk = host_solar_fo(helpers, t, s, False, False, True)[:, 0]
    assert torch.allclose(staged, chunk, rtol=1e-12, atol=0)


@pytest.mark.parametrize("nlay,nfine", [(0, 4), (3, 0)])
def test_staged_path_launches_nothing_for_empty_stages(native, helpers, nlay, nfine):
    t, s = solar_fo_case(rows=5, nlay=max(nlay, 1), nfine=max(nfine, 1), view_zenith_deg=30.0)
    if nlay == 0:
        t = {k: (v[..., :0] if k not in ("cota", "albedo", "flux_factor", "sunpathsnl") else v) for k, v in t.items()}
        t["cota"] = t["cota"][:1]
        t["sunpathsfine"] = t["sunpathsfine"][:, :, :0]
        s["ntrav_nl"] = 0
    else:
        t = solar_fo_case(rows=5, nlay=3, nfine=1, view_zenith_deg=30.0)[0]
        for k in ("cotfine", "csqfine", "wfine", "xfine", "ntraversefine"):
            t[k] = t[k][:0]
        t["sunpathsfine"] = t["sunpathsfine"][:, :0]
        t["nfinedivs"] = torch.zeros(3, dtype=torch.int64)
        s["ntrav_nl"] = 3
    expected = solar_fo(native, t, s, do_nadir=False, return_components=True)
    assert torch.allclose(host_solar_fo(helpers, t, s, False, True, False), expected, rtol=1e-12)


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("rows", [0, 1, 9, 130])
def test_host_run_thermal_and_corrections_equal_cpu(native, helpers, dtype, rows):
    t, p = thermal_fo_case(rows=rows, dtype=dtype)
    heights = t["heights"]
    tables = [heights[:-1] - heights[1:], t["xfine"], t["wfine"], t["cota"], t["cotfine"], t["csqfine"]]
    row = [t[k] for k in ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"]]
    for nadir in (True, False):
        expected = thermal_fo(native, t, p, do_nadir=nadir, return_profile=True, return_components=True)
        out = torch.full_like(expected, float("nan"))
        helpers.host_cuda.thermal_fo(out, row, tables, p, nadir, True, False, True, True)
        assert torch.equal(out, expected)

    nodes = torch.tensor([0.2, 0.6, 0.9], dtype=dtype)
    weights = torch.tensor([0.3, 0.3, 0.4], dtype=dtype)
    expected = thermal_correction(native, t, nodes.tolist(), weights.tolist(), do_source_deltam_scaling=True)
    out = torch.full((rows, 20), float("nan"), dtype=dtype)
    helpers.host_cuda.thermal_fo_flux_correction(out, row, nodes, weights, 0.5, True, True)
    assert torch.equal(out.reshape(rows, 4, 5), expected)

    refl, flux = t["emissivity"] * 0.3, t["surfbb"]
    expected = native.solar_fo_flux_correction(t["tau"], t["omega"], t["scaling"], refl, flux, 0.5, 0.6, False)
    out = torch.full((rows, 20), float("nan"), dtype=dtype)
    helpers.host_cuda.solar_fo_flux_correction(out, [t["tau"], t["omega"], t["scaling"], refl, flux], 0.5, 0.6, False)
    assert torch.equal(out.reshape(rows, 4, 5), expected)


def test_staged_path_refuses_launches_beyond_32_bit_indexing(helpers):
    # 2^20 rows x 64 fine points x 64 layers = 2^32 elements: refused before
    # anything is allocated or read (the inputs are broadcast, not stored).
    t, s = solar_fo_case(rows=1, nlay=64, nfine=64, view_zenith_deg=30.0)
    rows = 1 << 20
    row_inputs = [t[k].expand(rows, *t[k].shape[1:]) for k in SOLAR_ROW]
    out = torch.empty(rows, 1, dtype=torch.float64)
    with pytest.raises(RuntimeError, match="solar_fo CUDA staged path indexes rows x nfine x nlay with 32 bits"):
        helpers.host_cuda.solar_fo(out, row_inputs, [t[k] for k in SOLAR_TABLES], s["mu0"], s["rayconv"],
                                   s["ntrav_nl"], False, False, False)
