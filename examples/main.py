"""The main job: realistic batches through the models, with a short summary of
the physics and the throughput achieved."""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atmosphere import (TOP_KM, aerosol_solar_batch, brightness_temperature, nadir_sun_geometry,  # noqa: E402
                        rayleigh_phase, slant_view_geometry, solar_batch, thermal_batch)

from tarnel import _morvane  # noqa: E402


def timed(call):
    start = time.perf_counter()
    result = call()
    return result, time.perf_counter() - start


def throughput(rows, nlay, seconds):
    return f"{seconds * 1e3:.1f} ms, {rows * nlay / seconds / 1e6:.1f} M row-layers/s"


def sample_indices(n, count=6):
    return torch.linspace(0, n - 1, count).round().long().tolist()


def solar_first_order(args, dtype):
    batch, geo = solar_batch(args.wavelengths, args.columns, args.layers, dtype=dtype)
    rows, nlay = batch["tau"].shape
    mu0, mu = geo["mu0"], geo["user_stream"]
    radiance, seconds = timed(lambda: _morvane.solar_fo_plane_parallel(**batch, mu0=mu0, user_stream=mu))
    reflectance = (math.pi * radiance / (mu0 * batch["flux_factor"])).reshape(geo["nwave"], geo["ncol"]).double()
    depth = batch["tau"].double().reshape(geo["nwave"], geo["ncol"], nlay).sum(2).mean(1)
    print(f"Clear-sky Rayleigh atmosphere, single scattering (solar_fo_plane_parallel): {rows} rows = "
          f"{geo['nwave']} wavelengths x {geo['ncol']} columns, {nlay} layers")
    print(f"  solar zenith {math.degrees(math.acos(mu0)):.0f} deg, view zenith {math.degrees(math.acos(mu)):.0f} deg")
    print("  wavelength [nm]  optical depth  TOA reflectance min / mean / max")
    for i in sample_indices(geo["nwave"]):
        r = reflectance[i]
        print(f"  {1000 * geo['wavelength'][i].item():15.0f}  {depth[i].item():13.4f}  "
              f"{r.min().item():.4f} / {r.mean().item():.4f} / {r.max().item():.4f}")
    print(f"  {throughput(rows, nlay, seconds)}")


def thermal_two_stream(args, dtype):
    batch, geo = thermal_batch(args.wavelengths, args.columns, args.layers, dtype=dtype)
    rows, nlay = batch["tau"].shape
    scalars = dict(stream_value=geo["stream_value"], user_stream=geo["user_stream"],
                   thermal_tcutoff=geo["thermal_tcutoff"])
    radiance, seconds = timed(lambda: _morvane.thermal_2s(**batch, **scalars))
    flux, flux_seconds = timed(lambda: _morvane.thermal_2s_flux(
        **batch, brdf_f=batch["albedo"], ubrdf_f=batch["albedo"], **scalars, do_upwelling=True, do_dnwelling=True))
    wavelength = geo["wavelength"]
    flux = flux.double().reshape(geo["nwave"], geo["ncol"], nlay + 1, 2)
    surface_t = brightness_temperature(wavelength[:, None], batch["surfbb"].double().reshape(geo["nwave"], geo["ncol"]))
    # Flux-equivalent brightness temperature of the outgoing flux: F = pi B(T).
    olr_t = brightness_temperature(wavelength[:, None], flux[:, :, 0, 0] / math.pi)
    scattered = radiance.double().reshape(geo["nwave"], geo["ncol"])
    print(f"Thermal infrared window, two-stream (thermal_2s, thermal_2s_flux): {rows} rows = "
          f"{geo['nwave']} wavelengths x {geo['ncol']} columns, {nlay} layers")
    print("  wavelength  OLR       OLR temperature     surface down  scattered radiance at "
          f"{math.degrees(math.acos(geo['user_stream'])):.0f} deg")
    print("  [um]        [W m-2 um-1]  - surface T [K]  [W m-2 um-1]  [mW m-2 sr-1 um-1]")
    for i in sample_indices(geo["nwave"]):
        print(f"  {wavelength[i].item():10.2f}  {flux[i, :, 0, 0].mean().item():12.2f}  "
              f"{(olr_t[i] - surface_t[i]).mean().item():15.2f}  {flux[i, :, -1, 1].mean().item():12.2f}  "
              f"{1e3 * scattered[i].mean().item():17.2f}")
    print(f"  radiance {throughput(rows, nlay, seconds)}; fluxes {throughput(rows, nlay, flux_seconds)}")


