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

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def timed(call, label=None):
    # The progress line goes to stderr, so the summary on stdout stays as it is.
    if label:
        print(f"[main] {label} ...", end="", file=sys.stderr, flush=True)
    start = time.perf_counter()
    result = call()
    seconds = time.perf_counter() - start
    if label:
        print(f" {seconds:.2f} s", file=sys.stderr, flush=True)
    return result, seconds


def sweep(name, rows, nlay):
    return f"{name}: {rows} rows x {nlay} layers"


def throughput(rows, nlay, seconds):
    return f"{seconds * 1e3:.1f} ms, {rows * nlay / seconds / 1e6:.1f} M row-layers/s"


def sample_indices(n, count=6):
    return torch.linspace(0, n - 1, count).round().long().tolist()


def solar_first_order(args, dtype):
    batch, geo = solar_batch(args.wavelengths, args.columns, args.layers, dtype=dtype)
    rows, nlay = batch["tau"].shape
    mu0, mu = geo["mu0"], geo["user_stream"]
    radiance, seconds = timed(lambda: _morvane.solar_fo_plane_parallel(**batch, mu0=mu0, user_stream=mu),
                              sweep("solar_fo_plane_parallel", rows, nlay))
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
    radiance, seconds = timed(lambda: _morvane.thermal_2s(**batch, **scalars), sweep("thermal_2s", rows, nlay))
    flux, flux_seconds = timed(lambda: _morvane.thermal_2s_flux(
        **batch, brdf_f=batch["albedo"], ubrdf_f=batch["albedo"], **scalars, do_upwelling=True, do_dnwelling=True),
        sweep("thermal_2s_flux", rows, nlay))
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
    return dict(wavelength=wavelength, olr_t=olr_t, surface_t=surface_t, flux=flux)


def solar_two_stream(args, dtype):
    batch, scalars, geo = aerosol_solar_batch(args.wavelengths // 2, args.columns // 2, args.layers, dtype=dtype)
    rows, nlay = batch["tau"].shape
    radiance, seconds = timed(lambda: _morvane.solar_2s(**batch, **scalars), sweep("solar_2s", rows, nlay))
    surface = dict(brdf_f0=batch["albedo"], brdf_f=batch["albedo"], ubrdf_f=batch["albedo"],
                   slterm_isotropic=batch["albedo"], slterm_f0=batch["albedo"])
    flux, flux_seconds = timed(lambda: _morvane.solar_2s_flux(**batch, **surface, **scalars, do_upwelling=True,
                                                               do_dnwelling=True), sweep("solar_2s_flux", rows, nlay))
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
    incident = mu0 * batch["flux_factor"].double().reshape(*shape, 1)
    return dict(wavelength=geo["wavelength"], up=flux[..., 0] / incident, down=flux[..., 1] / incident,
                albedo=albedo_toa, reflectance=reflectance)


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
        batch["exact_scatter"], **tables, mu0=mu0, rayconv=0.0, ntrav_nl=nlay, do_nadir=True),
        sweep("solar_fo", rows, nlay))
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
    trows = fields["tau"].shape[0]
    radiance, t_seconds = timed(lambda: _morvane.thermal_fo(**fields, **view, rayconv=rayconv, do_nadir=False,
                                                           return_components=True), sweep("thermal_fo", trows, nlay))
    nodes = torch.tensor([0.1127016654, 0.5, 0.8872983346], dtype=dtype)     # Gauss-Legendre on [0, 1]
    weights = torch.tensor([0.2777777778, 0.4444444444, 0.2777777778], dtype=dtype)
    correction, c_seconds = timed(lambda: _morvane.thermal_fo_flux_correction(
        **fields, mu_nodes=nodes, mu_weights=weights, stream_value=tgeo["stream_value"]),
        sweep("thermal_fo_flux_correction", trows, nlay))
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
        scalars["stream_value"], scalars["x0"]), sweep("solar_fo_flux_correction", srows, nlay))
    print(f"  solar_fo_flux_correction: mean upward correction at the top "
          f"{solar_corr[:, 0, 0].double().mean().item():+.4f} per unit solar flux; "
          f"{throughput(srows, nlay, s_seconds)}")


