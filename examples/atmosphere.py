"""Realistic input batches shared by the example and the benchmark.

A clear-sky Rayleigh atmosphere: layers between pressure levels of an
exponential atmosphere, molecular optical depth from the usual lambda^-4.05
fit, a little ozone absorption in the Chappuis band, and a set of columns that
differ in surface pressure and surface reflectance.
"""
import math

import torch

import tarnel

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


PLANCK_C1 = 1.191042e8    # 2 h c^2 in W m-2 sr-1 um4
PLANCK_C2 = 1.4387769e4   # h c / k in um K


def planck_radiance(wavelength_um, temperature_k):
    """Planck spectral radiance in W m-2 sr-1 um-1."""
    return PLANCK_C1 / wavelength_um ** 5 / torch.expm1(PLANCK_C2 / (wavelength_um * temperature_k))


def brightness_temperature(wavelength_um, radiance):
    return PLANCK_C2 / (wavelength_um * torch.log1p(PLANCK_C1 / (wavelength_um ** 5 * radiance)))


def temperature_profile(heights_km, surface_temperature_k):
    """Standard lapse rate of 6.5 K/km up to an isothermal stratosphere at 11 km."""
    return surface_temperature_k[:, None] - 6.5 * heights_km.clamp(max=11.0)[None, :]


def thermal_batch(nwave=200, ncol=250, nlay=48, dtype=torch.float64, seed=2):
    """Clear and hazy columns in the 8-13 um window: water-vapour continuum
    absorption concentrated near the surface, a thin scattering haze layer, and
    surfaces with emissivities of water, soil and sand."""
    g = torch.Generator().manual_seed(seed)
    wavelength = torch.linspace(8.0, 13.0, nwave, dtype=torch.float64)
    surface_temperature = 270.0 + 35.0 * torch.rand(ncol, generator=g, dtype=torch.float64)
    water_vapour = 0.3 + 1.2 * torch.rand(ncol, generator=g, dtype=torch.float64)   # column scaling
    haze = 0.3 * torch.rand(ncol, generator=g, dtype=torch.float64)                 # haze optical depth
    emissivity = 0.90 + 0.09 * torch.rand(ncol, generator=g, dtype=torch.float64)

    levels_km = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    temperature = temperature_profile(levels_km, surface_temperature)               # (ncol, nlay + 1)
    mid_km = 0.5 * (levels_km[1:] + levels_km[:-1])
    thickness_km = levels_km[:-1] - levels_km[1:]
    # Continuum absorption with a 2 km water-vapour scale height, stronger at
    # the window's edges; the haze sits in the lowest 2 km.
    continuum = 0.08 + 0.6 * ((wavelength - 10.5) / 2.5) ** 2
    wv_profile = torch.exp(-mid_km / 2.0) * thickness_km / 2.0
    tau_gas = continuum[:, None, None] * water_vapour[None, :, None] * wv_profile[None, None, :]
    haze_share = (mid_km < 2.0).double()
    haze_share = haze_share / haze_share.sum()
    tau_haze = haze[None, :, None] * haze_share[None, None, :] * torch.ones(nwave, 1, 1, dtype=torch.float64)
    tau = tau_gas + tau_haze
    omega = torch.where(tau > 0, 0.6 * tau_haze / tau.clamp(min=1e-300), torch.zeros_like(tau))
    asymm = torch.where(tau_haze > 0, torch.full_like(tau, 0.7), torch.zeros_like(tau))

    rows = nwave * ncol
    planck = planck_radiance(wavelength[:, None, None], temperature[None])          # (nwave, ncol, nlay + 1)
    surface_planck = planck_radiance(wavelength[:, None], surface_temperature[None])
    batch = dict(
        tau=tau.reshape(rows, nlay),
        omega=omega.reshape(rows, nlay),
        asymm=asymm.reshape(rows, nlay),
        scaling=(asymm ** 2).reshape(rows, nlay),   # delta-M: the second phase moment of Henyey-Greenstein
        planck=planck.reshape(rows, nlay + 1),
        surfbb=surface_planck.reshape(rows),
        emissivity=emissivity.repeat(nwave),
        albedo=(1.0 - emissivity).repeat(nwave),
    )
    batch = {k: v.to(dtype).contiguous() for k, v in batch.items()}
    return batch, dict(wavelength=wavelength, nwave=nwave, ncol=ncol, nlay=nlay,
                       stream_value=0.5, user_stream=math.cos(math.radians(30.0)),
                       thermal_tcutoff=1e-8)