def solar_two_stream(args, dtype):
    batch, scalars, geo = aerosol_solar_batch(args.wavelengths // 2, args.columns // 2, args.layers, dtype=dtype)
    rows, nlay = batch["tau"].shape
    radiance, seconds = timed(lambda: _morvane.solar_2s(**batch, **scalars))
    surface = dict(brdf_f0=batch["albedo"], brdf_f=batch["albedo"], ubrdf_f=batch["albedo"],
                   slterm_isotropic=batch["albedo"], slterm_f0=batch["albedo"])
    flux, flux_seconds = timed(lambda: _morvane.solar_2s_flux(**batch, **surface, **scalars, do_upwelling=True,
                                                               do_dnwelling=True))
    shape = (geo["nwave"], geo["ncol"])
    mu0 = scalars["x0"]
    flux = flux.double().reshape(*shape, nlay + 1, 2)
    albedo_toa = flux[..., 0, 0] / (mu0 * batch["flux_factor"].double().reshape(shape))
    transmitted = flux[..., -1, 1] / (mu0 * batch["flux_factor"].double().reshape(shape))
    reflectance = math.pi * radiance.double().reshape(shape) / mu0
    print(f"Rayleigh and boundary-layer aerosol, two-stream (solar_2s, solar_2s_flux): {rows} rows = "
          f"{geo['nwave']} wavelengths x {geo['ncol']} columns, {nlay} layers, spherical-shell beam")
    print(f"  solar zenith {math.degrees(math.acos(mu0)):.0f} deg, view zenith "
          f"{math.degrees(math.acos(scalars['user_stream'])):.0f} deg, relative azimuth "
          f"{math.degrees(math.acos(scalars['azmfac'])):.0f} deg (diffuse radiance)")
    print("  wavelength [nm]  planetary albedo  surface transmittance  diffuse reflectance (means over columns)")
    for i in sample_indices(geo["nwave"]):
        print(f"  {1000 * geo['wavelength'][i].item():15.0f}  {albedo_toa[i].mean().item():16.4f}  "
              f"{transmitted[i].mean().item():21.4f}  {reflectance[i].mean().item():19.4f}")
    print(f"  radiance {throughput(rows, nlay, seconds)}; fluxes {throughput(rows, nlay, flux_seconds)}")


def first_order(args, dtype):
    # Spherical against plane-parallel single scattering at a low sun, nadir view.
    sza = 75.0
    nlay = args.layers
    batch, geo = solar_batch(args.wavelengths // 4, args.columns // 4, nlay, sza_deg=sza, vza_deg=0.0, dtype=dtype)
    rows = batch["tau"].shape[0]
    levels = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    tables = {k: (v.to(dtype) if v.is_floating_point() else v) for k, v in nadir_sun_geometry(levels, 4, sza).items()}
    mu0 = geo["mu0"]
    batch["exact_scatter"] = (batch["omega"] * rayleigh_phase(torch.tensor(-mu0))).to(dtype)
    spherical, seconds = timed(lambda: _morvane.solar_fo(
        batch["tau"], batch["omega"], batch["scaling"], batch["surface_reflectance"], batch["flux_factor"],
        batch["exact_scatter"], **tables, mu0=mu0, rayconv=0.0, ntrav_nl=nlay, do_nadir=True))
    flat = _morvane.solar_fo_plane_parallel(**batch, mu0=mu0, user_stream=1.0)
    shape = (geo["nwave"], geo["ncol"])
    ratio = (spherical.double() / flat.double()).reshape(shape)
    print(f"Single scattering at solar zenith {sza:.0f} deg, nadir view (solar_fo against solar_fo_plane_parallel): "
          f"{rows} rows, {nlay} layers, 4 fine points per layer")
    print("  wavelength [nm]  spherical / plane-parallel radiance (mean over columns)")
    for i in sample_indices(geo["nwave"], 4):
        print(f"  {1000 * geo['wavelength'][i].item():15.0f}  {ratio[i].mean().item():.4f}")
    print(f"  solar_fo {throughput(rows, nlay, seconds)}")

    # Thermal emission along a 50 deg slant path, and the two flux corrections.
    tbatch, tgeo = thermal_batch(args.wavelengths // 4, args.columns // 4, nlay, dtype=dtype)
    view, rayconv = slant_view_geometry(levels, 4, 50.0)
    view = {k: v.to(dtype) for k, v in view.items()}
    fields = {k: tbatch[k] for k in ("tau", "omega", "scaling", "planck", "surfbb", "emissivity")}
    radiance, t_seconds = timed(lambda: _morvane.thermal_fo(**fields, **view, rayconv=rayconv, do_nadir=False,
                                                           return_components=True))
    nodes = torch.tensor([0.1127016654, 0.5, 0.8872983346], dtype=dtype)     # Gauss-Legendre on [0, 1]
    weights = torch.tensor([0.2777777778, 0.4444444444, 0.2777777778], dtype=dtype)
    correction, c_seconds = timed(lambda: _morvane.thermal_fo_flux_correction(
        **fields, mu_nodes=nodes, mu_weights=weights, stream_value=tgeo["stream_value"]))
    trows = fields["tau"].shape[0]
    surface_share = (radiance[:, 2].double() / radiance[:, 0].double()).mean().item()
    print(f"Thermal emission along a 50 deg slant path (thermal_fo) and flux corrections: {trows} rows")
    print(f"  surface share of the radiance {surface_share:.3f}; mean upward-flux correction at the top "
          f"{correction[:, 0, 0].double().mean().item():+.3f} W m-2 um-1")
    print(f"  thermal_fo {throughput(trows, nlay, t_seconds)}; thermal_fo_flux_correction "
          f"{throughput(trows, nlay, c_seconds)}")
    sbatch, scalars, _ = aerosol_solar_batch(args.wavelengths // 4, args.columns // 4, nlay, dtype=dtype)
    srows = sbatch["tau"].shape[0]
    solar_corr, s_seconds = timed(lambda: _morvane.solar_fo_flux_correction(
        sbatch["tau"], sbatch["omega"], sbatch["scaling"], sbatch["albedo"], sbatch["flux_factor"],
        scalars["stream_value"], scalars["x0"]))
    print(f"  solar_fo_flux_correction: mean upward correction at the top "
          f"{solar_corr[:, 0, 0].double().mean().item():+.4f} per unit solar flux; "
          f"{throughput(srows, nlay, s_seconds)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wavelengths", type=int, default=400)
    parser.add_argument("--columns", type=int, default=500)
    parser.add_argument("--layers", type=int, default=48)
    parser.add_argument("--float", action="store_true", help="single precision")
    args = parser.parse_args()
    dtype = torch.float32 if args.float else torch.float64
    print(f"tarnel on {torch.get_num_threads()} CPU threads, {str(dtype).split('.')[-1]}\n")
    solar_first_order(args, dtype)
    print()
    thermal_two_stream(args, dtype)
    print()
    solar_two_stream(args, dtype)
    print()
    first_order(args, dtype)


if __name__ == "__main__":
    main()
