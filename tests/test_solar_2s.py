"""Solar two-stream models: radiance and flux rows, entries, property cube."""
import math

import mpmath
import pytest
import torch

ROW_KEYS = ["tau", "omega", "asymm", "scaling", "albedo", "flux_factor"]
SURFACE_KEYS = ["brdf_f0", "brdf_f", "ubrdf_f", "slterm_isotropic", "slterm_f0"]
TABLE_KEYS = ["chapman", "pxsq", "px0x"]
MU0 = 0.6
SCALARS = dict(stream_value=1 / math.sqrt(3), x0=MU0, user_stream=0.8, user_secant=1 / 0.8, azmfac=0.4,
               px11=0.35, ulp=0.25)


def chapman_for(nlay, mu0=MU0, dtype=torch.float64):
    """Slant factors of a curved atmosphere: deeper layers see a slightly steeper beam."""
    layers = torch.arange(nlay, dtype=torch.float64)
    factor = 1 / mu0 * (1 - 0.02 * (layers[None, :] - layers[:, None]) / max(nlay, 1))
    return (factor * torch.ones(nlay, nlay, dtype=torch.float64).triu()).to(dtype)


def solar_inputs(rows=4, nlay=5, dtype=torch.float64, seed=0, omega_range=(0.3, 0.99)):
    g = torch.Generator().manual_seed(seed)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64)
    lo, hi = omega_range
    t = dict(tau=0.05 + rand(rows, nlay), omega=lo + (hi - lo) * rand(rows, nlay),
             asymm=0.1 + 0.7 * rand(rows, nlay), scaling=0.2 * rand(rows, nlay), albedo=0.4 * rand(rows),
             flux_factor=1.0 + rand(rows), brdf_f0=0.3 * rand(rows, 2), brdf_f=0.3 * rand(rows, 2),
             ubrdf_f=0.3 * rand(rows, 2), slterm_isotropic=0.05 * rand(rows), slterm_f0=0.05 * rand(rows, 2),
             chapman=chapman_for(nlay), pxsq=torch.tensor([1 / 3, 0.2], dtype=torch.float64),
             px0x=torch.tensor([0.3, 0.1], dtype=torch.float64))
    return {k: v.to(dtype) for k, v in t.items()}


def radiance(native, t, **kw):
    args = {k: t[k] for k in ROW_KEYS + TABLE_KEYS}
    return native.solar_2s(**args, **{**SCALARS, **kw})


def packed(native, t, **kw):
    return native.solar_2s_packed(**t, **{**SCALARS, **kw})


def flux(native, t, **kw):
    return native.solar_2s_flux(**t, **{**SCALARS, **kw})


def blocks(out, nlay, profile):
    count = nlay + 1 if profile else 1
    rest = out[:, count:].reshape(out.shape[0], 4, nlay + 1)
    return out[:, :count], rest[:, 0], rest[:, 1], rest[:, 2], rest[:, 3]


ALL_FLUXES = dict(return_fluxes=True, do_upwelling=True, do_dnwelling=True)


# ---- taylor_series_2 ------------------------------------------------------------------

def direct(eps, y, delta, a, b):
    mpmath.mp.dps = 50
    eps, y, delta, a, b = map(mpmath.mpf, (eps, y, delta, a, b))
    return ((a - b * mpmath.exp(eps * delta)) / (y - eps) - (a - b) / y) / eps


@pytest.mark.parametrize("eps", [1e-4, -3e-4, 9e-4])
@pytest.mark.parametrize("y,delta,a,b", [(2.3, 0.7, 1.0, 0.4), (1.1, 2.5, 1.0, 0.05), (3.0, 0.01, 0.5, 0.5)])
def test_taylor_series_2_is_the_expansion_of_its_expression(helpers, eps, y, delta, a, b):
    series = helpers.taylor_series_2(3, 0.001, eps, y, delta, a, b, 1.7, False)
    exact = float(direct(eps, y, delta, a, b)) * 1.7
    # Terms up to eps^3 are kept: the error is of order eps^4.
    assert series == pytest.approx(exact, rel=1e-9, abs=1e-12)
    assert helpers.taylor_series_2(3, 0.001, eps, y, delta, a, b, 1.7, True) == pytest.approx(exact, rel=1e-5)


# ---- short_expm1 (the thin layers' expm1) ----------------------------------------------

