"""The first-order rows at every CPU capability, side by side: solar_fo and
thermal_fo (nadir and slant), and the two flux corrections, on one thread, in
million row-layers per second, with the vector/scalar ratios.

    .venv/bin/python benchmarks/vector_first_order.py [--rows 100000] [--nlay 64]
"""
import argparse
import os
import sys

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
from atmosphere import solar_batch, thermal_batch  # noqa: E402

import tarnel.geometry  # noqa: E402
from tarnel import _morvane  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench import best_of  # noqa: E402


def cases(rows, nlay, nfine):
    ncol = 500
    heights = torch.linspace(80.0, 0.0, nlay + 1, dtype=torch.float64).tolist()
    for dtype in (torch.float32, torch.float64):
        batch, geo = solar_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, sza_deg=40.0, vza_deg=0.0, dtype=dtype)
        exact = (batch["omega"] * 0.1).to(dtype)
        optics = [batch[k] for k in ("tau", "omega", "scaling", "surface_reflectance", "flux_factor")] + [exact]
        for vza, name in ((0.0, "nadir"), (50.0, "slant")):
            tables = tarnel.geometry.solar_fo_geometry(heights, 40.0, vza, 60.0, nfine, dtype=dtype)
            yield f"solar_fo ({name}, {nfine} fine points)", dtype, lambda o=optics, t=tables: _morvane.solar_fo(*o, **t)
        yield ("solar_fo_flux_correction", dtype,
               lambda b=batch: _morvane.solar_fo_flux_correction(b["tau"], b["omega"], b["scaling"],
                                                               b["surface_reflectance"], b["flux_factor"], 0.5, 0.6))
        tbatch, _ = thermal_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        fields = {k: tbatch[k] for k in ("tau", "omega", "scaling", "planck", "surfbb", "emissivity")}
        for vza, name in ((0.0, "nadir"), (50.0, "slant")):
            view = tarnel.geometry.thermal_fo_geometry(heights, vza, nfine, dtype=dtype)
            yield (f"thermal_fo ({name}, {nfine} fine points)", dtype,
                   lambda f=fields, v=view: _morvane.thermal_fo(**f, **v))
        nodes = torch.tensor([0.1127016654, 0.5, 0.8872983346], dtype=dtype)
        weights = torch.tensor([0.2777777778, 0.4444444444, 0.2777777778], dtype=dtype)
        yield ("thermal_fo_flux_correction (3 nodes)", dtype,
               lambda f=fields: _morvane.thermal_fo_flux_correction(**f, mu_nodes=nodes, mu_weights=weights,
                                                                    stream_value=0.5))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--nlay", type=int, default=64)
    parser.add_argument("--nfine", type=int, default=4)
    parser.add_argument("--repeats", type=int, default=3)
    a = parser.parse_args()
    torch.set_num_threads(1)
    levels = _morvane._cpu_capabilities()
    before = _morvane._cpu_capability()
    print(f"{a.rows} rows x {a.nlay} layers, 1 thread; million row-layers per second (best of {a.repeats})")
    print(f"{'model':44s} {'dtype':8s}" + "".join(f"{lv:>10s}" for lv in levels) +
          "".join(f"{lv + '/scalar':>16s}" for lv in levels[1:]))
    try:
        for name, dtype, call in cases(a.rows, a.nlay, a.nfine):
            rates = []
            for level in levels:
                _morvane._set_cpu_capability(level)
                call()
                seconds = best_of(call, a.repeats)[0]
                rates.append(a.rows * a.nlay / seconds / 1e6)
            print(f"{name:44s} {str(dtype).replace('torch.', ''):8s}" + "".join(f"{r:10.2f}" for r in rates) +
                  "".join(f"{r / rates[0]:16.2f}" for r in rates[1:]), flush=True)
    finally:
        _morvane._set_cpu_capability(before)


if __name__ == "__main__":
    main()
