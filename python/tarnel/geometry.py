"""Spherical-shell geometry tables for the solar and thermal models.

Every function takes the level heights from the top of the atmosphere down to
the surface (``heights_km[0]`` is the top, ``heights_km[-1]`` the surface,
strictly decreasing) above a sphere of radius ``radius_km``, and returns the
tables exactly as the models read them: layer ``n`` lies between levels ``n``
and ``n + 1``, tables are contiguous and indexed top first.

Lengths are in km (heights, quadrature points and weights, paths); the models
only need the path lengths and the inverse layer thicknesses to share a unit.

Angles are in degrees and are those at the point where the line of sight
enters the atmosphere (level 0):

- ``solar_zenith_deg`` is the solar zenith angle there;
- ``view_zenith_deg`` is the zenith angle of the line of sight there
  (0 is a nadir view);
- ``relative_azimuth_deg`` follows ``tarnel.solar_2s_angles``: the angle
  between the horizontal directions in which the sunlight and the light
  reaching the sensor travel, 0 when the sensor sees light scattered onwards
  (sun and sensor on opposite sides), 180 for backscatter (sun behind the
  sensor).

A slant line of sight is a straight ray through the shells: descending, it
drifts horizontally away from the sensor, so every point on it sees the sun at
its own zenith angle (lower when the view looks towards the sun, higher when
it looks away). The sun is far enough for its rays to be parallel, so the
scattering angle is the same at every point (``scattering_cosine``).

Height quadrature: in each layer, ``nfine`` Gauss-Legendre points in height
(``xfine`` below the layer top, weights ``wfine`` in km summing to the layer
thickness). On a slant view the path integral becomes a height integral
weighted by ``csqfine`` (ds = ``rayconv`` * ``csqfine`` * dh), which stays
smooth as long as the ray does not graze a shell, hence the limit on the view
zenith angle.

All tables are computed in double precision and rounded once to ``dtype``.
In float32 a slant path, the difference of two cotangents times
``rayconv``, keeps about float epsilon * (radius / layer thickness) of relative
accuracy (some 1e-4 for 1 km layers on the Earth).
"""
import math
import operator

import numpy as np
import torch

__all__ = ["chapman_factors", "solar_fo_geometry", "thermal_fo_geometry", "scattering_cosine",
           "EARTH_RADIUS_KM"]

EARTH_RADIUS_KM = 6371.0  # mean radius

# Beyond a full turn either way an azimuth is more likely radians or a typo than intent.
MAX_ABS_AZIMUTH_DEG = 360.0


# ---- validation ------------------------------------------------------------------------------

def _angle(value, name, low, high, high_open=False, why=""):
    try:
        angle = float(value)
    except (TypeError, ValueError):
        raise ValueError(f"{name} must be a number of degrees, got {value!r}") from None
    if not math.isfinite(angle) or angle < low or angle > high or (high_open and angle >= high):
        bracket = ")" if high_open else "]"
        raise ValueError(f"{name} must be in [{low:g}, {high:g}{bracket} degrees{why}, got {value!r}")
    return angle


def _nfine(nfine):
    if isinstance(nfine, bool):
        raise ValueError(f"nfine must be a positive integer, got {nfine!r}")
    try:
        count = operator.index(nfine)
    except TypeError:
        raise ValueError(f"nfine must be a positive integer, got {nfine!r}") from None
    if count < 1:
        raise ValueError(f"nfine must be at least 1, got {count}")
    return count


def _dtype(dtype):
    if dtype not in (torch.float32, torch.float64):
        raise ValueError(f"dtype must be torch.float32 or torch.float64, got {dtype!r}")
    return dtype


def _levels(heights_km, radius_km):
    """Validated level heights (float64, CPU, top first) and the radius."""
    try:
        radius = float(radius_km)
    except (TypeError, ValueError):
        raise ValueError(f"radius_km must be a positive number, got {radius_km!r}") from None
    if not (math.isfinite(radius) and radius > 0):
        raise ValueError(f"radius_km must be positive and finite, got {radius_km!r}")
    try:
        z = torch.as_tensor(heights_km).detach().to("cpu", torch.float64)
    except (TypeError, ValueError, RuntimeError):
        raise ValueError("heights_km must be a 1-D sequence of level heights in km, top first") from None
    if z.dim() != 1 or z.numel() < 2:
        raise ValueError(f"heights_km must have shape (nlay + 1,) with at least 2 levels, got shape "
                         f"{tuple(z.shape)}")
    if not torch.isfinite(z).all():
        raise ValueError("heights_km must be finite")
    if not (z[:-1] > z[1:]).all():
        raise ValueError("heights_km must be strictly decreasing: level 0 is the top of the atmosphere, "
                         "the last level the surface")
    if radius + z[-1].item() <= 0:
        raise ValueError(f"radius_km + heights_km[-1] must be positive (the surface lies above the centre), "
                         f"got {radius + z[-1].item():g}")
    return z, radius


