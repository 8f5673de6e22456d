"""Thermal two-stream models: boundary-value solver, rows, entries, property cube."""
import math

import numpy as np
import pytest
import torch

TWO_PI = 2 * math.pi


# ---- the boundary-value solver ----------------------------------------------------

def dense_system(albedo, source, factor, c, vd, vu, tr, pdt, put, pdb, pub):
    """The 2n equations of the two-stream boundary-value problem, written out densely."""
    n = len(vd)
    a = np.zeros((2 * n, 2 * n))
    b = np.zeros(2 * n)
    a[0, 0], a[0, 1], b[0] = vd[0], vu[0] * tr[0], -pdt[0]
    for i in range(1, n):
        # downward and upward stream continuous across interface i
        a[2 * i - 1, 2 * i - 2: 2 * i + 2] = [vd[i - 1] * tr[i - 1], vu[i - 1], -vd[i], -vu[i] * tr[i]]
        b[2 * i - 1] = pdt[i] - pdb[i - 1]
        a[2 * i, 2 * i - 2: 2 * i + 2] = [vu[i - 1] * tr[i - 1], vd[i - 1], -vu[i], -vd[i] * tr[i]]
        b[2 * i] = put[i] - pub[i - 1]
    r = factor * albedo * c
    a[-1, -2] = tr[-1] * (vu[-1] - r * vd[-1])
    a[-1, -1] = vd[-1] - r * vu[-1]
    b[-1] = r * pdb[-1] - pub[-1] + source
    return a, b


def random_system(n, seed, vec_up_scale=1.0):
    rng = np.random.default_rng(seed)
    h = rng.uniform(0.2, 0.9, n)
    vd, vu = 0.5 * (1 + h), 0.5 * (1 - h) * vec_up_scale
    tr = rng.uniform(0.05, 0.95, n)
    parts = [rng.uniform(-1, 1, n) for _ in range(4)]
    return (rng.uniform(0, 1), rng.uniform(0, 2), 2.0, 0.5, vd, vu, tr, *parts)


def solve(helpers, system, dtype=torch.float64):
    scalars, arrays = system[:4], [torch.tensor(a, dtype=dtype) for a in system[4:]]
    down, up = helpers.solve_bvp(*scalars, *arrays)
    return torch.stack([down, up], 1).reshape(-1).double().numpy()


@pytest.mark.parametrize("n", [1, 2, 3, 8, 40])
def test_solver_matches_dense_solve(helpers, n):
    for seed in range(5):
        system = random_system(n, seed)
        a, b = dense_system(*system)
        x = solve(helpers, system)
        np.testing.assert_allclose(x, np.linalg.solve(a, b), rtol=1e-11, atol=1e-12)
        np.testing.assert_allclose(a @ x, b, atol=1e-12)


@pytest.mark.parametrize("vec_up_scale", [1e-10, 0.0])
def test_solver_is_stable_when_vec_up_vanishes(helpers, vec_up_scale):
    # Non-scattering layers: vec_up is tiny (double) or exactly 0 (float).
    system = random_system(6, 11, vec_up_scale)
    a, b = dense_system(*system)
    exact = np.linalg.solve(a, b)
    np.testing.assert_allclose(solve(helpers, system), exact, rtol=1e-13, atol=1e-14)
    single = solve(helpers, system, torch.float32)
    assert np.isfinite(single).all()
    np.testing.assert_allclose(single, exact, rtol=1e-5, atol=1e-6)


def test_solver_gives_zero_without_sources(helpers):
    system = list(random_system(5, 3))
    system[1] = 0.0
    system[7:] = [np.zeros(5)] * 4
    assert not solve(helpers, system).any()


# ---- inputs -------------------------------------------------------------------------

def thermal_inputs(rows=4, nlay=5, dtype=torch.float64, seed=0, omega_range=(0.0, 0.95)):
    g = torch.Generator().manual_seed(seed)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64)
    lo, hi = omega_range
    planck = 1.0 + rand(rows, nlay + 1).cumsum(1)
    t = dict(tau=0.05 + 1.5 * rand(rows, nlay), omega=lo + (hi - lo) * rand(rows, nlay),
             asymm=-0.3 + 1.1 * rand(rows, nlay), scaling=0.2 * rand(rows, nlay), planck=planck,
             surfbb=planck[:, -1] + 0.3 * rand(rows), emissivity=0.8 + 0.2 * rand(rows), albedo=0.3 * rand(rows),
             brdf_f=0.3 * rand(rows), ubrdf_f=0.3 * rand(rows))
    return {k: v.to(dtype) for k, v in t.items()}


