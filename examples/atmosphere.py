"""Realistic input batches shared by the example and the benchmark.

A clear-sky Rayleigh atmosphere: layers between pressure levels of an
exponential atmosphere, molecular optical depth from the usual lambda^-4.05
fit, a little ozone absorption in the Chappuis band, and a set of columns that
differ in surface pressure and surface reflectance.
"""
import math

import torch

SCALE_HEIGHT_KM = 8.0
TOP_KM = 80.0


def pressure_levels(nlay, surface_pressure_hpa):
    """(ncol, nlay + 1) pressures from the top of the model atmosphere down to the surface."""
    heights = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    return surface_pressure_hpa[:, None] * torch.exp(-heights / SCALE_HEIGHT_KM)[None, :]


def rayleigh_optical_depth(wavelength_um):
    """Total molecular optical depth of a 1013.25 hPa column."""
    return 0.0088 * wavelength_um ** -4.05


def ozone_optical_depth(wavelength_um):
    """Chappuis-band ozone absorption of a mid-latitude column, peaking near 600 nm."""
    return 0.03 * torch.exp(-((wavelength_um - 0.6) / 0.08) ** 2)


def rayleigh_phase(cos_scatter):
    return 0.75 * (1.0 + cos_scatter ** 2)


def scattering_cosine(mu0, mu, relative_azimuth_deg):
    """Cosine of the angle between the incoming beam and the upward line of sight."""
    phi = math.radians(relative_azimuth_deg)
    return -mu0 * mu + math.sqrt(1 - mu0 ** 2) * math.sqrt(1 - mu ** 2) * math.cos(phi)


def solar_batch(nwave=200, ncol=250, nlay=48, sza_deg=35.0, vza_deg=20.0, raz_deg=60.0,
                dtype=torch.float64, seed=1):
    """Rows are (wavelength, column) pairs, wavelength-major."""
    g = torch.Generator().manual_seed(seed)
    wavelength = torch.linspace(0.40, 0.80, nwave, dtype=torch.float64)
    surface_pressure = 1013.25 - 250.0 * torch.rand(ncol, generator=g, dtype=torch.float64)
    albedo = 0.02 + 0.3 * torch.rand(ncol, generator=g, dtype=torch.float64)

    levels = pressure_levels(nlay, surface_pressure)                 # (ncol, nlay + 1)
    layer_mass = (levels[:, 1:] - levels[:, :-1]) / 1013.25          # fraction of a standard column
    tau_rayleigh = rayleigh_optical_depth(wavelength)[:, None, None] * layer_mass[None]
    # Ozone sits between 15 and 35 km: spread it over those layers.
    mid_km = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    mid_km = 0.5 * (mid_km[1:] + mid_km[:-1])
    ozone_share = ((mid_km > 15) & (mid_km < 35)).double()
    ozone_share = ozone_share / ozone_share.sum()
    tau_ozone = ozone_optical_depth(wavelength)[:, None, None] * ozone_share[None, None, :]
    tau = (tau_rayleigh + tau_ozone).expand(nwave, ncol, nlay)
    omega = tau_rayleigh / tau

    mu0, mu = math.cos(math.radians(sza_deg)), math.cos(math.radians(vza_deg))
    phase = rayleigh_phase(scattering_cosine(mu0, mu, raz_deg))
    rows = nwave * ncol
    batch = dict(
        tau=tau.reshape(rows, nlay),
        omega=omega.expand(nwave, ncol, nlay).reshape(rows, nlay),
        scaling=torch.zeros(rows, nlay, dtype=torch.float64),   # Rayleigh needs no delta-M truncation
        surface_reflectance=albedo.repeat(nwave),
        flux_factor=torch.ones(rows, dtype=torch.float64),        # radiances per unit solar flux
        exact_scatter=(omega * phase).expand(nwave, ncol, nlay).reshape(rows, nlay),
    )
    batch = {k: v.to(dtype).contiguous() for k, v in batch.items()}
    return batch, dict(mu0=mu0, user_stream=mu, wavelength=wavelength, nwave=nwave, ncol=ncol, nlay=nlay)