def write_figure(path, thermal, solar, nlay):
    """Thermal spectrum and level flux profiles of the two-stream sweeps, column means."""
    import matplotlib
    matplotlib.use("Agg")   # files only, no display needed
    import matplotlib.pyplot as plt
    import numpy as np

    altitude = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    fig, ((ax_bt, ax_tf), (ax_sp, ax_sf)) = plt.subplots(2, 2, figsize=(12, 9), constrained_layout=True)

    wl = thermal["wavelength"]
    olr_t = thermal["olr_t"]
    ax_bt.fill_between(wl, olr_t.min(1).values, olr_t.max(1).values, alpha=0.25, label="range over columns")
    ax_bt.plot(wl, olr_t.mean(1), label="outgoing flux, F = πB(T)")
    ax_bt.plot(wl, thermal["surface_t"].mean(1), "--", label="surface temperature")
    ax_bt.set(xlabel="wavelength [µm]", ylabel="brightness temperature [K]",
              title="Thermal window: top-of-atmosphere brightness temperature (column mean)")
    ax_bt.legend()

    # Fluxes integrated over the window, trapezoidal in wavelength.
    band = torch.trapezoid(thermal["flux"].mean(1), wl, dim=0)      # (nlay + 1, 2)
    ax_tf.plot(band[:, 0], altitude, label="upward")
    ax_tf.plot(band[:, 1], altitude, label="downward")
    ax_tf.plot(band[:, 0] - band[:, 1], altitude, label="net (up − down)")
    ax_tf.set(xlabel=f"flux, {wl[0].item():g}–{wl[-1].item():g} µm [W m⁻²]",
              title="Thermal two-stream level fluxes (column mean)")
    ax_tf.legend()

    swl = 1000 * solar["wavelength"]
    ax_sp.plot(swl, solar["albedo"].mean(1), label="planetary albedo (upward flux at the top)")
    ax_sp.plot(swl, solar["reflectance"].mean(1), label="diffuse reflectance πL/μ₀F")
    ax_sp.set(xlabel="wavelength [nm]", ylabel="reflectance [1]",
              title="Solar two-stream at the top of the atmosphere (column mean)")
    ax_sp.legend()

    for i, colour in zip(sample_indices(swl.numel(), 3), ("C0", "C1", "C2")):
        label = f"{swl[i].item():.0f} nm"
        ax_sf.plot(solar["up"][i].mean(0), altitude, colour, label=f"upward, {label}")
        ax_sf.plot(solar["down"][i].mean(0), altitude, colour, linestyle="--", label=f"downward with the beam, {label}")
    ax_sf.set(xlabel="flux / incident flux μ₀F [1]",
              title="Solar two-stream level fluxes (column mean)")
    ax_sf.legend()

    # Square-root altitude axis: the fluxes change most in the lowest kilometres.
    for ax in (ax_tf, ax_sf):
        ax.set_yscale("function", functions=(lambda z: np.sqrt(np.maximum(z, 0)), np.square))
        ax.set_yticks([t for t in (0, 1, 2, 5, 10, 20, 40, 80) if t <= TOP_KM])
        ax.set_ylim(0, TOP_KM)
        ax.set_ylabel("altitude [km]")

    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wavelengths", type=int, default=400)
    parser.add_argument("--columns", type=int, default=500)
    parser.add_argument("--layers", type=int, default=48)
    parser.add_argument("--float", action="store_true", help="single precision")
    parser.add_argument("--figure", default=os.path.join(ROOT, "build", "main-job.png"),
                        help="PNG of the thermal spectrum and the level flux profiles (default: %(default)s; "
                             "'' for none)")
    args = parser.parse_args()
    dtype = torch.float32 if args.float else torch.float64
    print(f"tarnel on {torch.get_num_threads()} CPU threads, {str(dtype).split('.')[-1]}\n")
    solar_first_order(args, dtype)
    print()
    thermal = thermal_two_stream(args, dtype)
    print()
    solar = solar_two_stream(args, dtype)
    print()
    first_order(args, dtype)
    if args.figure:
        write_figure(args.figure, thermal, solar, args.layers)
        print(f"\nFigure written to {args.figure}")


if __name__ == "__main__":
    main()