SCALARS = dict(stream_value=0.5, user_stream=0.7, thermal_tcutoff=1e-8)
SURFACE = ["surfbb", "emissivity", "albedo"]


def packed(native, t, **flags):
    return native.thermal_2s_packed(**t, **{**SCALARS, **flags})


def radiance(native, t, **flags):
    args = {k: v for k, v in t.items() if k not in ("brdf_f", "ubrdf_f")}
    return native.thermal_2s(**args, **{**SCALARS, **flags})


def blocks(out, nlay, profile):
    count = nlay + 1 if profile else 1
    rad = out[:, :count]
    rest = out[:, count:].reshape(out.shape[0], 4, nlay + 1)
    return rad, rest[:, 0], rest[:, 1], rest[:, 2], rest[:, 3]


# ---- physical limits ----------------------------------------------------------------

def test_transparent_column_passes_the_surface_emission(native, dtype):
    t = thermal_inputs(dtype=dtype)
    t["tau"] = torch.zeros_like(t["tau"])
    rad, up, dn, net, mean = blocks(packed(native, t, return_profile=True, return_fluxes=True, do_dnwelling=True), 5, True)
    e = (t["surfbb"] * t["emissivity"])[:, None].expand(-1, 6)
    assert not rad.any() and not dn.any()
    assert torch.allclose(up, 0.5 * TWO_PI * e, rtol=1e-6) and torch.equal(net, up)
    assert torch.allclose(mean, 0.5 * e)


def test_isothermal_non_scattering_column_over_black_body_radiates_planck(native, dtype):
    rows, nlay, b = 3, 6, 2.5
    t = thermal_inputs(rows, nlay, dtype)
    t.update(omega=torch.zeros_like(t["tau"]), planck=torch.full((rows, nlay + 1), b, dtype=dtype),
             surfbb=torch.full((rows,), b, dtype=dtype), emissivity=torch.ones(rows, dtype=dtype),
             albedo=torch.zeros(rows, dtype=dtype))
    rad, up, dn, _, _ = blocks(packed(native, t, return_profile=True, return_fluxes=True, do_dnwelling=True), nlay, True)
    intensity = up / (TWO_PI * SCALARS["stream_value"])
    tol = 1e-8 if dtype == torch.float64 else 1e-6
    assert torch.allclose(intensity, torch.full_like(intensity, b), rtol=tol, atol=0)
    # The radiance block holds only the scattered part of the field.
    assert rad.abs().max() < 1e-7 * b
    assert torch.isfinite(dn).all()


def test_no_emission_gives_no_field(native):
    t = thermal_inputs()
    for key in ("planck", "surfbb"):
        t[key] = torch.zeros_like(t[key])
    assert not packed(native, t, return_profile=True, return_fluxes=True, do_dnwelling=True).any()


def test_cutoff_above_every_layer_carries_surface_fluxes_up(native):
    t = thermal_inputs()
    out = packed(native, t, return_fluxes=True, do_dnwelling=True, thermal_tcutoff=100.0)
    _, up, dn, net, mean = blocks(out, 5, False)
    for block in (up, dn, net, mean):
        assert torch.equal(block, block[:, -1:].expand_as(block))


# ---- identities ---------------------------------------------------------------------

@pytest.mark.parametrize("up,down", [(True, True), (True, False), (False, True), (False, False)])
def test_flux_entry_equals_packed_flux_blocks(native, up, down):
    t = thermal_inputs()
    flux = native.thermal_2s_flux(**t, **SCALARS, do_upwelling=up, do_dnwelling=down, use_brdf=True)
    out = packed(native, t, return_fluxes=True, do_upwelling=up, do_dnwelling=down, use_brdf=True)
    _, f_up, f_dn, _, _ = blocks(out, 5, False)
    assert flux.shape == (4, 6, 2)
    assert torch.equal(flux[..., 0], f_up) and torch.equal(flux[..., 1], f_dn)
    assert flux[..., 0].any() == up and flux[..., 1].any() == down


def test_brdf_equal_to_albedo_is_the_lambertian_surface(native):
    t = thermal_inputs()
    t.update(brdf_f=t["albedo"].clone(), ubrdf_f=t["albedo"].clone())
    flags = dict(return_profile=True, return_fluxes=True, do_dnwelling=True)
    assert torch.equal(packed(native, t, use_brdf=True, **flags), packed(native, t, **flags))
    # and without use_brdf the BRDF values are never read
    t.update(brdf_f=torch.full_like(t["albedo"], float("nan")), ubrdf_f=torch.full_like(t["albedo"], float("nan")))
    assert torch.isfinite(packed(native, t, **flags)).all()


