"""Spherical-shell geometry tables against the plane-parallel models, brute-force
integration along the line of sight with sun paths from ray-sphere
intersections in 3-D Cartesian coordinates, and closed forms."""
import inspect
import math

import numpy as np
import pytest
import scipy.integrate
import torch

import tarnel
from tarnel import geometry

RADIUS = 6371.0
FLAT = 1e9  # a planet so large that 80 km of shells are flat to 1e-7
HEIGHTS = [80.0, 60.0, 45.0, 32.0, 22.0, 14.0, 8.0, 3.5, 1.0, 0.0]  # uneven layers, top first
NLAY = len(HEIGHTS) - 1


def optics(rows=3, nlay=NLAY, seed=0):
    g = torch.Generator().manual_seed(seed)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64)
    return dict(tau=0.05 + 0.5 * rand(rows, nlay), omega=0.2 + 0.75 * rand(rows, nlay), scaling=0.3 * rand(rows, nlay),
                albedo=0.05 + 0.35 * rand(rows), flux_factor=1.0 + rand(rows),
                exact_scatter=0.1 + 0.6 * rand(rows, nlay))


def extinction(t, heights=HEIGHTS):
    """Delta-M scaled extinction per km of each layer, (rows, nlay) numpy."""
    z = np.array(heights)
    return ((1 - t["omega"] * t["scaling"]) * t["tau"]).numpy() / (z[:-1] - z[1:])


def cast(t, dtype):
    return {k: v.to(dtype) for k, v in t.items()}


# ---- geometry with vectors ---------------------------------------------------------------------
# The line of sight enters the top level on the z axis. x is the horizontal
# direction in which the light reaching the sensor travels; sunlight travels at
# the relative azimuth from it (0: onwards, the sensor faces away from the sun).

def directions(sza, vza, raz):
    t0, tv, phi = map(math.radians, (sza, vza, raz))
    toward_sun = np.array([-math.sin(t0) * math.cos(phi), -math.sin(t0) * math.sin(phi), math.cos(t0)])
    down_sight = np.array([-math.sin(tv), 0.0, -math.cos(tv)])  # along the line of sight, away from the sensor
    return toward_sun, down_sight


def inside(x, d, rho):
    """Length of the ray x + t d (t >= 0, unit d) inside the sphere of radius rho."""
    b = float(x @ d)
    disc = b * b - (float(x @ x) - rho * rho)
    if disc <= 0:
        return 0.0
    root = math.sqrt(disc)
    return max(0.0, (-b + root) - max(-b - root, 0.0))


def shell_lengths(x, d, radii):
    """Length of the ray inside each shell between consecutive radii (top first)."""
    within = [inside(x, d, rho) for rho in radii]
    return np.array([within[k] - within[k + 1] for k in range(len(radii) - 1)])


class Sight:
    def __init__(self, heights, radius, vza, sza=0.0, raz=0.0):
        self.radius, self.radii = radius, radius + np.array(heights)
        self.sun, self.down = directions(sza, vza, raz)
        self.top = np.array([0.0, 0.0, self.radii[0]])
        # Distance along the line of sight to each level: first crossing of each sphere.
        b = float(self.top @ self.down)
        self.levels = np.array([-b - math.sqrt(b * b - self.radii[0] ** 2 + rho ** 2) for rho in self.radii])

    def point(self, s):
        return self.top + s * self.down

    def height(self, s):
        return float(np.linalg.norm(self.point(s))) - self.radius

    def sun_paths(self, s):
        return shell_lengths(self.point(s), self.sun, self.radii)

    def sun_cosine(self, s):
        x = self.point(s)
        return float(self.sun @ x) / float(np.linalg.norm(x))


def integrate_layers(sight, ext, source, surface):
    """Radiance at every level along the line of sight: emission ext * source(s)
    in each layer, attenuated by ext along the line of sight, plus a surface
    radiance carried up."""
    radiance = [surface]
    for n in reversed(range(len(ext))):
        a, b = sight.levels[n], sight.levels[n + 1]
        layer, _ = scipy.integrate.quad(lambda s: ext[n] * source(n, s) * math.exp(-ext[n] * (s - a)), a, b,
                                        epsabs=0.0, epsrel=1e-12, limit=200)
        radiance.append(layer + math.exp(-ext[n] * (b - a)) * radiance[-1])
    return np.array(radiance[::-1])