def test_short_expm1_is_expm1_within_two_ulps_over_its_range(helpers):
    mpmath.mp.dps = 40
    steps = [0.125 * (k / 500.0) ** 3 for k in range(1, 500)]
    x = [s * v for v in steps for s in (1.0, -1.0)] + [0.0, 5e-324, -1e-30, 0.12499999, -0.12499999]
    for single, ulp in ((False, 2.0**-52), (True, 2.0**-23)):
        x_t = [float(torch.tensor(v, dtype=torch.float32)) for v in x] if single else x
        got = helpers.short_expm1(x_t, single)
        for v, y in zip(x_t, got):
            exact = float(mpmath.expm1(mpmath.mpf(v)))
            assert abs(y - exact) <= 2 * ulp * abs(exact), (single, v, y, exact)


# ---- physical limits ---------------------------------------------------------------------

def test_transparent_column_gives_the_unattenuated_beam(native, dtype):
    t = solar_inputs(dtype=dtype)
    t["tau"] = torch.zeros_like(t["tau"])
    rad, up, down, net, mean = blocks(packed(native, t, return_profile=True, **ALL_FLUXES), 5, True)
    beam = (MU0 * t["flux_factor"])[:, None].expand(-1, 6)
    assert not rad.any()
    assert torch.allclose(down, beam)
    # Mean intensity: the beam's F/(4 pi) and half the upward intensity up / (2 pi x).
    source = up / (2 * math.pi * SCALARS["stream_value"])
    assert torch.allclose(mean, t["flux_factor"][:, None] / (4 * math.pi) + 0.5 * source)


def test_non_scattering_column_over_black_surface_is_beer_lambert(native, dtype):
    t = solar_inputs(dtype=dtype)
    t.update(omega=torch.zeros_like(t["omega"]), albedo=torch.zeros_like(t["albedo"]))
    rad, up, down, _, _ = blocks(packed(native, t, return_profile=True, plane_parallel_chapman=True, **ALL_FLUXES),
                                 5, True)
    scaled = t["tau"].double()
    depth = torch.cat([torch.zeros(4, 1, dtype=torch.float64), scaled.cumsum(1)], 1)
    beam = MU0 * t["flux_factor"].double()[:, None] * torch.exp(-depth / MU0)
    # The clamped albedo of 1e-9 still scatters a little diffuse light.
    assert torch.allclose(down.double(), beam, rtol=1e-6, atol=1e-8)
    # No diffuse field beyond what the albedo clamp of 1e-9 scatters.
    assert up.abs().max() < 1e-8 and rad.abs().max() < 1e-8


def test_conservative_column_over_black_surface_conserves_energy(native, dtype):
    t = solar_inputs(dtype=dtype)
    t.update(omega=torch.ones_like(t["omega"]), albedo=torch.zeros_like(t["albedo"]))
    f = flux(native, t, do_upwelling=True, do_dnwelling=True, plane_parallel_chapman=True)
    incoming = MU0 * t["flux_factor"]
    tol = 1e-8 if dtype == torch.float64 else 2e-4
    assert torch.allclose(f[:, 0, 0] + f[:, -1, 1], incoming, rtol=tol)


# ---- mended shortcuts ------------------------------------------------------------------

@pytest.mark.parametrize("key,tiny", [("tau", 1e-12), ("omega", 1e-300)])
@pytest.mark.parametrize("surface", ["lambert", "brdf", "leaving"])
def test_fluxes_are_continuous_as_depth_or_albedo_vanish(native, key, tiny, surface):
    t = solar_inputs()
    flags = dict(use_brdf=surface == "brdf", use_surface_leaving=surface == "leaving", **ALL_FLUXES)
    limit = {**t, key: torch.zeros_like(t[key])}
    near = {**t, key: torch.full_like(t[key], tiny)}
    a, b = packed(native, limit, **flags), packed(native, near, **flags)
    _, up, _, _, _ = blocks(a, 5, False)
    assert (up > 0).all()  # the surface sends light up through the column
    assert torch.allclose(a, b, rtol=1e-9, atol=1e-12)
    entry_flags = {k: v for k, v in flags.items() if k != "return_fluxes"}
    fa, fb = flux(native, limit, **entry_flags), flux(native, near, **entry_flags)
    assert torch.allclose(fa, fb, rtol=1e-9, atol=1e-12)