def _out(table, dtype, device):
    return table.to(device=device, dtype=dtype).contiguous()


# ---- spherical geometry (float64, CPU) ---------------------------------------------------------

def _gauss_points(nfine, thickness):
    """(nfine, nlay) Gauss-Legendre points below each layer top and weights, both in km."""
    nodes, weights = np.polynomial.legendre.leggauss(nfine)
    frac = torch.from_numpy((nodes + 1.0) / 2.0)[:, None]
    half = torch.from_numpy(weights / 2.0)[:, None]
    return frac * thickness[None, :], half * thickness[None, :]


def _radial_gap(z_hi, z_lo, radius):
    """(R + z_hi)^2 - (R + z_lo)^2, without the cancellation of squaring large radii."""
    return (z_hi - z_lo) * (2.0 * radius + z_hi + z_lo)


def _sun_shell_paths(z, radius, z_point, cos_sun):
    """Beam path inside every shell on its way down to points at heights z_point.

    The local solar zenith of each point is at most 90 degrees, so the beam only
    climbs from the point: it crosses the shells above the point whole and the
    shell holding the point from the point up. Returns (nlay, npoints); shells
    below a point hold 0. A ray through a point at radius r with local cosine c
    is at radius rho sqrt(rho^2 - r^2 + (r c)^2) beyond its closest approach to
    the centre.
    """
    z_point = z_point.reshape(-1)
    cos_sun = cos_sun.reshape(-1)
    top = z[:-1, None]
    bottom = torch.maximum(z[1:, None], z_point[None, :])
    start = ((radius + z_point) * cos_sun)[None, :] ** 2
    reach_top = torch.sqrt(_radial_gap(top, z_point[None, :], radius) + start)
    reach_bottom = torch.sqrt(_radial_gap(bottom, z_point[None, :], radius) + start)
    crossed = top > z_point[None, :]
    # The difference of two square roots as a quotient: no cancellation for thin shells on large spheres.
    denominator = torch.where(crossed, reach_top + reach_bottom, torch.ones_like(reach_top))
    paths = _radial_gap(top, bottom, radius) / denominator
    return torch.where(crossed, paths, torch.zeros_like(paths))


class _LineOfSight:
    """A straight ray entering the top level at zenith angle view_zenith, seen from
    the centre of the sphere. Its impact parameter p (closest approach to the
    centre) is the ray constant: a point at radius r lies sqrt(r^2 - p^2) = p cot
    before the closest approach, so path lengths are p times differences of the
    local cotangents."""

    def __init__(self, z, radius, view_zenith_deg):
        self.z, self.radius = z, radius
        theta = math.radians(view_zenith_deg)
        self.cos_v, self.sin_v = math.cos(theta), math.sin(theta)
        self.r_top = radius + z[0].item()
        self.p = self.r_top * self.sin_v
        self.reach_top = self.r_top * self.cos_v      # distance from the entry point to the closest approach

    def reach(self, height):
        """Distance from points at this height to the closest approach, sqrt(r^2 - p^2)."""
        return torch.sqrt(self.reach_top ** 2 - _radial_gap(self.z[0], height, self.radius))

    def cot(self, height):
        return self.reach(height) / self.p

    def csq(self, height):
        """d(cot)/dh = r / (p sqrt(r^2 - p^2)): ds = p * csq * dh."""
        return (self.radius + height) / (self.p * self.reach(height))

    def central_angle(self, height):
        """Angle at the centre between the entry point and the points at this height."""
        along = _radial_gap(self.z[0], height, self.radius) / (self.reach_top + self.reach(height))
        return torch.atan2(along * self.sin_v, self.r_top - along * self.cos_v)


def _local_sun(central_angle, solar_zenith_deg, relative_azimuth_deg):
    """Cosine of the solar zenith angle at points displaced by central_angle from the
    entry point, away from the sensor.

    Spherical triangle subsolar point / entry point / point, with the angle
    relative_azimuth at the entry point: the displacement runs against the
    horizontal direction in which the light reaching the sensor travels, the
    sun lies against the one in which sunlight travels.
    """
    theta0, phi = math.radians(solar_zenith_deg), math.radians(relative_azimuth_deg)
    return math.cos(theta0) * torch.cos(central_angle) + math.sin(theta0) * math.cos(phi) * torch.sin(central_angle)