def brute_force_solar(t, sza, vza, raz, heights=HEIGHTS, radius=RADIUS):
    """Single scattering along the line of sight, (rows, nlay + 1) level radiances."""
    sight = Sight(heights, radius, vza, sza, raz)
    ext = extinction(t, heights)
    out = []
    for r in range(ext.shape[0]):
        scale = t["flux_factor"][r].item() / (4 * math.pi)
        es = t["exact_scatter"][r].numpy()
        beam = lambda s: math.exp(-float(ext[r] @ sight.sun_paths(s)))
        ground = sight.levels[-1]
        surface = t["albedo"][r].item() / math.pi * t["flux_factor"][r].item() * sight.sun_cosine(ground) * beam(ground)
        out.append(integrate_layers(sight, ext[r], lambda n, s: scale * es[n] * beam(s), surface))
    return torch.tensor(np.array(out))


def brute_force_thermal(planck, surfbb, emissivity, ext, vza, heights=HEIGHTS, radius=RADIUS):
    """Emission of a non-scattering column, Planck function linear in height inside each layer."""
    sight = Sight(heights, radius, vza)
    z = np.array(heights)
    out = []
    for r in range(ext.shape[0]):
        b = planck[r].numpy()
        source = lambda n, s: b[n] + (b[n + 1] - b[n]) * (z[n] - sight.height(s)) / (z[n] - z[n + 1])
        out.append(integrate_layers(sight, ext[r], source, (surfbb[r] * emissivity[r]).item()))
    return torch.tensor(np.array(out))


def solar_fo(native, t, geom, **flags):
    return native.solar_fo(**t, **geom, **flags)


def plane_parallel(native, t, sza, vza, **flags):
    args = {("surface_reflectance" if k == "albedo" else k): v for k, v in t.items()}
    return native.solar_fo_plane_parallel(**args, mu0=math.cos(math.radians(sza)),
                                          user_stream=math.cos(math.radians(vza)), **flags)


# ---- the plane-parallel limit ------------------------------------------------------------------

ANGLES = [(35.0, 0.0, 0.0), (35.0, 40.0, 60.0), (60.0, 65.0, 180.0), (20.0, 50.0, 0.0), (75.0, 30.0, 110.0)]


@pytest.mark.parametrize("sza,vza,raz", ANGLES)
def test_huge_sphere_gives_the_plane_parallel_model(native, sza, vza, raz):
    t = optics()
    geom = geometry.solar_fo_geometry(HEIGHTS, sza, vza, raz, nfine=12, radius_km=FLAT)
    assert geom["do_nadir"] == (vza == 0.0)
    expected = plane_parallel(native, t, sza, vza, return_profile=True)
    # What is left of the curvature changes slant depths by about (80 km / R) tan^2
    # relative, 4e-6 in the radiance at 75 degrees; slant paths difference
    # cotangents of size ~1 that change by 1e-9 per km (1e-7 relative in double);
    # Gauss-Legendre with 12 points integrates these layers' exponentials to far
    # better than that.
    assert torch.allclose(solar_fo(native, t, geom, return_profile=True), expected, rtol=1e-5, atol=0)
    assert torch.allclose(solar_fo(native, t, geom), expected[:, 0], rtol=1e-5, atol=0)


def test_huge_sphere_nadir_in_float(native):
    t = cast(optics(), torch.float32)
    geom = geometry.solar_fo_geometry(HEIGHTS, 50.0, 0.0, 0.0, nfine=12, radius_km=FLAT, dtype=torch.float32)
    # Float rounding of slant depths up to ~5.
    assert torch.allclose(solar_fo(native, t, geom), plane_parallel(native, t, 50.0, 0.0), rtol=1e-5, atol=0)


# ---- spheres against brute force ---------------------------------------------------------------

SPHERE_ANGLES = [
    (30.0, 0.0, 0.0),      # nadir
    (50.0, 45.0, 0.0),     # looking towards the sun: points further down see it higher
    (50.0, 45.0, 180.0),   # looking away: lower
    (75.0, 70.0, 90.0),
    (80.0, 60.0, 180.0),   # low sun sinking along a long slant path
    (86.0, 75.0, 0.0),
    (85.0, 30.0, 30.0),
]


