"""Planck function: published constants, limits, band integrals against high-precision quadrature."""
import math

import mpmath
import pytest
import scipy.optimize
import torch

from tarnel import planck

D = torch.float64
INF = float("inf")

# CODATA 2018 values, as published (10 significant digits).
C1_RADIANCE = 1.191042972e-16     # 2 h c^2, W m^2 sr^-1
C2 = 1.438776877e-2               # h c / k, m K
SIGMA = 5.670374419e-8            # W m^-2 K^-4
WIEN_WAVELENGTH = 2.897771955e-3  # m K
WIEN_FREQUENCY = 5.878925757e10   # Hz K^-1
C = 299792458.0
K = 1.380649e-23


def t(*values, dtype=D):
    return torch.tensor(values, dtype=dtype)


# ---- constants ----------------------------------------------------------------------

@pytest.mark.parametrize("name,published", [
    ("FIRST_RADIATION_CONSTANT", C1_RADIANCE),
    ("SECOND_RADIATION_CONSTANT", C2),
    ("STEFAN_BOLTZMANN_CONSTANT", SIGMA),
])
def test_derived_constants_match_codata(name, published):
    assert getattr(planck, name) == pytest.approx(published, rel=1e-9)


# ---- spectral radiance --------------------------------------------------------------

def test_published_radiance_of_a_300_K_body_at_10_um():
    # 9.924 W m^-2 sr^-1 um^-1, i.e. 99.24 mW m^-2 sr^-1 (cm^-1)^-1 at 1000 cm^-1.
    assert planck.radiance_wavelength(300.0, 10.0).item() == pytest.approx(9.924, rel=1e-4)
    assert planck.radiance_wavenumber(300.0, 1000.0).item() == pytest.approx(0.09924, rel=1e-4)


@pytest.mark.parametrize("temperature", [3.0, 255.0, 5778.0])
def test_wavelength_and_wavenumber_forms_carry_the_same_energy(temperature):
    # B_lambda d lambda = B_nu d nu with nu = 1e4 / lambda: B_lambda = B_nu nu^2 1e-4.
    # From x = hc nu / kT ~ 16 to 0.05; far out in the Wien tail the one-ulp
    # difference between the two ways of forming x would show as x * 1e-16.
    lam = 2898.0 / temperature * torch.logspace(-0.5, 2, 40, dtype=D)
    nu = 1e4 / lam
    per_um = planck.radiance_wavelength(temperature, lam)
    per_cm = planck.radiance_wavenumber(temperature, nu)
    torch.testing.assert_close(per_um, per_cm * nu ** 2 * 1e-4, rtol=1e-13, atol=0)


def peak(function, bracket):
    def slope(v):
        x = torch.tensor(v, dtype=D, requires_grad=True)
        return torch.autograd.grad(function(x), x)[0].item()
    return scipy.optimize.brentq(slope, *bracket, xtol=1e-14, rtol=1e-14)


@pytest.mark.parametrize("temperature", [5.0, 288.0, 5778.0])
def test_peaks_follow_wien_displacement(temperature):
    b_um = WIEN_WAVELENGTH * 1e6
    lam = peak(lambda x: planck.radiance_wavelength(temperature, x), (0.5 * b_um / temperature, 2 * b_um / temperature))
    assert lam * temperature == pytest.approx(b_um, rel=1e-9)
    nu_per_kelvin = WIEN_FREQUENCY / (C * 100)   # 1.960998... cm^-1 K^-1
    nu = peak(lambda x: planck.radiance_wavenumber(temperature, x),
              (0.5 * nu_per_kelvin * temperature, 2 * nu_per_kelvin * temperature))
    assert nu / temperature == pytest.approx(nu_per_kelvin, rel=1e-9)


@pytest.mark.parametrize("x", [1e-12, 1e-9, 1e-6, 1e-3])
def test_rayleigh_jeans_limit(x):
    temperature = 250.0
    nu = x * temperature / (C2 * 100)
    rayleigh_jeans = 2 * C * K * temperature * (nu * 100) ** 2 * 100   # W m^-2 sr^-1 (cm^-1)^-1
    ratio = planck.radiance_wavenumber(temperature, nu).item() / rayleigh_jeans
    # x / (e^x - 1) = 1 - x/2 + x^2/12 - ...: exp(x) - 1 would lose it to rounding.
    assert ratio == pytest.approx(1 - x / 2 + x * x / 12, rel=2e-15)


