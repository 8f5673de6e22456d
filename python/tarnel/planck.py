"""Planck function of a blackbody: spectral radiance, band integrals, brightness temperature.

Every function takes torch tensors or Python numbers and broadcasts them.
The result has the dtype of the floating tensors among the inputs (float32 or
float64; mixed inputs promote as torch does), float64 when all inputs are
numbers, and the device of the tensor arguments (numbers join them there).
Everything is built from torch operations, so it runs on any device and is
differentiable.

Temperatures are in kelvin (> 0), wavenumbers in cm^-1 (>= 0), wavelengths
in micrometres (> 0).
"""
import math
from fractions import Fraction

import numpy as np
import torch

from tarnel._tensors import as_tensors as _as_tensors

__all__ = [
    "PLANCK_CONSTANT", "SPEED_OF_LIGHT", "BOLTZMANN_CONSTANT",
    "FIRST_RADIATION_CONSTANT", "SECOND_RADIATION_CONSTANT", "STEFAN_BOLTZMANN_CONSTANT",
    "radiance_wavenumber", "radiance_wavelength", "band", "brightness_temperature",
]

# CODATA 2018: exact in the SI since its 2019 redefinition.
PLANCK_CONSTANT = 6.62607015e-34      # h, J s
SPEED_OF_LIGHT = 299792458.0          # c, m s^-1
BOLTZMANN_CONSTANT = 1.380649e-23     # k, J K^-1

# First radiation constant for spectral radiance, 2 h c^2, W m^2 sr^-1.
FIRST_RADIATION_CONSTANT = 2.0 * PLANCK_CONSTANT * SPEED_OF_LIGHT ** 2
# Second radiation constant h c / k, m K.
SECOND_RADIATION_CONSTANT = PLANCK_CONSTANT * SPEED_OF_LIGHT / BOLTZMANN_CONSTANT
# sigma = 2 pi^5 k^4 / (15 h^3 c^2), W m^-2 K^-4.
STEFAN_BOLTZMANN_CONSTANT = (2.0 * math.pi ** 5 * BOLTZMANN_CONSTANT ** 4
                             / (15.0 * PLANCK_CONSTANT ** 3 * SPEED_OF_LIGHT ** 2))

# The same constants in the units of the arguments. Per wavenumber:
# B = C1 nu^3 / (exp(C2 nu / T) - 1) with nu in cm^-1 and B per cm^-1: a
# wavenumber in m^-1 is 100 times that in cm^-1 and one cm^-1 spans 100 m^-1.
_C1_WAVENUMBER = FIRST_RADIATION_CONSTANT * 1e8   # W m^-2 sr^-1 (cm^-1)^-4
_C2_WAVENUMBER = SECOND_RADIATION_CONSTANT * 1e2  # cm K
# Per wavelength: B = C1 / lambda^5 / (exp(C2 / (lambda T)) - 1), lambda in um
# and B per um (1 um = 1e-6 m).
_C1_WAVELENGTH = FIRST_RADIATION_CONSTANT * 1e24  # W m^-2 sr^-1 um^4
_C2_WAVELENGTH = SECOND_RADIATION_CONSTANT * 1e6  # um K

# Integral of x^3 / (e^x - 1) over (0, inf).
_TOTAL = math.pi ** 4 / 15.0


def _occupation(x):
    """1 / (e^x - 1) for x > 0, written so that large x underflows to 0
    with a finite gradient instead of giving inf / inf."""
    return torch.exp(-x) / -torch.expm1(-x)


def radiance_wavenumber(temperature_K, wavenumber_cm):
    """Planck spectral radiance per unit wavenumber.

    B(nu, T) = 2 h c^2 nu^3 / (exp(h c nu / (k T)) - 1).

    Args:
        temperature_K: temperature, K (> 0).
        wavenumber_cm: wavenumber nu, cm^-1 (>= 0); broadcast against the
            temperature.

    Returns:
        Radiance in W m^-2 sr^-1 (cm^-1)^-1, of the broadcast shape. It is 0 at
        nu = 0 and underflows cleanly to 0 (with a finite gradient) where
        h c nu / (k T) is large.
    """
    t, nu = _as_tensors(temperature_K, wavenumber_cm)
    x = _C2_WAVENUMBER * nu / t
    positive = x > 0
    # Masked twice so that the gradient at nu = 0 is 0, not 0 * inf.
    safe = torch.where(positive, x, torch.ones_like(x))
    value = _C1_WAVENUMBER * nu ** 3 * _occupation(safe)
    return torch.where(positive, value, torch.zeros_like(value))


