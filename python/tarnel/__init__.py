"""Batched one-dimensional atmospheric radiative transfer for PyTorch.

The models live in the native module: ``from tarnel import _morvane``.
``solar_2s_angles`` computes the geometry inputs of the solar two-stream
models from zenith and azimuth angles in one consistent convention.
"""
import math

# The module converts torch.Tensor arguments, so torch must be initialised first.
import torch

__all__ = ["solar_2s_angles"]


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
    mu0 = math.cos(math.radians(solar_zenith_deg))
    mu = math.cos(math.radians(view_zenith_deg))
    azmfac = math.cos(math.radians(relative_azimuth_deg))
    p_x, p_mu0, p_mu = _fourier1_factor(x), _fourier1_factor(mu0), _fourier1_factor(mu)
    return {
        "x0": mu0,
        "user_stream": mu,
        "user_secant": 1.0 / mu,
        "azmfac": azmfac,
        "px11": p_x,
        "ulp": -p_mu,
        "pxsq": torch.tensor([x * x, p_x * p_x], dtype=dtype, device=device),
        "px0x": torch.tensor([x * mu0, p_x * p_mu0], dtype=dtype, device=device),
        "scattering_cosine": -mu0 * mu + 2.0 * p_mu0 * p_mu * azmfac,
    }