@pytest.mark.parametrize("x", [40.0, 300.0, 700.0])
def test_wien_limit(x):
    temperature = 300.0
    nu = x * temperature / (C2 * 100)
    wien = C1_RADIANCE * 1e8 * nu ** 3 * math.exp(-x)
    assert planck.radiance_wavenumber(temperature, nu).item() == pytest.approx(wien, rel=1e-12)


@pytest.mark.parametrize("dtype", [torch.float64, torch.float32], ids=["double", "float"])
def test_far_wien_tail_underflows_to_zero_with_finite_gradient(dtype):
    temperature = torch.tensor([1.0, 1.0, 10.0], dtype=dtype, requires_grad=True)
    nu = torch.tensor([1e5, 2e3, 1e5], dtype=dtype, requires_grad=True)
    lam = torch.tensor([1e-3, 1e-2, 1e-4], dtype=dtype, requires_grad=True)
    values = [planck.radiance_wavenumber(temperature, nu), planck.radiance_wavelength(temperature, lam),
              planck.band(temperature, nu, 2 * nu), planck.band(temperature, nu, nu + 1e-3),
              planck.band(temperature, nu, INF)]
    for value in values:
        assert torch.equal(value, torch.zeros_like(value))
        grads = torch.autograd.grad(value.sum(), [temperature, nu, lam], allow_unused=True)
        assert all(torch.isfinite(g).all() for g in grads if g is not None)


def test_zero_wavenumber_and_wavelength_give_zero_radiance_and_gradient():
    nu = torch.zeros(2, dtype=D, requires_grad=True)
    value = planck.radiance_wavenumber(t(300.0, 1.0), nu)
    assert torch.equal(value, torch.zeros(2, dtype=D))
    (grad,) = torch.autograd.grad(value.sum(), nu)
    assert torch.equal(grad, torch.zeros(2, dtype=D))   # B ~ nu^2 near 0
    assert planck.radiance_wavelength(300.0, 0.0).item() == 0.0


# ---- brightness temperature ---------------------------------------------------------

@pytest.mark.parametrize("dtype,rtol", [(torch.float64, 1e-14), (torch.float32, 2e-6)], ids=["double", "float"])
def test_brightness_temperature_inverts_radiance(dtype, rtol):
    temperature = torch.tensor([2.7, 77.0, 200.0, 300.0, 1500.0, 6000.0], dtype=dtype)[:, None]
    nu = torch.tensor([0.5, 10.0, 700.0, 2500.0, 2e4], dtype=dtype)
    radiance = planck.radiance_wavenumber(temperature, nu)
    usable = radiance > torch.finfo(dtype).tiny * 1e3
    recovered = planck.brightness_temperature(radiance, nu)
    torch.testing.assert_close(recovered[usable], temperature.expand_as(recovered)[usable], rtol=rtol, atol=0)


def test_brightness_temperature_at_the_rayleigh_jeans_end():
    # x = 1e-10: a plain log(1 + y) would round y's 1/x-sized term away.
    temperature, nu = 300.0, 1e-10 * 300.0 / (C2 * 100)
    radiance = planck.radiance_wavenumber(temperature, nu)
    assert planck.brightness_temperature(radiance, nu).item() == pytest.approx(temperature, rel=1e-14)
    assert planck.brightness_temperature(0.0, 1000.0).item() == 0.0


# ---- band integrals -----------------------------------------------------------------

mpmath.mp.dps = 40
H_MP, C_MP, K_MP = mpmath.mpf("6.62607015e-34"), mpmath.mpf(299792458), mpmath.mpf("1.380649e-23")
C2_CM_MP = H_MP * C_MP / K_MP * 100


def reference_band(temperature, lo, hi):
    """Band radiance by mpmath quadrature of x^3 / (e^x - 1) in 40 digits."""
    x1 = C2_CM_MP * mpmath.mpf(lo) / temperature
    x2 = mpmath.inf if hi == INF else C2_CM_MP * mpmath.mpf(hi) / temperature
    scale = 2 * H_MP * C_MP ** 2 * 1e8 * (mpmath.mpf(temperature) / C2_CM_MP) ** 4
    if x1 == x2:
        return 0.0
    # The integrand is divided by its value at a point of the band, so that
    # mpmath's absolute tolerance acts as a relative one for tiny integrals.
    r = x1 if x1 > 0 else min(x2, mpmath.mpf(1))
    occupation = lambda v: mpmath.exp(-v) / -mpmath.expm1(-v)
    f = lambda v: (v / r) ** 3 * occupation(v) / occupation(r) if v != 0 else mpmath.mpf(0)
    stop = min(x2, max(x1, 3) + 100)     # beyond: below e^-100 of the band
    pieces = mpmath.linspace(x1, stop, max(1, int(mpmath.ceil(stop - x1))) + 1)
    return float(mpmath.quad(f, pieces) * r ** 3 * occupation(r) * scale)