def test_layer_with_no_scaled_thickness_is_empty(native):
    t = solar_inputs()
    degenerate = {k: v.clone() for k, v in t.items()}
    degenerate["omega"][:, 2] = degenerate["scaling"][:, 2] = 1.0
    empty = {k: v.clone() for k, v in t.items()}
    empty["tau"][:, 2] = 0.0
    flags = dict(return_profile=True, plane_parallel_chapman=True, **ALL_FLUXES)
    a, b = packed(native, degenerate, **flags), packed(native, empty, **flags)
    assert torch.isfinite(a).all()
    assert torch.allclose(a, b, rtol=1e-12, atol=1e-14)
    _, up, _, _, _ = blocks(a, 5, True)
    assert torch.equal(up[:, 2], up[:, 3])  # its two levels agree


def test_azimuth_weight_zero_skips_fourier_term_one(native):
    t = solar_inputs()
    # An imaginary Fourier-1 eigenvalue (strong forward scattering, no delta-M):
    # harmless once its weight is 0.
    t.update(asymm=torch.full_like(t["asymm"], 0.9), scaling=torch.zeros_like(t["scaling"]),
             pxsq=torch.tensor([1 / 3, 2.0], dtype=torch.float64))
    assert torch.isfinite(radiance(native, t, azmfac=0.0, return_profile=True)).all()
    with pytest.raises(ValueError, match="Fourier term 1"):
        radiance(native, t, azmfac=0.5)


# ---- identities -------------------------------------------------------------------------

def test_radiance_is_linear_in_the_azimuth_weight(native):
    t = solar_inputs()
    r = {a: radiance(native, t, azmfac=a, return_profile=True) for a in (0.0, 0.5, 1.0)}
    assert torch.allclose(r[0.5] - r[0.0], 0.5 * (r[1.0] - r[0.0]), rtol=1e-10, atol=1e-14)
    assert not torch.allclose(r[1.0], r[0.0])


def test_fluxes_do_not_depend_on_fourier_one_inputs(native):
    t = solar_inputs()
    base = packed(native, t, use_brdf=True, **ALL_FLUXES)
    other = {**t, "pxsq": torch.tensor([1 / 3, 0.05], dtype=torch.float64),
             "px0x": torch.tensor([0.3, 0.9], dtype=torch.float64)}
    other["brdf_f0"], other["brdf_f"] = t["brdf_f0"].clone(), t["brdf_f"].clone()
    other["brdf_f0"][:, 1] = other["brdf_f"][:, 1] = 0.7
    changed = packed(native, other, use_brdf=True, azmfac=0.9, px11=-1.0, ulp=2.0, user_stream=0.3,
                     user_secant=1 / 0.3, **ALL_FLUXES)
    assert torch.equal(changed[:, 1:], base[:, 1:])
    assert torch.equal(flux(native, other, azmfac=0.9, px11=-1.0, user_stream=0.3, use_brdf=True),
                       flux(native, t, use_brdf=True))


@pytest.mark.parametrize("up,down", [(True, True), (True, False), (False, True), (False, False)])
def test_flux_entry_equals_packed_fluxes(native, up, down):
    t = solar_inputs()
    flags = dict(do_upwelling=up, do_dnwelling=down, use_brdf=True, use_surface_leaving=True, sl_isotropic=False)
    f = flux(native, t, **flags)
    _, f_up, f_down, _, _ = blocks(packed(native, t, return_fluxes=True, **flags), 5, False)
    assert f.shape == (4, 6, 2)
    assert torch.allclose(f[..., 0], f_up, rtol=1e-13, atol=1e-15)
    assert torch.allclose(f[..., 1], f_down, rtol=1e-13, atol=1e-15)
    assert bool(f[..., 0].any()) == up and bool(f[..., 1].any()) == down


def test_brdf_equal_to_albedo_is_the_lambertian_surface(native):
    t = solar_inputs()
    lambert = t["albedo"][:, None] * torch.tensor([1.0, 0.0], dtype=torch.float64)
    t.update(brdf_f0=lambert, brdf_f=lambert.clone(), ubrdf_f=lambert.clone())
    flags = dict(return_profile=True, **ALL_FLUXES)
    assert torch.allclose(packed(native, t, use_brdf=True, **flags), packed(native, t, **flags), rtol=1e-14)


def test_chapman_of_a_flat_atmosphere_is_the_plane_parallel_beam(native):
    t = solar_inputs()
    flat = {**t, "chapman": torch.ones(5, 5, dtype=torch.float64).triu() / MU0}
    a = packed(native, flat, return_profile=True, **ALL_FLUXES)
    b = packed(native, t, return_profile=True, plane_parallel_chapman=True, **ALL_FLUXES)
    assert torch.allclose(a, b, rtol=1e-12, atol=1e-15)