@pytest.mark.parametrize("sza,vza,raz", SPHERE_ANGLES)
def test_sphere_matches_brute_force_single_scattering(native, sza, vza, raz):
    t = optics()
    geom = geometry.solar_fo_geometry(HEIGHTS, sza, vza, raz, nfine=16)
    expected = brute_force_solar(t, sza, vza, raz)
    # Both integrate to ~1e-12; the last level is the ground's reflection, with mu0
    # where the line of sight meets it.
    assert torch.allclose(solar_fo(native, t, geom, return_profile=True), expected, rtol=1e-10, atol=0)


@pytest.mark.parametrize("sza,vza,raz", [a for a in SPHERE_ANGLES if a[1] > 0])
def test_fine_point_sun_paths_by_ray_intersection(sza, vza, raz):
    geom = geometry.solar_fo_geometry(HEIGHTS, sza, vza, raz, nfine=3)
    sight = Sight(HEIGHTS, RADIUS, vza, sza, raz)
    z = np.array(HEIGHTS)
    b = float(sight.top @ sight.down)
    for n in range(NLAY):
        for j in range(3):
            rho = RADIUS + z[n] - geom["xfine"][j, n].item()
            s = -b - math.sqrt(b * b - sight.radii[0] ** 2 + rho ** 2)
            np.testing.assert_allclose(geom["sunpathsfine"][:, j, n].numpy(), sight.sun_paths(s), rtol=1e-10,
                                       atol=1e-10)
            assert geom["ntraversefine"][j, n].item() == n + 1
    np.testing.assert_allclose(geom["sunpathsnl"].numpy(), sight.sun_paths(sight.levels[-1]), rtol=1e-10)
    assert geom["mu0"] == pytest.approx(sight.sun_cosine(sight.levels[-1]), abs=1e-13)
    assert geom["ntrav_nl"] == NLAY and (geom["nfinedivs"] == 3).all()


@pytest.mark.parametrize("vza", [0.0, 30.0, 60.0, 78.0])
def test_thermal_emission_matches_brute_force(native, vza):
    rows = 3
    g = torch.Generator().manual_seed(4)
    tau = 0.05 + torch.rand(rows, NLAY, generator=g, dtype=torch.float64)
    planck = 1.0 + torch.rand(rows, NLAY + 1, generator=g, dtype=torch.float64).cumsum(1)
    surfbb = planck[:, -1] + 0.3
    emissivity = torch.tensor([1.0, 0.95, 0.6], dtype=torch.float64)
    geom = geometry.thermal_fo_geometry(HEIGHTS, vza, nfine=12)
    zero = torch.zeros_like(tau)
    out = native.thermal_fo(tau, zero, zero, planck, surfbb, emissivity, **geom, return_profile=True)
    expected = brute_force_thermal(planck, surfbb, emissivity, extinction(dict(tau=tau, omega=zero, scaling=zero)),
                                   vza)
    assert torch.allclose(out, expected, rtol=1e-10, atol=0)


# ---- chapman factors ---------------------------------------------------------------------------

@pytest.mark.parametrize("sza", [0.0, 30.0, 60.0, 85.0])
def test_chapman_flat_limit(sza):
    chapman = geometry.chapman_factors(HEIGHTS, sza, radius_km=FLAT)
    assert chapman.shape == (NLAY, NLAY) and chapman.is_contiguous()
    upper = torch.ones(NLAY, NLAY, dtype=torch.bool).triu()
    # Deviation from 1/mu0 is of order (80 km / R) tan^2(sza), 1e-5 relative at 85 degrees.
    assert torch.allclose(chapman[upper], torch.full((upper.sum(),), 1 / math.cos(math.radians(sza)),
                                                     dtype=torch.float64), rtol=2e-5, atol=0)
    assert not chapman[~upper].any()


@pytest.mark.parametrize("sza", [0.0, 40.0, 75.0, 88.0, 90.0])
def test_chapman_sphere_by_ray_intersection(sza):
    chapman = geometry.chapman_factors(HEIGHTS, sza)
    sun, _ = directions(sza, 0.0, 0.0)
    radii = RADIUS + np.array(HEIGHTS)
    thickness = radii[:-1] - radii[1:]
    for k in range(NLAY):
        paths = shell_lengths(np.array([0.0, 0.0, radii[k + 1]]), sun, radii)
        np.testing.assert_allclose(chapman[:, k].numpy(), paths / thickness, rtol=1e-10, atol=1e-12)