# With T = X_UNIT kelvin, hc nu / kT equals nu numerically.
X_UNIT = C2 * 100

BANDS = [
    # (temperature K, lower cm^-1, upper cm^-1)
    (300.0, 0.0, INF),                   # whole spectrum
    (1.0, 0.0, 1e5),                     # x up to 1.4e5
    (10000.0, 0.0, 1e5),
    (10000.0, 0.0, 1e-3),                # tiny x, zero lower limit
    (5778.0, 0.0, 1e-9),                 # x ~ 2e-13
    (300.0, 500.0, 1500.0),
    (300.0, 1000.0, 1000.0 + 1e-6),      # narrow band
    (300.0, 1000.0, 1000.5),
    (300.0, 2000.0, 2200.0),
    (5778.0, 1e4, 5e4),
    (10000.0, 1e4, 1e4 + 0.01),
    (1.0, 100.0, 101.0),                 # x ~ 144
    (1.0, 400.0, 400.001),               # x ~ 575, values ~ 1e-250
    (3.0, 0.0, 0.5),
    (X_UNIT, 1.5, 2.5),                  # across the series split at x = 2
    (X_UNIT, 1.99, 2.01),
    (X_UNIT, 0.0, 2.0),
    (X_UNIT, 2.0, INF),
    (X_UNIT, 1.999, 2.999),              # widths either side of the direct-quadrature limit
    (X_UNIT, 1.999, 3.001),
    (X_UNIT, 6.0, 6.999),
    (X_UNIT, 6.0, 7.001),
    (X_UNIT, 0.0, 0.999),
    (X_UNIT, 0.0, 1.001),
    (X_UNIT, 1e-7, 1e-7 + 1e-12),
    (X_UNIT, 30.0, 30.0 + 1e-9),
]


def test_band_matches_high_precision_quadrature():
    # One batched call: rows of different methods must not disturb each other.
    temperature, lo, hi = (torch.tensor(column, dtype=D) for column in zip(*BANDS))
    got = planck.band(temperature, lo, hi)
    for row, (T, a, b) in enumerate(BANDS):
        assert got[row].item() == pytest.approx(reference_band(T, a, b), rel=1e-10, abs=0), (T, a, b)


@pytest.mark.parametrize("temperature", [1.0, 255.0, 5778.0, 10000.0])
def test_whole_spectrum_is_stefan_boltzmann(temperature):
    expected = SIGMA * temperature ** 4 / math.pi
    assert planck.band(temperature, 0.0, INF).item() == pytest.approx(expected, rel=1e-9)


def test_a_quarter_of_the_energy_lies_below_the_wien_peak():
    # Published blackbody fraction F(0 -> lambda T = b) = 0.2501.
    temperature = 300.0
    lam = WIEN_WAVELENGTH * 1e6 / temperature
    fraction = planck.band(temperature, 1e4 / lam, INF).item() / (SIGMA * temperature ** 4 / math.pi)
    assert fraction == pytest.approx(0.2501, abs=1e-4)


SPLITS = [
    # (temperature, lo, middle, hi): the parts use other methods than the whole.
    (300.0, 0.0, 1e-3, 3000.0),
    (300.0, 400.0, 400.1, 1200.0),
    (X_UNIT, 1.2, 1.9, 2.6),
    (X_UNIT, 1.0, 2.0, INF),
    (X_UNIT, 40.0, 40.5, 41.2),
]


@pytest.mark.parametrize("temperature,lo,middle,hi", SPLITS)
def test_band_is_additive(temperature, lo, middle, hi):
    whole = planck.band(temperature, lo, hi).item()
    parts = planck.band(temperature, lo, middle).item() + planck.band(temperature, middle, hi).item()
    assert parts == pytest.approx(whole, rel=1e-13)