def radiance_wavelength(temperature_K, wavelength_um):
    """Planck spectral radiance per unit wavelength.

    B(lambda, T) = 2 h c^2 / lambda^5 / (exp(h c / (lambda k T)) - 1).

    Args:
        temperature_K: temperature, K (> 0).
        wavelength_um: wavelength lambda, um (> 0); broadcast against the
            temperature.

    Returns:
        Radiance in W m^-2 sr^-1 um^-1, of the broadcast shape; it underflows
        cleanly to 0 at short wavelengths and is 0 at lambda = 0.
    """
    t, lam = _as_tensors(temperature_K, wavelength_um)
    positive = lam > 0
    # Powers of 1/lambda rather than 1/lambda^5: the backward pass of the
    # latter squares lambda^5, which underflows in float at short wavelengths.
    inverse = 1.0 / torch.where(positive, lam, torch.ones_like(lam))
    x = _C2_WAVELENGTH * inverse / t
    value = _C1_WAVELENGTH * inverse ** 5 * _occupation(x)
    return torch.where(positive, value, torch.zeros_like(value))


def brightness_temperature(radiance, wavenumber_cm):
    """Temperature of the blackbody with this spectral radiance: the inverse of
    :func:`radiance_wavenumber`.

    T = h c nu / (k ln(1 + 2 h c^2 nu^3 / B)).

    Args:
        radiance: B, W m^-2 sr^-1 (cm^-1)^-1 (> 0; 0 gives 0 K).
        wavenumber_cm: nu, cm^-1 (> 0); broadcast against the radiance.

    Returns:
        Brightness temperature in K, of the broadcast shape.
    """
    b, nu = _as_tensors(radiance, wavenumber_cm)
    # log1p keeps the Rayleigh-Jeans end (B >> C1 nu^3) exact.
    return _C2_WAVENUMBER * nu / torch.log1p(_C1_WAVENUMBER * nu ** 3 / b)


# ---- band integrals ----------------------------------------------------------------
#
# In x = h c nu / (k T) the band radiance is C1 (T / C2)^4 times the integral of
# x^3 / (e^x - 1) over the band. The cumulative integrals come from two series
# that meet at _X_SPLIT; bands narrower than _NARROW_BAND in x are integrated
# directly, since there the difference of two cumulative integrals would
# cancel. Term counts give truncation errors below 1e-17 relative.

_X_SPLIT = 2.0            # where both series need about 20 terms
# A band at least this wide holds a good part of the smaller cumulative
# integral, so their difference loses at most a few bits.
_NARROW_BAND = 1.0
_TAIL_TERMS = 20          # e^{-n x} terms of the upper series: e^{-42} at x = 2
_BERNOULLI_TERMS = 18     # even Bernoulli terms of the lower series: (2 / 2 pi)^36 at x = 2
_QUADRATURE_POINTS = 8    # Gauss-Legendre; the poles at +-2 pi i are far from a band of width 1: 6 would do


def _even_bernoulli_numbers(count):
    """B_2, B_4, ..., B_{2 count} as exact fractions (Akiyama-Tanigawa)."""
    size = 2 * count + 1
    row = [Fraction(0)] * (size + 1)
    numbers = []
    for m in range(size + 1):
        row[m] = Fraction(1, m + 1)
        for j in range(m, 0, -1):
            row[j - 1] = j * (row[j - 1] - row[j])
        numbers.append(row[0])     # B_m with B_1 = +1/2
    return [numbers[2 * j] for j in range(1, count + 1)]


# x^3 / (e^x - 1) = x^2 sum_k B_k x^k / k!  (B_1 = -1/2), integrated term by term:
# integral_0^x = x^3 (1/3 - x/8 + sum_j B_2j x^2j / ((2j + 3) (2j)!)), |x| < 2 pi.
_LOWER_EVEN = [float(b / ((2 * j + 3) * math.factorial(2 * j)))
               for j, b in enumerate(_even_bernoulli_numbers(_BERNOULLI_TERMS), start=1)]

_GL_NODES, _GL_WEIGHTS = (a.tolist() for a in np.polynomial.legendre.leggauss(_QUADRATURE_POINTS))


