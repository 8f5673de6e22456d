"""Batched one-dimensional atmospheric radiative transfer for PyTorch.

The models live in the native module: ``from tarnel import _morvane``.
``solar_2s_angles`` computes the geometry inputs of the solar two-stream
models from zenith and azimuth angles in one consistent convention;
``check_values`` tests a call's inputs against the models' domain.
Helpers that feed the models: ``tarnel.planck`` (sources), ``tarnel.optics``
(layer optics), ``tarnel.geometry`` (spherical-shell path tables).
``tarnel.ops`` registers the models as operators ``torch.ops.tarnel.<entry>``
(vmap, torch.compile).
"""
import math

# The module converts torch.Tensor arguments, so torch must be initialised first.
import torch

from importlib.metadata import PackageNotFoundError, version as _package_version

from tarnel import _morvane, geometry, ops, optics, planck
from tarnel.front import solve

try:
    __version__ = _package_version("tarnel")
except PackageNotFoundError:  # a source tree that was never installed
    __version__ = "0+unknown"

__all__ = ["check_values", "geometry", "ops", "optics", "planck", "solar_2s_angles", "solve"]


def check_values(entry_name, *args, **kwargs):
    """Checks a call of ``_morvane.<entry_name>`` without computing it.

    Takes the entry's own arguments and runs every check of the call,
    including the value checks that CPU calls run by themselves: layer optics
    outside their range (tau < 0, omega, scaling outside [0, 1], asymm
    outside [-1, 1]), cosines outside their range, and two-stream layers
    whose eigenvalue is not real (3 w' g' x^2 >= 1, where w', g' are the
    delta-M scaled albedo and asymmetry). Raises ``ValueError`` naming the
    entry, the argument, the first offending row and layer and the value,
    with the remedies; returns None when the call is valid.

    CUDA calls do not run the value checks (they would have to synchronise):
    there rows outside the domain come out as NaN. This function checks CUDA
    tensors too, by copying them to the host.
    """
    _morvane._check_values(entry_name, *args, **kwargs)


def _cos_deg(angle_deg):
    """Cosine of an angle in degrees, exact at multiples of 90 degrees
    (cos(radians(90)) is 6e-17, which would keep a Fourier term alive)."""
    quarter, rest = divmod(float(angle_deg), 90.0)
    if rest == 0.0:
        return (1.0, 0.0, -1.0, 0.0)[int(quarter) % 4]
    return math.cos(math.radians(angle_deg))


def _fourier1_factor(cosine):
    """Normalised associated Legendre factor of Fourier term 1: sqrt((1 - c^2) / 2)."""
    return math.sqrt(max(0.0, 1.0 - cosine * cosine) / 2.0)


def solar_2s_angles(stream_value, solar_zenith_deg, view_zenith_deg, relative_azimuth_deg,
                    dtype=torch.float64, device="cpu"):
    """Geometry inputs of ``solar_2s``, ``solar_2s_packed`` and ``solar_2s_flux``.

    ``relative_azimuth_deg`` is the angle between the horizontal directions in
    which the sunlight and the light reaching the sensor travel: 0 when the
    sensor sees light scattered onwards (sun and sensor on opposite sides of
    the scene, forward scattering), 180 when the sun is behind the sensor
    (backscatter, the hot spot). The cosine of the scattering angle is then
    ``-mu0 mu + sin(sza) sin(vza) cos(relative_azimuth)``, as returned in
    ``"scattering_cosine"`` for building ``exact_scatter`` of the first-order
    models. Conventions that count 0 with sun and sensor on the same side
    must pass ``180 - their angle``: the wrong convention flips the sign of
    ``azmfac`` and with it the whole azimuthal term.

    Returns a dict with ``x0``, ``user_stream``, ``user_secant``, ``azmfac``,
    ``px11`` and ``ulp`` (floats), ``pxsq`` and ``px0x`` (tensors of two
    Fourier values) and ``scattering_cosine``. BRDF Fourier-1 terms
    (``brdf_f0[:, 1]``, ``brdf_f[:, 1]``, ``ubrdf_f[:, 1]``) must be the cosine
    coefficients of the BRDF in the same relative azimuth.
    """
    x = float(stream_value)
    mu0 = _cos_deg(solar_zenith_deg)
    mu = _cos_deg(view_zenith_deg)
    azmfac = _cos_deg(relative_azimuth_deg)
    p_x, p_mu0, p_mu = _fourier1_factor(x), _fourier1_factor(mu0), _fourier1_factor(mu)
    return {
        "x0": mu0,
        "user_stream": mu,
        "user_secant": 1.0 / mu if mu != 0.0 else math.inf,  # a horizontal view, refused by the entries
        "azmfac": azmfac,
        "px11": p_x,
        "ulp": -p_mu,
        "pxsq": torch.tensor([x * x, p_x * p_x], dtype=dtype, device=device),
        "px0x": torch.tensor([x * mu0, p_x * p_mu0], dtype=dtype, device=device),
        "scattering_cosine": -mu0 * mu + 2.0 * p_mu0 * p_mu * azmfac,
    }