# ---- public functions --------------------------------------------------------------------------

def scattering_cosine(solar_zenith_deg, view_zenith_deg, relative_azimuth_deg):
    """Cosine of the scattering angle between the solar beam and the line of sight.

    ``-mu0 mu + sin(sza) sin(vza) cos(relative_azimuth)``, the angles as for
    ``solar_fo_geometry`` (and ``tarnel.solar_2s_angles``, which returns the same
    value). The beam is parallel and the line of sight straight, so in
    spherical shells too this is the scattering angle at every point of the
    line of sight, although the local zenith angles change along it: build
    ``exact_scatter`` of ``solar_fo`` from it (for example omega * P(cos)).
    Returns a float.
    """
    sza = _angle(solar_zenith_deg, "solar_zenith_deg", 0.0, 90.0)
    vza = _angle(view_zenith_deg, "view_zenith_deg", 0.0, 90.0)
    raz = _angle(relative_azimuth_deg, "relative_azimuth_deg", -MAX_ABS_AZIMUTH_DEG, MAX_ABS_AZIMUTH_DEG)
    t0, tv, phi = math.radians(sza), math.radians(vza), math.radians(raz)
    return -math.cos(t0) * math.cos(tv) + math.sin(t0) * math.sin(tv) * math.cos(phi)


def chapman_factors(heights_km, solar_zenith_deg, radius_km=EARTH_RADIUS_KM, *, dtype=torch.float64,
                    device="cpu"):
    """Slant-path factors of the solar two-stream models (argument ``chapman``).

    Returns a contiguous (nlay, nlay) tensor, nlay = len(heights_km) - 1:
    ``chapman[j, k]`` is the path of the solar beam inside layer j on its way to
    the bottom of layer k (level k + 1), divided by the thickness of layer j.
    The first index is the crossed layer, the second the target: the models
    form the slant optical depth to level k + 1 as sum over j <= k of
    ``chapman[j, k] * d[j]``. Entries with j > k (below the diagonal) are 0.
    A flat atmosphere gives 1 / mu0 on and above the diagonal.

    ``heights_km``: (nlay + 1,) level heights in km, top first, strictly
    decreasing. ``solar_zenith_deg`` in [0, 90]: the column is vertical, so
    the sun has this zenith angle at every level and the beam never dips below
    a level on its way to it. ``radius_km`` > 0 is the radius of the sphere
    the heights are measured from.
    """
    z, radius = _levels(heights_km, radius_km)
    sza = _angle(solar_zenith_deg, "solar_zenith_deg", 0.0, 90.0)
    dtype = _dtype(dtype)
    thickness = z[:-1] - z[1:]
    cos_sun = torch.full((z.numel() - 1,), math.cos(math.radians(sza)), dtype=torch.float64)
    paths = _sun_shell_paths(z, radius, z[1:], cos_sun)       # [j, k]: layer j, beam to level k + 1
    return _out(paths / thickness[:, None], dtype, device)


def _check_view_zenith(view_zenith_deg, z, radius):
    # The ray must reach the surface without grazing a shell: sin(vza) < r_surface / r_top.
    horizon = math.degrees(math.asin((radius + z[-1].item()) / (radius + z[0].item())))
    return _angle(view_zenith_deg, "view_zenith_deg", 0.0, horizon, high_open=True,
                  why=" (at the upper bound the line of sight grazes the surface)")


def _view_tables(los, z, fine_heights):
    """cota, cotfine, csqfine of a slant line of sight; zeros (unread) for a nadir view."""
    if los is None:
        zeros = torch.zeros_like(fine_heights)
        return dict(cota=torch.zeros_like(z), cotfine=zeros, csqfine=zeros)
    return dict(cota=los.cot(z), cotfine=los.cot(fine_heights), csqfine=los.csq(fine_heights))