def test_radiance_entry_is_the_packed_radiance(native):
    t = thermal_inputs()
    top = radiance(native, t)
    profile = radiance(native, t, return_profile=True)
    assert top.shape == (4,) and profile.shape == (4, 6)
    assert torch.equal(profile[:, 0], top)
    assert torch.equal(packed(native, t, return_profile=True), profile)


def test_series_branch_where_user_direction_meets_the_eigenvalue(native):
    t = thermal_inputs(rows=1, nlay=1)
    t.update(tau=torch.full((1, 1), 0.8, dtype=torch.float64), omega=torch.full((1, 1), 0.6, dtype=torch.float64),
             asymm=torch.full((1, 1), 0.3, dtype=torch.float64), scaling=torch.zeros(1, 1, dtype=torch.float64))
    c, w, g = 0.5, 0.6, 0.3
    k = math.sqrt((c * c * 3 * w * g - 1) / c * ((w - 1) / c))
    mus = [1 / k * (1 + d) for d in (-1e-3, -1e-9, 0.0, 1e-9, 1e-3)]
    values = [radiance(native, t, user_stream=mu).item() for mu in mus]
    assert all(math.isfinite(v) for v in values)
    assert values[2] == pytest.approx(values[1], rel=1e-8) == pytest.approx(values[3], rel=1e-8)
    assert values[2] == pytest.approx(0.5 * (values[0] + values[4]), rel=1e-5)


@pytest.mark.parametrize("asymm", [0.5, 1.0])
def test_layer_with_no_scaled_thickness_is_empty(native, asymm):
    # omega * scaling = 1: no scaled thickness and a 0/0 scaled albedo (and
    # asymmetry when asymm = 1); the row equals one with that layer's tau at 0.
    t = thermal_inputs(rows=2, nlay=4)
    degenerate = {k: v.clone() for k, v in t.items()}
    degenerate["omega"][:, 2], degenerate["scaling"][:, 2], degenerate["asymm"][:, 2] = 1.0, 1.0, asymm
    empty = {k: v.clone() for k, v in t.items()}
    empty["tau"][:, 2] = 0.0
    flags = dict(return_profile=True, return_fluxes=True, do_dnwelling=True)
    a, b = packed(native, degenerate, **flags), packed(native, empty, **flags)
    assert torch.isfinite(a).all()
    assert torch.allclose(a, b, rtol=1e-12, atol=1e-12)


def test_fully_truncated_phase_function_leaves_an_absorbing_layer(native):
    # scaling = 1 with asymm = 1: the scaled asymmetry is 0/0 but the scaled
    # albedo is 0, so the layer only absorbs, with thickness (1 - omega) tau.
    t = thermal_inputs(rows=2, nlay=4)
    degenerate = {k: v.clone() for k, v in t.items()}
    degenerate["scaling"][:, 2], degenerate["asymm"][:, 2] = 1.0, 1.0
    absorbing = {k: v.clone() for k, v in t.items()}
    absorbing["tau"][:, 2] = (1 - t["omega"][:, 2]) * t["tau"][:, 2]
    absorbing["omega"][:, 2], absorbing["scaling"][:, 2], absorbing["asymm"][:, 2] = 0.0, 0.0, 0.0
    flags = dict(return_profile=True, return_fluxes=True, do_dnwelling=True)
    a, b = packed(native, degenerate, **flags), packed(native, absorbing, **flags)
    assert torch.isfinite(a).all()
    assert torch.allclose(a, b, rtol=1e-12, atol=1e-12)


# ---- precision ----------------------------------------------------------------------

def test_float_agrees_with_double(native):
    t = thermal_inputs(rows=50, nlay=20, seed=4)
    flags = dict(return_profile=True, return_fluxes=True, do_dnwelling=True)
    exact = packed(native, t, **flags)
    single = packed(native, {k: v.float() for k, v in t.items()}, **flags).double()
    assert torch.allclose(single, exact, rtol=1e-4, atol=1e-5 * exact.abs().max().item())


@pytest.mark.parametrize("omega", [0.0, 1.0])
def test_float_rows_stay_finite_and_close_to_double(native, omega):
    # omega = 0: vec_up vanishes in float; omega = 1: the clamp bound rounds to 1.
    t = thermal_inputs(rows=20, nlay=12, seed=2)
    t["omega"] = torch.full_like(t["omega"], omega)
    flags = dict(return_profile=True, return_fluxes=True, do_dnwelling=True)
    exact = packed(native, t, **flags)
    single = packed(native, {k: v.float() for k, v in t.items()}, **flags).double()
    assert torch.isfinite(single).all()
    scale = exact.abs().max().item()
    # Near-conservative layers cancel in the float particular solution.
    tol = 1e-5 if omega == 0.0 else 1e-3
    assert torch.allclose(single, exact, rtol=tol, atol=tol * scale)