def _integrand(t):
    """t^3 / (e^t - 1) for t > 0."""
    return t ** 3 * _occupation(t)


def _lower(x):
    """integral_0^x t^3 / (e^t - 1) dt for 0 <= x <= _X_SPLIT."""
    x2 = x * x
    even = torch.zeros_like(x)
    for c in reversed(_LOWER_EVEN):
        even = (even + c) * x2
    return x ** 3 * (1.0 / 3.0 - x / 8.0 + even)


def _upper(x):
    """integral_x^inf t^3 / (e^t - 1) dt for finite x >= _X_SPLIT.

    sum over n of e^{-n x} (y^3 + 3 y^2 + 6 y + 6) / n^4 with y = n x."""
    q = torch.exp(-x)
    power = torch.ones_like(x)
    total = torch.zeros_like(x)
    for n in range(1, _TAIL_TERMS + 1):
        power = power * q
        y = n * x
        total = total + power * (((y + 3.0) * y + 6.0) * y + 6.0) / n ** 4
    return total


def _below(x):
    """integral_0^x, accurate in relative terms for small x."""
    small = x < _X_SPLIT
    low = _lower(torch.where(small, x, torch.zeros_like(x)))
    high = _TOTAL - _upper(torch.where(small, torch.full_like(x, _X_SPLIT), x))
    return torch.where(small, low, high)


def _above(x):
    """integral_x^inf, accurate in relative terms for large x."""
    small = x < _X_SPLIT
    low = _TOTAL - _lower(torch.where(small, x, torch.zeros_like(x)))
    high = _upper(torch.where(small, torch.full_like(x, _X_SPLIT), x))
    return torch.where(small, low, high)


def band(temperature_K, wavenumber_lo_cm, wavenumber_hi_cm):
    """Planck radiance integrated over a wavenumber band.

    integral from nu_lo to nu_hi of :func:`radiance_wavenumber` d nu for any
    band, including nu_lo = 0, nu_hi = inf and very narrow bands. The
    relative error in float64 is about 1e-15, growing to x * 1e-16 far in
    the Wien tail (x = h c nu / k T, whose own rounding sets that limit); in
    float32 it is about 1e-6 (results below float's normal range, 1e-38, lose
    digits). Over (0, inf) the band is sigma T^4 / pi. A band with
    nu_hi < nu_lo gives the negative integral.

    Args:
        temperature_K: temperature, K (> 0).
        wavenumber_lo_cm: lower band limit, cm^-1 (>= 0).
        wavenumber_hi_cm: upper band limit, cm^-1 (may be ``float("inf")``,
            the lower limit may not).
        All three broadcast against each other.

    Returns:
        Band radiance in W m^-2 sr^-1, of the broadcast shape.
    """
    t, lo, hi = _as_tensors(temperature_K, wavenumber_lo_cm, wavenumber_hi_cm)
    # Open-ended bands take the upper tail from nu_lo; their upper limit is
    # replaced before any arithmetic so that inf never meets a zero gradient.
    open_ended = hi == math.inf
    hi = torch.where(open_ended, lo, hi)
    scale = _C2_WAVENUMBER / t
    x_lo, x_hi = scale * lo, scale * hi
    # The width from the difference of the limits keeps narrow bands exact.
    width = scale * (hi - lo)
    narrow = width.abs() <= _NARROW_BAND

    # Direct Gauss-Legendre quadrature over the band itself.
    half = torch.where(narrow, 0.5 * width, torch.zeros_like(width))
    mid = torch.where(narrow, x_lo + half, torch.ones_like(width))
    direct = torch.zeros_like(mid)
    for node, weight in zip(_GL_NODES, _GL_WEIGHTS):
        point = mid + half * node
        inside = point > 0
        value = _integrand(torch.where(inside, point, torch.ones_like(point)))
        direct = direct + weight * torch.where(inside, value, torch.zeros_like(value))
    direct = direct * half

    # Difference of cumulative integrals, taken on the side where both are small.
    near_zero = torch.minimum(x_lo, x_hi) < _X_SPLIT
    difference = torch.where(near_zero, _below(x_hi) - _below(x_lo), _above(x_lo) - _above(x_hi))

    integral = torch.where(open_ended, _above(x_lo), torch.where(narrow, direct, difference))
    return _C1_WAVENUMBER * (t / _C2_WAVENUMBER) ** 4 * integral