def test_chapman_orientation_through_the_direct_beam(native):
    """Through solar_2s_flux: a non-scattering column passes the direct beam
    alone, whose flux at each level must be mu0 F exp(-slant depth) along the
    curved path found by ray intersection."""
    sza, rows = 84.0, 2
    mu0 = math.cos(math.radians(sza))
    g = torch.Generator().manual_seed(7)
    tau = 0.02 + 0.3 * torch.rand(rows, NLAY, generator=g, dtype=torch.float64)
    zero = torch.zeros_like(tau)
    vec = torch.ones(rows, dtype=torch.float64)
    pair = torch.ones(rows, 2, dtype=torch.float64)
    angles = tarnel.solar_2s_angles(0.5, sza, 0.0, 0.0)
    angles.pop("scattering_cosine")
    out = native.solar_2s_flux(tau, zero, zero, zero, 0 * vec, 2 * vec, pair, pair, pair, vec, pair,
                               geometry.chapman_factors(HEIGHTS, sza), stream_value=0.5, **angles,
                               do_dnwelling=True)
    sun, _ = directions(sza, 0.0, 0.0)
    radii = RADIUS + np.array(HEIGHTS)
    ext = extinction(dict(tau=tau, omega=zero, scaling=zero))
    depth = np.array([[ext[r] @ shell_lengths(np.array([0.0, 0.0, rho]), sun, radii) for rho in radii]
                      for r in range(rows)])
    # Slant depths reach 20: 1e-10 relative is ~1e-12 in depth. The two-stream
    # solution keeps omega at least 1e-9, whose diffuse light adds up to 1e-9 F mu0.
    assert torch.allclose(out[..., 1], torch.tensor(2 * mu0 * np.exp(-depth)), rtol=1e-10, atol=1e-9 * 2 * mu0)


# ---- scattering angle --------------------------------------------------------------------------

@pytest.mark.parametrize("sza,vza,raz", [(30, 20, 0), (50, 40, 60), (70, 10, 135), (20, 65, 180), (0, 30, 90)])
def test_scattering_cosine_is_the_angle_between_beam_and_sight(sza, vza, raz):
    sun, down = directions(sza, vza, raz)
    # Sunlight travels along -sun, the scattered light along -down.
    assert geometry.scattering_cosine(sza, vza, raz) == pytest.approx(float(sun @ down), abs=1e-15)
    two_stream = tarnel.solar_2s_angles(0.5, sza, vza, raz)["scattering_cosine"]
    assert geometry.scattering_cosine(sza, vza, raz) == pytest.approx(two_stream, abs=1e-15)


# ---- dtype, device, layout ---------------------------------------------------------------------

BUILDERS = [
    lambda **kw: geometry.solar_fo_geometry(HEIGHTS, 60.0, 45.0, 120.0, 5, **kw),
    lambda **kw: geometry.solar_fo_geometry(HEIGHTS, 60.0, 0.0, 0.0, 5, **kw),
    lambda **kw: geometry.thermal_fo_geometry(HEIGHTS, 45.0, 5, **kw),
    lambda **kw: {"chapman": geometry.chapman_factors(HEIGHTS, 60.0, **kw)},
]


@pytest.mark.parametrize("build", BUILDERS)
def test_float_tables_are_the_double_tables_rounded(build):
    double, single = build(), build(dtype=torch.float32)
    assert double.keys() == single.keys()
    for key, value in double.items():
        if not isinstance(value, torch.Tensor):
            assert single[key] == value and type(single[key]) is type(value)
        elif value.is_floating_point():
            assert value.dtype == torch.float64 and single[key].dtype == torch.float32, key
            assert single[key].is_contiguous() and torch.equal(single[key], value.float()), key
        else:
            assert value.dtype == single[key].dtype == torch.int64 and torch.equal(value, single[key]), key


@pytest.mark.parametrize("build", BUILDERS)
def test_tables_follow_the_device(build):
    tables = build(device="meta")
    assert all(v.device.type == "meta" for v in tables.values() if isinstance(v, torch.Tensor))