def test_radiance_is_continuous_where_beam_secant_meets_eigenvalue(native):
    t = solar_inputs(rows=1, nlay=1)
    # An absorbing layer, whose eigenvalue exceeds 1, meets a secant of a real sun.
    w, g, c = 0.2, 0.5, SCALARS["stream_value"]
    t.update(omega=torch.full((1, 1), w, dtype=torch.float64), asymm=torch.full((1, 1), g, dtype=torch.float64),
             scaling=torch.zeros(1, 1, dtype=torch.float64))
    lam = math.sqrt((w - 1) / c * ((1 / 3) * 3 * w * g - 1) / c)
    # Equally spaced secants, the last one across the threshold: the radiance
    # changes smoothly with the secant, so the second difference stays tiny.
    for side in (-1, 1):
        gaps = [side * (0.0010003 - 2e-7 * i) for i in range(3)]
        v = [radiance(native, t, x0=1 / (lam + gap), plane_parallel_chapman=True).item() for gap in gaps]
        assert abs(v[0] - 2 * v[1] + v[2]) < 1e-12 * abs(v[1])
        assert v[0] != v[1] != v[2]


def test_solar_2s_equals_packed_radiance(native):
    t = solar_inputs()
    assert torch.equal(radiance(native, t), packed(native, t)[:, 0])
    assert torch.equal(radiance(native, t, return_profile=True), packed(native, t, return_profile=True))


def test_float_agrees_with_double(native):
    t = solar_inputs(rows=40, nlay=12, seed=3)
    flags = dict(return_profile=True, use_brdf=True, **ALL_FLUXES)
    exact = packed(native, t, **flags)
    single = packed(native, {k: v.float() for k, v in t.items()}, **flags).double()
    assert torch.allclose(single, exact, rtol=2e-4, atol=2e-5 * exact.abs().max().item())


@pytest.mark.parametrize("thin", [1e-7, 1e-6])
@pytest.mark.parametrize("chapman", [False, True], ids=["spherical", "plane parallel"])
def test_float_radiance_through_thin_conservative_layers(native, thin, chapman):
    # Rayleigh-like thin layers on top of a hazy column. Their transmittances
    # differ from 1 and from each other by about tau, so differences of them
    # keep no digit in float; the near-conservative layers then multiply the
    # loss (float radiance was 6e-4 off double here, 11 % on longer columns).
    nthin = 16
    t = solar_inputs(rows=6, nlay=nthin + 6, seed=7, omega_range=(0.9, 0.99))
    t["tau"][:, :nthin] = thin * torch.logspace(0, 3, nthin, dtype=torch.float64)
    t["omega"][:, :nthin] = 1.0
    t["asymm"][:, :nthin] = 0.0
    t["scaling"][:, :nthin] = 0.0
    t["tau"][:, nthin:] = 0.02 + 0.2 * t["tau"][:, nthin:]
    flags = dict(return_profile=True, plane_parallel_chapman=chapman, **ALL_FLUXES)
    exact = packed(native, t, **flags)
    single = packed(native, {k: v.float() for k, v in t.items()}, **flags).double()
    levels = nthin + 7
    error = (single - exact)[:, :levels].abs() / exact[:, :levels].abs()
    assert error.max() <= 2e-4


@pytest.mark.parametrize("omega", [0.0, 1e-3, 1.0])
def test_float_weak_and_conservative_scattering_stay_finite(native, omega):
    t = solar_inputs(rows=10, nlay=8, seed=5)
    t["omega"] = torch.full_like(t["omega"], omega)
    flags = dict(return_profile=True, **ALL_FLUXES)
    exact = packed(native, t, **flags)
    single = packed(native, {k: v.float() for k, v in t.items()}, **flags).double()
    assert torch.isfinite(single).all()
    tol = 1e-3 if omega == 1.0 else 1e-5
    assert torch.allclose(single, exact, rtol=tol, atol=tol * exact.abs().max().item())


# ---- property cube -------------------------------------------------------------------------

def cube_of(t, nwave, ncol, channels=4):
    layers = [t["tau"], t["omega"], t["asymm"], t["scaling"]] + [torch.full_like(t["tau"], 5.0)] * 3
    return torch.stack(layers[:channels], -1).reshape(nwave, ncol, t["tau"].shape[1], channels)