# ---- property cube through the native interface ---------------------------------------

def cube_of(t, nwave, ncol, extra=0):
    channels = [t["tau"], t["omega"], t["asymm"], t["scaling"]] + [torch.full_like(t["tau"], 7.0)] * extra
    return torch.stack(channels, -1).reshape(nwave, ncol, t["tau"].shape[1], 4 + extra)


def prop_flux(helpers, prop, t, reverse=False, **flags):
    flags = {**dict(do_upwelling=True, do_dnwelling=True, use_brdf=True, reverse_layers=reverse), **flags}
    return helpers.entries.thermal_2s_prop_flux(prop, t["planck"], *(t[k] for k in SURFACE), t["brdf_f"],
                                                t["ubrdf_f"], *SCALARS.values(), *flags.values())


def test_cube_equals_matrices(native, helpers, dtype):
    t = thermal_inputs(rows=6, nlay=5, dtype=dtype)
    flux = native.thermal_2s_flux(**t, **SCALARS, do_upwelling=True, do_dnwelling=True, use_brdf=True)
    cube = prop_flux(helpers, cube_of(t, 2, 3), t)
    assert cube.shape == (2, 3, 6, 2)
    assert torch.equal(cube.reshape(6, 6, 2), flux)


def test_cube_channels(native, helpers):
    t = thermal_inputs(rows=6, nlay=5)
    t["scaling"] = torch.zeros_like(t["scaling"])
    four = prop_flux(helpers, cube_of(t, 3, 2), t)
    assert torch.equal(prop_flux(helpers, cube_of(t, 3, 2)[..., :3], t), four)
    assert torch.equal(prop_flux(helpers, cube_of(t, 3, 2, extra=2), t), four)


def test_reversed_cube_equals_unreversed(helpers):
    t = thermal_inputs(rows=6, nlay=5)
    forward = prop_flux(helpers, cube_of(t, 2, 3), t)
    flipped = dict(t, planck=t["planck"].flip(1))
    assert torch.equal(prop_flux(helpers, cube_of(t, 2, 3).flip(2), flipped, reverse=True), forward)


# ---- the CUDA backends in host execution mode ----------------------------------------

ORDER = ["tau", "omega", "asymm", "scaling", "planck", "surfbb", "emissivity", "albedo", "brdf_f", "ubrdf_f"]


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("rows", [0, 1, 9, 130])
def test_host_run_equals_cpu_backends(native, helpers, dtype, rows):
    t = thermal_inputs(rows=rows, nlay=7, dtype=dtype)
    t["omega"][::3, 2] = 0.9999  # rows that float computes in double
    inputs = [t[k] for k in ORDER]
    flags = dict(return_profile=True, return_fluxes=True, do_upwelling=True, do_dnwelling=True, use_brdf=True)
    expected = packed(native, t, **flags)
    out = torch.full_like(expected, float("nan"))
    assert torch.equal(helpers.host_cuda.thermal_2s(out, inputs, *SCALARS.values(), *flags.values()), expected)

    flux = native.thermal_2s_flux(**t, **SCALARS, do_upwelling=True, do_dnwelling=True, use_brdf=True)
    out = torch.full((rows, 16), float("nan"), dtype=dtype)
    helpers.host_cuda.thermal_2s_flux(out, inputs, *SCALARS.values(), True, True, True)
    assert torch.equal(out.reshape(rows, 8, 2), flux)

    if rows:
        cube = cube_of(t, rows, 1)
        expected = prop_flux(helpers, cube.flip(2), dict(t, planck=t["planck"].flip(1)), reverse=True)
        surface = [t[k] for k in SURFACE] + [t["brdf_f"], t["ubrdf_f"]]
        out = torch.full((rows, 16), float("nan"), dtype=dtype)
        helpers.host_cuda.thermal_2s_prop_flux(out, [cube.flip(2).reshape(rows, 28), t["planck"].flip(1)] + surface,
                                               7, 4, *SCALARS.values(), True, True, True, True)
        assert torch.equal(out.reshape(rows, 1, 8, 2), expected)


# ---- checks and shapes ----------------------------------------------------------------

def with_change(key, value):
    def make():
        t = thermal_inputs()
        t[key] = value(t) if callable(value) else value
        return t
    return make