EARTH_RADIUS_KM = 6371.0


def chapman_factors(levels_km, sza_deg):
    """Slant-path factors of spherical shells: [j, k] is the beam's path through
    layer j on its way to the bottom of layer k, over the layer's thickness."""
    nlay = levels_km.numel() - 1
    radius = EARTH_RADIUS_KM + levels_km.double()
    impact = radius[1:] * math.sin(math.radians(sza_deg))          # per target level k + 1
    chapman = torch.zeros(nlay, nlay, dtype=torch.float64)
    for k in range(nlay):
        p2 = impact[k] ** 2
        for j in range(k + 1):
            top, bottom = radius[j], radius[j + 1]
            chapman[j, k] = (torch.sqrt(top ** 2 - p2) - torch.sqrt(bottom ** 2 - p2)) / (top - bottom)
    return chapman


def aerosol_solar_batch(nwave=100, ncol=200, nlay=32, sza_deg=50.0, vza_deg=30.0, raz_deg=120.0, dtype=torch.float64,
                        seed=3):
    """Rayleigh atmosphere with a boundary-layer aerosol (Angstrom exponent 1.3,
    asymmetry 0.7) for the two-stream solar models."""
    g = torch.Generator().manual_seed(seed)
    wavelength = torch.linspace(0.45, 1.0, nwave, dtype=torch.float64)
    aod_550 = 0.05 + 0.4 * torch.rand(ncol, generator=g, dtype=torch.float64)
    albedo = 0.03 + 0.35 * torch.rand(ncol, generator=g, dtype=torch.float64)
    levels_km = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    mid_km = 0.5 * (levels_km[1:] + levels_km[:-1])
    layer_mass = (torch.exp(-levels_km[1:] / SCALE_HEIGHT_KM) - torch.exp(-levels_km[:-1] / SCALE_HEIGHT_KM))
    tau_ray = rayleigh_optical_depth(wavelength)[:, None, None] * layer_mass[None, None, :]
    aerosol_share = torch.exp(-mid_km / 1.5) * (levels_km[:-1] - levels_km[1:])
    aerosol_share = aerosol_share / aerosol_share.sum()
    tau_aer = (aod_550[None, :, None] * (wavelength[:, None, None] / 0.55) ** -1.3) * aerosol_share[None, None, :]
    omega_aer = 0.93
    tau = tau_ray.expand(nwave, ncol, nlay) + tau_aer
    scattering = tau_ray + omega_aer * tau_aer
    omega = scattering / tau
    asymm = 0.7 * omega_aer * tau_aer / scattering               # Rayleigh scatters symmetrically
    scaling = 0.7 ** 2 * omega_aer * tau_aer / scattering        # delta-M truncation of the aerosol peak
    rows = nwave * ncol
    batch = dict(tau=tau.reshape(rows, nlay), omega=omega.reshape(rows, nlay), asymm=asymm.reshape(rows, nlay),
                 scaling=scaling.reshape(rows, nlay), albedo=albedo.repeat(nwave),
                 flux_factor=torch.ones(rows, dtype=torch.float64), chapman=chapman_factors(levels_km, sza_deg))
    x = 1 / math.sqrt(3)
    angles = tarnel.solar_2s_angles(x, sza_deg, vza_deg, raz_deg)
    batch.update(pxsq=angles["pxsq"], px0x=angles["px0x"])
    batch = {k: v.to(dtype).contiguous() for k, v in batch.items()}
    scalars = dict(stream_value=x, **{k: angles[k] for k in ("x0", "user_stream", "user_secant", "azmfac", "px11",
                                                                "ulp")})
    return batch, scalars, dict(wavelength=wavelength, nwave=nwave, ncol=ncol, nlay=nlay)