def prop_flux(helpers, prop, t, chapman=None, reverse=False, **kw):
    f = dict(do_upwelling=True, do_dnwelling=True, use_brdf=True, use_surface_leaving=False, sl_isotropic=True,
             reverse_layers=reverse, plane_parallel_chapman=False)
    f.update(kw)
    return helpers.entries.solar_2s_prop_flux(
        prop, *(t[k] for k in ["albedo", "flux_factor"] + SURFACE_KEYS),
        t["chapman"] if chapman is None else chapman, t["pxsq"], t["px0x"], *SCALARS.values(), *f.values())


def test_cube_equals_matrices(native, helpers, dtype):
    t = solar_inputs(rows=6, dtype=dtype)
    expected = flux(native, t, do_dnwelling=True, use_brdf=True)
    assert torch.equal(prop_flux(helpers, cube_of(t, 2, 3), t).reshape(6, 6, 2), expected)


def test_cube_channels_and_reversal(helpers):
    t = solar_inputs(rows=6)
    t["scaling"] = torch.zeros_like(t["scaling"])
    base = prop_flux(helpers, cube_of(t, 3, 2), t)
    assert torch.equal(prop_flux(helpers, cube_of(t, 3, 2, channels=3), t), base)
    assert torch.equal(prop_flux(helpers, cube_of(t, 3, 2, channels=7), t), base)
    flipped = prop_flux(helpers, cube_of(t, 3, 2).flip(2), t, chapman=t["chapman"].flip(0, 1), reverse=True)
    assert torch.equal(flipped, base)


# ---- checks ----------------------------------------------------------------------------------

def changed(**kw):
    def make():
        t = solar_inputs()
        for k, v in kw.items():
            t[k] = v(t) if callable(v) else v
        return t
    return make


SOLAR_BAD = [
    (changed(tau=torch.ones(4, 5, dtype=torch.int64)), {}, "solar_2s expects floating tensors"),
    (changed(tau=torch.ones(4, dtype=torch.float64)), {}, "solar_2s tau must have shape (rows, nlay)"),
    (changed(omega=lambda t: t["omega"][:, :2]), {}, "solar_2s omega must match tau shape"),
    (changed(asymm=lambda t: t["asymm"].t()), {}, "solar_2s asymm must match tau shape"),
    (changed(scaling=lambda t: t["scaling"][None]), {}, "solar_2s scaling must match tau shape"),
    (changed(albedo=lambda t: t["albedo"][:, None]), {}, "solar_2s albedo must have shape (rows,)"),
    (changed(flux_factor=torch.ones(3, dtype=torch.float64)), {}, "solar_2s flux_factor must have shape (rows,)"),
    (changed(chapman=torch.ones(5, 4, dtype=torch.float64)), {"plane_parallel_chapman": True},
     "solar_2s chapman must have shape (nlay, nlay)"),
    (changed(pxsq=torch.ones(1, dtype=torch.float64)), {}, "solar_2s pxsq must contain two Fourier values"),
    (changed(px0x=torch.ones(1, 1, dtype=torch.float64)), {}, "solar_2s px0x must contain two Fourier values"),
    (changed(chapman=lambda t: t["chapman"].float()), {}, "solar_2s tensors must share dtype"),
    (changed(px0x=lambda t: t["px0x"].to("meta")), {}, "solar_2s tensors must share device"),
    (changed(brdf_f=lambda t: t["brdf_f"][:, :1]), {"use_brdf": True}, "solar_2s brdf_f must have shape (rows, 2)"),
    (changed(ubrdf_f=lambda t: t["ubrdf_f"][:3]), {"use_brdf": True}, "solar_2s ubrdf_f must have shape (rows, 2)"),
    (changed(brdf_f0=lambda t: t["brdf_f0"].float()), {"use_brdf": True}, "solar_2s tensors must share dtype"),
    (changed(slterm_isotropic=lambda t: t["slterm_isotropic"][:, None]), {"use_surface_leaving": True},
     "solar_2s slterm_isotropic must have shape (rows,)"),
    (changed(slterm_f0=lambda t: t["slterm_f0"][:, 0]), {"use_surface_leaving": True},
     "solar_2s slterm_f0 must have shape (rows, 2)"),
]


@pytest.mark.parametrize("make,flags,message", SOLAR_BAD, ids=[c[2] for c in SOLAR_BAD])
def test_bad_inputs(native, make, flags, message):
    with pytest.raises(RuntimeError) as error:
        packed(native, make(), **flags)
    assert str(error.value) == message