THERMAL_BAD = [
    ("tau", torch.ones(4, 5, dtype=torch.int32), "thermal_2s expects floating tensors"),
    ("tau", torch.ones(4, dtype=torch.float64), "thermal_2s tau must have shape (rows, nlay)"),
    ("omega", lambda t: t["omega"][:, :4], "thermal_2s omega must match tau shape"),
    ("asymm", lambda t: t["asymm"][None], "thermal_2s asymm must match tau shape"),
    ("scaling", lambda t: t["scaling"].t(), "thermal_2s scaling must match tau shape"),
    ("planck", lambda t: t["planck"][:, :5], "thermal_2s planck must have shape (rows, nlay + 1)"),
    ("surfbb", lambda t: t["surfbb"][:, None], "thermal_2s surfbb must have shape (rows,)"),
    ("emissivity", torch.ones(3, dtype=torch.float64), "thermal_2s emissivity must have shape (rows,)"),
    ("albedo", torch.tensor(0.1, dtype=torch.float64), "thermal_2s albedo must have shape (rows,)"),
    ("brdf_f", torch.ones(5, dtype=torch.float64), "thermal_2s brdf_f must have shape (rows,)"),
    ("ubrdf_f", torch.ones(4, 1, dtype=torch.float64), "thermal_2s ubrdf_f must have shape (rows,)"),
    ("planck", lambda t: t["planck"].float(), "thermal_2s tensors must share dtype"),
    ("ubrdf_f", lambda t: t["ubrdf_f"].to("meta"), "thermal_2s tensors must share device"),
]


@pytest.mark.parametrize("key,value,message", THERMAL_BAD, ids=[f"{c[0]}-{i}" for i, c in enumerate(THERMAL_BAD)])
def test_bad_inputs(native, key, value, message):
    t = with_change(key, value)()
    with pytest.raises(RuntimeError) as error:
        native.thermal_2s_flux(**t, **SCALARS)
    assert str(error.value) == message


def test_checks_run_in_order(native):
    t = thermal_inputs()
    t.update(omega=t["omega"].float(), planck=t["planck"][:, :2], surfbb=torch.ones(1, dtype=torch.float64))
    with pytest.raises(RuntimeError, match=r"^thermal_2s planck must have shape \(rows, nlay \+ 1\)$"):
        packed(native, t)


@pytest.mark.parametrize("entry,name", [("thermal_2s_packed", "thermal_2s"), ("thermal_2s_flux", "thermal_2s_flux")])
def test_half_precision_is_not_implemented(native, entry, name):
    t = {k: v.half() for k, v in thermal_inputs().items()}
    with pytest.raises(NotImplementedError) as error:
        getattr(native, entry)(**t, **SCALARS)
    assert str(error.value) == f"\"tarnel_{name}_cpu\" not implemented for 'Half'"


PROP_BAD = [
    (torch.ones(2, 3, 5, 4, dtype=torch.int64), " expects floating prop tensor"),
    (torch.ones(6, 5, 4, dtype=torch.float64), " prop must have shape (nwave, ncol, nlay, nprop)"),
    (torch.ones(2, 3, 0, 4, dtype=torch.float64), " prop must contain at least one layer"),
    (torch.ones(2, 3, 5, 2, dtype=torch.float64), " prop must contain tau, omega, and asymm channels"),
    (torch.ones(2, 3, 4, 4, dtype=torch.float64), " planck must have shape (rows, nlay + 1)"),
    (torch.ones(3, 3, 5, 4, dtype=torch.float64), " planck must have shape (rows, nlay + 1)"),
    (torch.ones(2, 3, 5, 4, dtype=torch.float32), " tensors must share dtype"),
]


@pytest.mark.parametrize("prop,tail", PROP_BAD)
def test_bad_cubes(helpers, prop, tail):
    t = thermal_inputs(rows=6, nlay=5)
    with pytest.raises(RuntimeError) as error:
        prop_flux(helpers, prop, t)
    assert str(error.value) == "thermal_2s_prop_flux" + tail


@pytest.mark.parametrize("rows,nlay", [(0, 3), (3, 0), (0, 0)])
def test_empty_shapes(native, helpers, rows, nlay):
    t = thermal_inputs(rows, nlay)
    assert radiance(native, t).shape == (rows,)
    assert packed(native, t, return_profile=True, return_fluxes=True).shape == (rows, 5 * (nlay + 1))
    assert native.thermal_2s_flux(**t, **SCALARS).shape == (rows, nlay + 1, 2)
    if nlay:
        assert prop_flux(helpers, cube_of(t, 0, 4), thermal_inputs(0, nlay)).shape == (0, 4, nlay + 1, 2)