def solar_fo_geometry(heights_km, solar_zenith_deg, view_zenith_deg, relative_azimuth_deg, nfine,
                      radius_km=EARTH_RADIUS_KM, *, dtype=torch.float64, device="cpu"):
    """Every geometric argument of ``solar_fo`` for single scattering in spherical shells.

    Returns a dict keyed by the argument names, so that
    ``_morvane.solar_fo(tau, omega, scaling, albedo, flux_factor, exact_scatter, **geometry)``
    is a complete call (add ``return_components`` / ``return_profile`` as
    needed). ``exact_scatter`` is yours to build, from ``scattering_cosine``.
    With nlay = len(heights_km) - 1, layer n between levels n and n + 1, fine
    point j of layer n at ``xfine[j, n]`` km below the layer top:

    =====================  ======================  =============================================
    key                    shape / type            content
    =====================  ======================  =============================================
    inv_layer_thickness    (nlay,)                 1 / thickness of layer n, 1/km
    sunpathsnl             (nlay,)                 [k]: beam path in layer k to the surface point, km
    cota                   (nlay + 1,)             cotangent of the line-of-sight zenith at level n
    cotfine                (nfine, nlay)           the same at fine point [j, n]
    csqfine                (nfine, nlay)           d cot / dh at [j, n]: ds = rayconv * csqfine * dh
    wfine                  (nfine, nlay)           Gauss-Legendre weight of [j, n], km
    xfine                  (nfine, nlay)           depth of [j, n] below the top of layer n, km
    sunpathsfine           (nlay, nfine, nlay)     [k, j, n]: beam path in layer k to point [j, n], km
    nfinedivs              (nlay,) int64           nfine in every layer
    ntraversefine          (nfine, nlay) int64     [j, n]: layers the beam crosses to [j, n]: n + 1
    mu0                    float                   cosine of the local solar zenith at the surface
                                                   point of the line of sight
    rayconv                float                   impact parameter of the line of sight, km
    ntrav_nl               int                     layers the beam crosses to the surface: nlay
    do_nadir               bool                    view_zenith_deg == 0
    =====================  ======================  =============================================

    The beam reaches each point from above, so the layers it crosses are layers
    0 ... n for a point in layer n; ``sunpathsfine[k, j, n]`` is 0 for k > n.
    On a slant view each point, and the surface point where the line of sight
    ends (the only place ``solar_fo`` reads ``mu0``: the Lambertian
    reflection), has its own solar zenith angle from spherical trigonometry.
    A nadir view (``view_zenith_deg`` == 0) keeps one vertical: ``cota``,
    ``cotfine``, ``csqfine`` are 0 and ``rayconv`` is 0.0; the model does not
    read them.

    Arguments: ``heights_km`` (nlay + 1,) km, top first, strictly decreasing;
    ``solar_zenith_deg`` in [0, 90], and the sun must stay at or above the
    horizon at every point of the line of sight down to the surface (a slant
    view looking away from a low sun may lose it); ``view_zenith_deg`` in
    [0, horizon), where the ray would graze the surface (about 81 degrees for
    an 80 km atmosphere on the Earth); ``relative_azimuth_deg`` in
    [-360, 360], convention of ``tarnel.solar_2s_angles``; ``nfine`` >= 1;
    ``radius_km`` > 0. ``dtype`` (float32 or float64) and ``device`` are
    those of the floating tables, which must match the optical inputs; the
    counts are int64 on ``device``. Invalid arguments raise ValueError naming
    the argument.
    """
    z, radius = _levels(heights_km, radius_km)
    sza = _angle(solar_zenith_deg, "solar_zenith_deg", 0.0, 90.0)
    vza = _check_view_zenith(view_zenith_deg, z, radius)
    raz = _angle(relative_azimuth_deg, "relative_azimuth_deg", -MAX_ABS_AZIMUTH_DEG, MAX_ABS_AZIMUTH_DEG)
    nfine = _nfine(nfine)
    dtype = _dtype(dtype)
    nlay = z.numel() - 1
    thickness = z[:-1] - z[1:]
    xfine, wfine = _gauss_points(nfine, thickness)
    fine_heights = z[:-1][None, :] - xfine
    do_nadir = vza == 0.0

    los = None if do_nadir else _LineOfSight(z, radius, vza)
    view = _view_tables(los, z, fine_heights)
    if do_nadir:
        # One vertical: the sun has the same zenith angle everywhere.
        cos_fine = torch.full_like(fine_heights, math.cos(math.radians(sza)))
        cos_surface = torch.full((1,), math.cos(math.radians(sza)), dtype=torch.float64)
    else:
        cos_fine = _local_sun(los.central_angle(fine_heights), sza, raz)
        cos_surface = _local_sun(los.central_angle(z[-1:]), sza, raz)

    lowest = min(cos_fine.min().item(), cos_surface.item())
    if lowest < 0.0:
        raise ValueError(
            f"solar_zenith_deg={sza:g} with view_zenith_deg={vza:g} and relative_azimuth_deg={raz:g} puts the sun "
            f"below the horizon on the line of sight (local solar zenith up to "
            f"{math.degrees(math.acos(max(-1.0, lowest))):.3f} degrees); the first-order model needs the beam "
            f"to reach every point of the line of sight from above")

    sunpathsfine = _sun_shell_paths(z, radius, fine_heights, cos_fine).reshape(nlay, nfine, nlay)
    sunpathsnl = _sun_shell_paths(z, radius, z[-1:], cos_surface)[:, 0]
    ntraversefine = torch.arange(1, nlay + 1, dtype=torch.int64)[None, :].expand(nfine, nlay)

    return dict(
        inv_layer_thickness=_out(1.0 / thickness, dtype, device),
        sunpathsnl=_out(sunpathsnl, dtype, device),
        cota=_out(view["cota"], dtype, device),
        cotfine=_out(view["cotfine"], dtype, device),
        csqfine=_out(view["csqfine"], dtype, device),
        wfine=_out(wfine, dtype, device),
        xfine=_out(xfine, dtype, device),
        sunpathsfine=_out(sunpathsfine, dtype, device),
        nfinedivs=torch.full((nlay,), nfine, dtype=torch.int64, device=device),
        ntraversefine=_out(ntraversefine, torch.int64, device),
        mu0=float(cos_surface.item()),
        rayconv=0.0 if do_nadir else float(los.p),
        ntrav_nl=int(nlay),
        do_nadir=bool(do_nadir),
    )


