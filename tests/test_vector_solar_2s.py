"""The solar two-stream rows over lanes, on rows that take each of the rows'
own branches (empty layers, the beam's cut-off, the series where secants meet
eigenvalues, clamped albedos, surfaces) beside ordinary rows in one block:
the vector rows agree with the scalar rows, and a row gives the same bits
alone as beside the others, for every entry (the property-cube flux rows
too), both Fourier settings and every surface."""
import math

import pytest
import torch

from test_solar_2s import ROW_KEYS, SCALARS, SURFACE_KEYS, TABLE_KEYS, cube_of, solar_inputs

VECTOR_LEVELS = [c for c in __import__("tarnel")._morvane._cpu_capabilities() if c != "scalar"]
pytestmark = pytest.mark.skipif(not VECTOR_LEVELS, reason="no vector capability on this CPU")

NLAY = 8
# Of the row's largest output magnitude (test_vector_rows.py's tolerance).
TOLERANCE = {torch.float64: 1e-12, torch.float32: 1e-5}


def eigenvalue_omega(target, asymm=0.5):
    """The albedo whose Fourier-0 eigenvalue is `target` for an unscaled layer
    of this asymmetry at the fixture's stream (x^2 = 1/3 = pxsq[0]):
    lambda^2 = 3 (1 - w)(1 - w g)."""
    lo, hi = 0.0, 1.0
    for _ in range(200):
        mid = (lo + hi) / 2
        lo, hi = (mid, hi) if 3 * (1 - mid) * (1 - mid * asymm) > target ** 2 else (lo, mid)
    return (lo + hi) / 2


def layers(**values):
    """Sets whole layer columns of a row."""
    def change(t, i):
        for key, value in values.items():
            t[key][i] = value
    return change


def layer(k, **values):
    """Sets layer k of a row."""
    def change(t, i):
        for key, value in values.items():
            t[key][i, k] = value
    return change


def surface(value):
    def change(t, i):
        for key in ["albedo"] + SURFACE_KEYS:
            t[key][i] = value
    return change


def both(*changes):
    def change(t, i):
        for c in changes:
            c(t, i)
    return change


# Rows that take the rows' own branches; each sits between ordinary rows.
EDGE_ROWS = {
    "empty layer (omega f = 1)": layer(3, omega=1.0, scaling=1.0),
    "empty top and bottom layers": both(layer(0, omega=1.0, scaling=1.0), layer(NLAY - 1, tau=0.0)),
    "no depth at all (omega f = 1)": layers(omega=1.0, scaling=1.0),
    "no depth at all (tau = 0)": layers(tau=0.0),
    "conservative scattering": layers(omega=1.0, scaling=0.0),
    "no scattering": layers(omega=0.0),
    "very thin layers": layers(tau=1e-9),
    "very thick layers": layers(tau=400.0),
    "beam cut off half way down": layers(tau=14.0),
    "beam cut off in the last layer": both(layers(tau=0.2), layer(NLAY - 1, tau=300.0)),
    "beam secant meets the eigenvalue": both(layers(omega=eigenvalue_omega(1 / SCALARS["x0"] + 4e-4),
                                                    asymm=0.5, scaling=0.0)),
    "user secant meets the eigenvalue": both(layers(omega=eigenvalue_omega(SCALARS["user_secant"] - 3e-4),
                                                    asymm=0.5, scaling=0.0)),
    "black surface": surface(0.0),
    "bright surface": surface(1.0),
}


def edge_batch(dtype):
    """Ordinary rows with an edge row after each (and one more ordinary row at
    the end), so that every block of every lane width mixes branches."""
    rows = 2 * len(EDGE_ROWS) + 7  # past one block of the widest lanes
    t = solar_inputs(rows=rows, nlay=NLAY, seed=11, dtype=torch.float64)
    edge = {}
    for j, (name, change) in enumerate(EDGE_ROWS.items()):
        change(t, 2 * j + 1)
        edge[name] = 2 * j + 1
    return {k: v.to(dtype) for k, v in t.items()}, edge


SURFACES = {
    "lambertian": dict(use_brdf=False, use_surface_leaving=False, sl_isotropic=True),
    "brdf, surface-leaving": dict(use_brdf=True, use_surface_leaving=True, sl_isotropic=False),
    "brdf, isotropic surface-leaving": dict(use_brdf=True, use_surface_leaving=True, sl_isotropic=True),
}


def run(native, helpers, entry, t, azmfac, plane_parallel, flags):
    """The entry's rows, one per input row, flattened."""
    scalars = {**SCALARS, "azmfac": azmfac}
    rows = t["tau"].shape[0]
    if entry == "solar_2s":
        out = native.solar_2s(**{k: t[k] for k in ROW_KEYS + TABLE_KEYS}, **scalars, return_profile=True,
                              plane_parallel_chapman=plane_parallel)
    elif entry == "solar_2s_packed":
        out = native.solar_2s_packed(**t, **scalars, return_profile=True, return_fluxes=True, do_upwelling=True,
                                     do_dnwelling=True, plane_parallel_chapman=plane_parallel, **flags)
    elif entry == "solar_2s_flux":
        out = native.solar_2s_flux(**t, **scalars, do_upwelling=True, do_dnwelling=True,
                                   plane_parallel_chapman=plane_parallel, **flags)
    else:  # the property-cube flux rows, from the surface up
        out = helpers.entries.solar_2s_prop_flux(
            cube_of(t, rows, 1).flip(2), *(t[k] for k in ["albedo", "flux_factor"] + SURFACE_KEYS),
            t["chapman"].flip(0, 1), t["pxsq"], t["px0x"], *scalars.values(), True, True, flags["use_brdf"],
            flags["use_surface_leaving"], flags["sl_isotropic"], True, plane_parallel)
    return out.reshape(rows, -1)