def test_reversed_band_is_negative_and_empty_band_is_zero():
    temperature = t(300.0, 300.0, 1.0)
    lo, hi = t(100.0, 800.0, 0.0), t(2000.0, 800.5, 0.0)
    torch.testing.assert_close(planck.band(temperature, hi, lo), -planck.band(temperature, lo, hi), rtol=1e-14, atol=0)
    assert planck.band(temperature, hi, hi)[1:].tolist() == [0.0, 0.0]


@pytest.mark.parametrize("temperature,lo,hi", [(300.0, 600.0, 600.3), (300.0, 10.0, 2500.0),
                                               (300.0, 0.0, 100.0), (50.0, 600.0, 900.0)])
def test_band_derivatives_are_the_radiance_at_the_limits(temperature, lo, hi):
    limits = t(lo, hi).requires_grad_()
    value = planck.band(temperature, limits[0], limits[1])
    (grad,) = torch.autograd.grad(value, limits)
    expected = planck.radiance_wavenumber(temperature, limits.detach()) * t(-1.0, 1.0)
    torch.testing.assert_close(grad, expected, rtol=1e-11, atol=1e-14 * expected.abs().max().item())


# ---- tensors, dtypes, gradients -----------------------------------------------------

def test_float_follows_double():
    temperature = torch.tensor([150.0, 300.0, 6000.0], dtype=torch.float32)[:, None]
    lo = torch.tensor([0.0, 200.0, 990.0, 3000.0], dtype=torch.float32)
    hi = lo + torch.tensor([300.0, 1.0, 20.0, 5000.0], dtype=torch.float32)
    as_double = lambda *a: [v.double() for v in a]
    cases = [
        (planck.band(temperature, lo, hi), planck.band(*as_double(temperature, lo, hi))),
        (planck.radiance_wavenumber(temperature, hi), planck.radiance_wavenumber(*as_double(temperature, hi))),
        (planck.radiance_wavelength(temperature, 1e4 / hi), planck.radiance_wavelength(*as_double(temperature, 1e4 / hi))),
    ]
    for single, double in cases:
        assert single.dtype == torch.float32 and single.shape == (3, 4)
        torch.testing.assert_close(single.double(), double, rtol=2e-5, atol=0)


def test_broadcasting_numbers_and_devices():
    temperature = t(200.0, 300.0)[:, None]
    nu = t(500.0, 1000.0, 1500.0)
    grid = planck.radiance_wavenumber(temperature, nu)
    assert grid.shape == (2, 3)
    assert grid[1, 2].item() == planck.radiance_wavenumber(300.0, 1500.0).item()
    assert planck.radiance_wavenumber(300.0, 1000.0).dtype == torch.float64
    assert planck.band(temperature.float(), 500.0, nu).shape == (2, 3)
    assert planck.band(temperature.float(), 500.0, nu).dtype == torch.float64   # promoted by the double nu
    meta = torch.ones(4, dtype=torch.float32, device="meta")
    for result in (planck.band(meta, 0.0, meta), planck.radiance_wavenumber(meta, 1.0),
                   planck.radiance_wavelength(1.0, meta), planck.brightness_temperature(meta, 1.0)):
        assert result.device == meta.device and result.dtype == torch.float32 and result.shape == (4,)


GRADCHECK = [
    ("radiance_wavenumber", planck.radiance_wavenumber, [(250.0, 300.0, 3000.0), (700.0, 10.0, 5000.0)]),
    ("radiance_wavelength", planck.radiance_wavelength, [(250.0, 300.0, 3000.0), (14.0, 50.0, 2.0)]),
    ("brightness_temperature", planck.brightness_temperature, [(0.1, 0.05, 2.0), (700.0, 1000.0, 2500.0)]),
    # Divided by its prefactor at T = hc/k (1 cm^-1 = 1 in x), the band is O(1).
    # Rows: narrow band, small-x series, large-x series either side of the split.
    ("band", lambda T, a, b: planck.band(T, a, b) / (planck.FIRST_RADIATION_CONSTANT * 1e8),
     [(X_UNIT, 1.1 * X_UNIT, 0.9 * X_UNIT, 1.05 * X_UNIT), (2.5, 0.3, 2.2, 5.0), (2.9, 1.9, 4.0, 7.0)]),
]


@pytest.mark.parametrize("function,inputs", [g[1:] for g in GRADCHECK], ids=[g[0] for g in GRADCHECK])
def test_gradcheck(function, inputs):
    inputs = [t(*values).requires_grad_() for values in inputs]
    assert torch.autograd.gradcheck(function, inputs, eps=1e-6, atol=1e-10, rtol=1e-5)