@pytest.mark.parametrize("vza", [0.0, 45.0])
def test_float_models_agree_with_double(native, vza):
    # A float slant path differences cotangents of size R / rayconv: its depth is off
    # by about tau * eps * R / thickness, up to 2e-4 in the 1 km layer here.
    tol = 2e-6 if vza == 0 else 2e-4
    t = optics(rows=8)
    exact = solar_fo(native, t, geometry.solar_fo_geometry(HEIGHTS, 55.0, vza, 30.0, 8), return_profile=True)
    single = solar_fo(native, cast(t, torch.float32),
                      geometry.solar_fo_geometry(HEIGHTS, 55.0, vza, 30.0, 8, dtype=torch.float32),
                      return_profile=True)
    assert torch.allclose(single.double(), exact, rtol=tol, atol=0)
    zero = torch.zeros_like(t["tau"])
    planck = 1.0 + torch.arange(NLAY + 1, dtype=torch.float64).expand(8, -1)
    args = (t["tau"], zero, zero, planck, planck[:, -1].contiguous(), t["albedo"])
    exact = native.thermal_fo(*args, **geometry.thermal_fo_geometry(HEIGHTS, vza, 8))
    single = native.thermal_fo(*(a.float() for a in args),
                               **geometry.thermal_fo_geometry(HEIGHTS, vza, 8, dtype=torch.float32))
    assert torch.allclose(single.double(), exact, rtol=tol, atol=0)


# ---- argument checks ---------------------------------------------------------------------------

SOLAR = dict(heights_km=HEIGHTS, solar_zenith_deg=40.0, view_zenith_deg=30.0, relative_azimuth_deg=60.0, nfine=4)
THERMAL = dict(heights_km=HEIGHTS, view_zenith_deg=30.0, nfine=4)
CHAPMAN = dict(heights_km=HEIGHTS, solar_zenith_deg=40.0)
BAD = [
    ("heights_km", dict(heights_km=HEIGHTS[::-1])),                 # bottom first
    ("heights_km", dict(heights_km=[80.0, 40.0, 40.0, 0.0])),        # empty layer
    ("heights_km", dict(heights_km=[[80.0, 40.0, 0.0]])),
    ("heights_km", dict(heights_km=[80.0])),
    ("heights_km", dict(heights_km=[80.0, float("nan"), 0.0])),
    ("radius_km", dict(radius_km=0.0)),
    ("radius_km", dict(radius_km=-6371.0)),
    ("radius_km", dict(heights_km=[80.0, 0.0, -100.0], radius_km=50.0)),  # surface below the centre
    ("solar_zenith_deg", dict(solar_zenith_deg=-1.0)),
    ("solar_zenith_deg", dict(solar_zenith_deg=90.5)),
    ("solar_zenith_deg", dict(solar_zenith_deg=float("nan"))),
    ("view_zenith_deg", dict(view_zenith_deg=-5.0)),
    ("view_zenith_deg", dict(view_zenith_deg=81.0)),   # beyond the horizon of an 80 km atmosphere
    ("relative_azimuth_deg", dict(relative_azimuth_deg=400.0)),
    ("nfine", dict(nfine=0)),
    ("nfine", dict(nfine=2.5)),
    ("dtype", dict(dtype=torch.float16)),
]


FUNCTIONS = [(geometry.solar_fo_geometry, SOLAR), (geometry.thermal_fo_geometry, THERMAL),
             (geometry.chapman_factors, CHAPMAN)]
# Every bad value with every function that takes the argument.
BAD_CALLS = [pytest.param(function, base, name, change, id=f"{function.__name__}-{name}-{i}")
             for i, (name, change) in enumerate(BAD) for function, base in FUNCTIONS
             if set(change) <= set(inspect.signature(function).parameters)]


@pytest.mark.parametrize("function,base,name,change", BAD_CALLS)
def test_bad_arguments_are_named(function, base, name, change):
    with pytest.raises(ValueError) as error:
        function(**{**base, **change})
    assert str(error.value).startswith(name), str(error.value)


def test_the_sun_must_stay_up_along_the_slant_path():
    # The surface point of a 75 degree view lies 3 degrees of arc away from the
    # entry point: looking away from an 88 degree sun loses it, looking towards it does not.
    kw = dict(heights_km=HEIGHTS, solar_zenith_deg=88.0, view_zenith_deg=75.0, nfine=4)
    with pytest.raises(ValueError) as error:
        geometry.solar_fo_geometry(**kw, relative_azimuth_deg=180.0)
    assert str(error.value).startswith("solar_zenith_deg")
    assert geometry.solar_fo_geometry(**kw, relative_azimuth_deg=0.0)["mu0"] > math.cos(math.radians(88.0))
    # A nadir view keeps the sun where it is, on the horizon at 90 degrees.
    assert geometry.solar_fo_geometry(HEIGHTS, 90.0, 0.0, 0.0, 4)["mu0"] == pytest.approx(0.0, abs=1e-15)