def thermal_fo_geometry(heights_km, view_zenith_deg, nfine, radius_km=EARTH_RADIUS_KM, *, dtype=torch.float64,
                        device="cpu"):
    """Every geometric argument of ``thermal_fo`` for a line of sight through spherical shells.

    Returns a dict keyed by the argument names, so that
    ``_morvane.thermal_fo(tau, omega, scaling, planck, surfbb, emissivity, **geometry)``
    is a complete call. With nlay = len(heights_km) - 1 and fine point j of
    layer n at ``xfine[j, n]`` km below the layer top:

    =========  ==============  ====================================================
    key        shape / type    content
    =========  ==============  ====================================================
    heights    (nlay + 1,)     the level heights, km, top first
    xfine      (nfine, nlay)   depth of [j, n] below the top of layer n, km
    wfine      (nfine, nlay)   Gauss-Legendre weight of [j, n], km
    cota       (nlay + 1,)     cotangent of the line-of-sight zenith at level n
    cotfine    (nfine, nlay)   the same at fine point [j, n]
    csqfine    (nfine, nlay)   d cot / dh at [j, n]: ds = rayconv * csqfine * dh
    rayconv    float           impact parameter of the line of sight, km
    do_nadir   bool            view_zenith_deg == 0
    =========  ==============  ====================================================

    A nadir view (``view_zenith_deg`` == 0) has ``cota``, ``cotfine``,
    ``csqfine`` 0 and ``rayconv`` 0.0, which the model does not read.

    Arguments: ``heights_km`` (nlay + 1,) km, top first, strictly decreasing;
    ``view_zenith_deg`` in [0, horizon), the zenith angle where the line of
    sight enters the top level, below the angle at which it would graze the
    surface; ``nfine`` >= 1; ``radius_km`` > 0; ``dtype`` (float32 or float64)
    and ``device`` as the optical inputs. Invalid arguments raise ValueError
    naming the argument.
    """
    z, radius = _levels(heights_km, radius_km)
    vza = _check_view_zenith(view_zenith_deg, z, radius)
    nfine = _nfine(nfine)
    dtype = _dtype(dtype)
    nlay = z.numel() - 1
    xfine, wfine = _gauss_points(nfine, z[:-1] - z[1:])
    do_nadir = vza == 0.0
    los = None if do_nadir else _LineOfSight(z, radius, vza)
    view = _view_tables(los, z, z[:-1][None, :] - xfine)
    return dict(
        heights=_out(z, dtype, device),
        xfine=_out(xfine, dtype, device),
        wfine=_out(wfine, dtype, device),
        cota=_out(view["cota"], dtype, device),
        cotfine=_out(view["cotfine"], dtype, device),
        csqfine=_out(view["csqfine"], dtype, device),
        rayconv=0.0 if do_nadir else float(los.p),
        do_nadir=bool(do_nadir),
    )
