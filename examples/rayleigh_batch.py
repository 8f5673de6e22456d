"""Top-of-atmosphere reflectance of a clear-sky Rayleigh atmosphere over many
wavelengths and columns, in the single-scattering approximation."""
import argparse
import math
import os
import sys
import time

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atmosphere import solar_batch  # noqa: E402

from tarnel import _morvane  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--wavelengths", type=int, default=400)
    parser.add_argument("--columns", type=int, default=500)
    parser.add_argument("--layers", type=int, default=48)
    parser.add_argument("--float", action="store_true", help="single precision")
    args = parser.parse_args()

    dtype = torch.float32 if args.float else torch.float64
    batch, geometry = solar_batch(args.wavelengths, args.columns, args.layers, dtype=dtype)
    rows, nlay = batch["tau"].shape
    mu0, mu = geometry["mu0"], geometry["user_stream"]

    start = time.perf_counter()
    radiance = _morvane.solar_fo_plane_parallel(**batch, mu0=mu0, user_stream=mu, return_profile=False)
    elapsed = time.perf_counter() - start

    reflectance = (math.pi * radiance / (mu0 * batch["flux_factor"])).reshape(geometry["nwave"], geometry["ncol"])
    print(f"solar_fo_plane_parallel: {rows} rows ({geometry['nwave']} wavelengths x {geometry['ncol']} columns), "
          f"{nlay} layers, {str(dtype).split('.')[-1]}, {torch.get_num_threads()} threads")
    print(f"  solar zenith {math.degrees(math.acos(mu0)):.1f} deg, view zenith {math.degrees(math.acos(mu)):.1f} deg")
    print("  wavelength [nm]   optical depth    TOA reflectance (min / mean / max over columns)")
    wavelength = geometry["wavelength"]
    depth = batch["tau"].double().reshape(geometry["nwave"], geometry["ncol"], nlay).sum(2).mean(1)
    for i in torch.linspace(0, geometry["nwave"] - 1, 6).round().long().tolist():
        r = reflectance[i].double()
        print(f"  {1000 * wavelength[i].item():14.0f}   {depth[i].item():14.4f}   "
              f"{r.min().item():.4f} / {r.mean().item():.4f} / {r.max().item():.4f}")
    print(f"  {elapsed * 1e3:.1f} ms, {rows * nlay / elapsed / 1e6:.1f} M row-layers/s")


if __name__ == "__main__":
    main()