def test_switched_off_surface_tables_are_neither_checked_nor_read(native):
    t = solar_inputs()
    expected = packed(native, t, **ALL_FLUXES)
    junk = {k: torch.ones(1, dtype=torch.int32) for k in SURFACE_KEYS}
    assert torch.equal(packed(native, {**t, **junk}, **ALL_FLUXES), expected)
    wide = {**t, "brdf_f": torch.cat([t["brdf_f"], torch.full((4, 1), 9.0, dtype=torch.float64)], 1)}
    assert torch.equal(packed(native, wide, use_brdf=True), packed(native, t, use_brdf=True))


@pytest.mark.parametrize("shape,ok", [((2, 1), True), ((1, 2), True), ((3,), True), ((1,), False)])
def test_fourier_table_shapes(native, shape, ok):
    t = solar_inputs()
    t["pxsq"] = torch.tensor([1 / 3, 0.2, 7.0][:math.prod(shape)], dtype=torch.float64).reshape(shape)
    if ok:
        assert torch.equal(radiance(native, t), radiance(native, solar_inputs()))
    else:
        with pytest.raises(RuntimeError, match="^solar_2s pxsq must contain two Fourier values$"):
            radiance(native, t)


def test_half_precision_is_not_implemented(native):
    t = {k: v.half() for k, v in solar_inputs().items()}
    with pytest.raises(NotImplementedError, match="^\"tarnel_solar_2s_flux_cpu\" not implemented for 'Half'$"):
        flux(native, t)


@pytest.mark.parametrize("rows,nlay", [(0, 3), (3, 0)])
def test_empty_shapes(native, rows, nlay):
    t = solar_inputs(rows, nlay)
    assert radiance(native, t).shape == (rows,)
    assert packed(native, t).shape == (rows, 1)
    assert packed(native, t, return_profile=True, return_fluxes=True).shape == (rows, 5 * (nlay + 1))
    assert flux(native, t).shape == (rows, nlay + 1, 2)


def test_column_without_layers(native):
    t = solar_inputs(3, 0)
    f = flux(native, t, do_dnwelling=True)
    assert torch.allclose(f[:, 0, 1], MU0 * t["flux_factor"])
    # The surface reflects the beam straight up.
    expected_up = SCALARS["stream_value"] * 2 * math.pi * (MU0 * t["flux_factor"] / math.pi) * t["albedo"]
    assert torch.allclose(f[:, 0, 0], expected_up)


# ---- CUDA backends in host execution mode ------------------------------------------------------

RECORD_FLAGS = ["return_profile", "return_fluxes", "do_upwelling", "do_dnwelling", "use_brdf", "use_surface_leaving",
                "sl_isotropic", "plane_parallel_chapman"]


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("rows", [0, 1, 9, 70])
def test_host_run_equals_cpu_backends(native, helpers, dtype, rows):
    t = solar_inputs(rows, 6, dtype)
    t["omega"][::3, 1] = 1.0  # rows that float computes in double
    flags = dict(return_profile=True, return_fluxes=True, do_upwelling=True, do_dnwelling=True, use_brdf=True,
                 use_surface_leaving=True, sl_isotropic=False, plane_parallel_chapman=False)
    inputs = [t[k] for k in ROW_KEYS + SURFACE_KEYS]
    tables = [t[k] for k in TABLE_KEYS]
    expected = packed(native, t, **flags)
    out = torch.full_like(expected, float("nan"))
    helpers.host_cuda.solar_2s(out, inputs, *tables, list(SCALARS.values()), list(flags.values()), False)
    assert torch.equal(out, expected)

    flux_flags = {**flags, "return_profile": False}
    expected = flux(native, t, **{k: v for k, v in flux_flags.items() if k not in ("return_profile", "return_fluxes")})
    out = torch.full((rows, 14), float("nan"), dtype=dtype)
    helpers.host_cuda.solar_2s(out, inputs, *tables, list(SCALARS.values()), list(flux_flags.values()), True)
    assert torch.equal(out.reshape(rows, 7, 2), expected)

    if rows:
        cube = cube_of(t, rows, 1).flip(2)
        out = torch.full((rows, 14), float("nan"), dtype=dtype)
        surface = [t[k] for k in ["albedo", "flux_factor"] + SURFACE_KEYS]
        helpers.host_cuda.solar_2s_prop_flux(out, [cube.reshape(rows, 24)] + surface, 6, 4,
                                             t["chapman"], t["pxsq"], t["px0x"], list(SCALARS.values()),
                                             list(flux_flags.values()), True)
        assert torch.equal(out.reshape(rows, 7, 2), expected)