def at_level(native, level, fn):
    before = native._cpu_capability()
    native._set_cpu_capability(level)
    try:
        return fn()
    finally:
        native._set_cpu_capability(before)


# (entry, azmfac, surface): Fourier term 1 and the surface tables matter
# only where the entry reads them.
CASES = ([("solar_2s", azmfac, "lambertian") for azmfac in (0.0, 0.4)]
         + [("solar_2s_packed", azmfac, s) for azmfac in (0.0, 0.4) for s in SURFACES]
         + [(entry, 0.4, s) for entry in ("solar_2s_flux", "solar_2s_prop_flux") for s in SURFACES])


@pytest.mark.parametrize("plane_parallel", [False, True], ids=["pseudo-spherical", "plane-parallel"])
@pytest.mark.parametrize("entry,azmfac,surface_kind", CASES, ids=[f"{e}-azmfac={a}-{s}" for e, a, s in CASES])
@pytest.mark.parametrize("level", VECTOR_LEVELS)
def test_edge_rows_beside_ordinary_rows(native, helpers, dtype, level, entry, azmfac, surface_kind, plane_parallel):
    t, edge = edge_batch(dtype)
    flags = SURFACES[surface_kind]
    call = lambda a: run(native, helpers, entry, a, azmfac, plane_parallel, flags)  # noqa: E731
    scalar = at_level(native, "scalar", lambda: call(t))
    vector = at_level(native, level, lambda: call(t))
    assert torch.isfinite(scalar).all()
    assert torch.isfinite(vector).all()
    scale = scalar.abs().amax(dim=1, keepdim=True).clamp_min(torch.finfo(dtype).tiny)
    far = ((vector - scalar).abs() > TOLERANCE[dtype] * scale).any(dim=1)
    assert not far.any(), [name for name, i in edge.items() if far[i]]

    # Each edge row alone in its block (padded with copies of itself), and
    # the batch reversed (every row in another lane beside other rows).
    for name, i in edge.items():
        alone = at_level(native, level, lambda: call({k: v[i:i + 1] if v.shape[:1] == t["tau"].shape[:1]
                                                      and k not in TABLE_KEYS else v for k, v in t.items()}))
        assert torch.equal(alone, vector[i:i + 1]), name
    rows = t["tau"].shape[0]
    reverse = {k: v.flip(0) if k not in TABLE_KEYS else v for k, v in t.items()}
    assert torch.equal(at_level(native, level, lambda: call(reverse)).flip(0), vector)
    assert rows > 32  # more than one block at every lane width


@pytest.mark.parametrize("plane_parallel", [False, True], ids=["pseudo-spherical", "plane-parallel"])
@pytest.mark.parametrize("level", VECTOR_LEVELS)
def test_cube_rows_are_the_flux_rows(native, helpers, dtype, level, plane_parallel):
    """The property-cube rows (unpacked from the cube, three or four
    channels) give the flux rows' bits at every capability."""
    t, _ = edge_batch(dtype)
    t["scaling"] = torch.zeros_like(t["scaling"])  # so that three channels say the same
    flags = SURFACES["brdf, surface-leaving"]
    flux = at_level(native, level, lambda: run(native, helpers, "solar_2s_flux", t, 0.4, plane_parallel, flags))
    cube = at_level(native, level, lambda: run(native, helpers, "solar_2s_prop_flux", t, 0.4, plane_parallel, flags))
    assert torch.equal(cube, flux)
    rows = t["tau"].shape[0]
    three = at_level(native, level, lambda: helpers.entries.solar_2s_prop_flux(
        cube_of(t, 1, rows, channels=3), *(t[k] for k in ["albedo", "flux_factor"] + SURFACE_KEYS), t["chapman"],
        t["pxsq"], t["px0x"], *SCALARS.values(), True, True, True, True, False, False, plane_parallel))
    assert torch.equal(three.reshape(rows, -1), flux)


def test_edge_rows_are_what_they_claim(native):
    """The batch reaches the branches it is named for (on the scalar rows)."""
    t, edge = edge_batch(torch.float64)
    out = at_level(native, "scalar", lambda: native.solar_2s_packed(
        **t, **SCALARS, return_profile=True, return_fluxes=True, do_upwelling=True, do_dnwelling=True,
        plane_parallel_chapman=True).reshape(t["tau"].shape[0], -1))
    levels = NLAY + 1
    down = out[:, levels + levels:levels + 2 * levels]
    # Without depth the beam reaches the ground whole: mu0 F at every level.
    for name in ("no depth at all (omega f = 1)", "no depth at all (tau = 0)"):
        i = edge[name]
        assert torch.allclose(down[i], SCALARS["x0"] * t["flux_factor"][i].expand(levels), rtol=1e-14)
    # An empty layer repeats the level below it.
    i = edge["empty layer (omega f = 1)"]
    assert torch.equal(out[i, 3], out[i, 4])
    # Past the cut-off no direct beam is left: a very thick column passes nothing down.
    assert down[edge["very thick layers"], -1] < 1e-30
    # Secants within the series' threshold of the eigenvalue.
    x, w = SCALARS["stream_value"], t["omega"][edge["beam secant meets the eigenvalue"], 0].item()
    lam = math.sqrt(3 * (1 - w) * (1 - w * 0.5)) * (x * math.sqrt(3))
    assert 0 < lam - 1 / SCALARS["x0"] < 1e-3