def gauss_fine_points(nfine, thickness):
    """Gauss-Legendre points below each layer top (nfine, nlay) and their weights in height units."""
    import numpy as np
    x, w = np.polynomial.legendre.leggauss(nfine)
    x = torch.tensor((x + 1) / 2, dtype=torch.float64)[:, None] * thickness[None, :]
    w = torch.tensor(w / 2, dtype=torch.float64)[:, None] * thickness[None, :]
    return x, w


def shell_paths(radius_top, radius_bottom, radius_point, sza_deg):
    """Path of the solar beam through one shell on its way to a point below it
    (or inside it, with radius_bottom = radius_point), spherical geometry."""
    p2 = (radius_point * math.sin(math.radians(sza_deg))) ** 2
    return torch.sqrt(radius_top ** 2 - p2) - torch.sqrt(radius_bottom ** 2 - p2)


def nadir_sun_geometry(levels_km, nfine, sza_deg):
    """Tables of the spherical solar first-order model for a nadir view."""
    nlay = levels_km.numel() - 1
    radius = EARTH_RADIUS_KM + levels_km
    thickness = levels_km[:-1] - levels_km[1:]
    xfine, wfine = gauss_fine_points(nfine, thickness)
    sunpathsfine = torch.zeros(nlay, nfine, nlay, dtype=torch.float64)
    for n in range(nlay):
        r_point = radius[n] - xfine[:, n]
        for k in range(n):
            sunpathsfine[k, :, n] = shell_paths(radius[k], radius[k + 1], r_point, sza_deg)
        sunpathsfine[n, :, n] = shell_paths(radius[n], r_point, r_point, sza_deg)
    sunpathsnl = torch.stack([shell_paths(radius[k], radius[k + 1], radius[-1], sza_deg) for k in range(nlay)])
    ntraversefine = torch.arange(1, nlay + 1, dtype=torch.int64)[None, :].expand(nfine, nlay).contiguous()
    zeros = torch.zeros(nfine, nlay, dtype=torch.float64)
    return dict(inv_layer_thickness=1 / thickness, sunpathsnl=sunpathsnl, cota=torch.zeros(nlay + 1, dtype=torch.float64),
                cotfine=zeros, csqfine=zeros, wfine=wfine, xfine=xfine, sunpathsfine=sunpathsfine,
                nfinedivs=torch.full((nlay,), nfine, dtype=torch.int64), ntraversefine=ntraversefine)


def slant_view_geometry(levels_km, nfine, view_zenith_deg):
    """Line-of-sight tables of a straight ray through spherical shells, seen from
    the top: path between two points = rayconv x difference of cotangents, and
    csqfine converts height quadrature into path quadrature."""
    radius = EARTH_RADIUS_KM + levels_km
    thickness = levels_km[:-1] - levels_km[1:]
    xfine, wfine = gauss_fine_points(nfine, thickness)
    p = float(radius[0]) * math.sin(math.radians(view_zenith_deg))
    cota = torch.sqrt(radius ** 2 - p ** 2) / p
    r_fine = radius[:-1][None, :] - xfine
    cotfine = torch.sqrt(r_fine ** 2 - p ** 2) / p
    csqfine = r_fine / (p * torch.sqrt(r_fine ** 2 - p ** 2))
    return dict(heights=levels_km, xfine=xfine, wfine=wfine, cota=cota, cotfine=cotfine, csqfine=csqfine), p
