"""Throughput of the models on CPU tensors, in rows x layers per second.

The CPU rows run in vector registers at the widest capability the machine has
(AVX-512 or AVX2; TARNEL_CPU_CAPABILITY forces one); every table sets them
beside the scalar rows ("scalar"), timed in alternation on the same inputs.
Fresh memory is slow to touch on some machines, so the cost of allocating and
first touching an output of the model's size, as the entries allocate it (in
huge pages where the system grants them), is measured on its own and
reported apart from the computation. "check %" is the share of a call spent
in the value checks that every CPU call runs on each row as it computes it
(the call timed with those checks switched off, side by side).

A second table sets three models against the same models written in plain
PyTorch tensor operations (benchmarks/plain_torch.py), timed side by side on
the same inputs; the output allocation is subtracted from all. A third shows
how the cost grows with rows and with layers.
"""
import argparse
import ctypes
import inspect
import os
import statistics
import sys
import time

import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
from atmosphere import (TOP_KM, aerosol_solar_batch, nadir_sun_geometry, rayleigh_phase,  # noqa: E402
                        slant_view_geometry, solar_batch, thermal_batch)

from tarnel import _morvane  # noqa: E402

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import plain_torch  # noqa: E402


def best_of(fn, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def check_share(call, repeats):
    """Share of a call spent in its row value checks: the call timed with the
    checks on and off in alternation, the median of the paired ratios (the
    share is a few percent, below the noise of a single pair)."""
    shares = []
    for _ in range(repeats):
        checked = best_of(call, 2)[0]
        _morvane._set_row_checks(False)
        try:
            unchecked = best_of(call, 2)[0]
        finally:
            _morvane._set_row_checks(True)
        shares.append((checked - unchecked) / checked)
    return statistics.median(shares)


class capability:
    """Runs the CPU rows at one capability inside a with block."""

    def __init__(self, level):
        self.level = level

    def __enter__(self):
        self.before = _morvane._cpu_capability()
        _morvane._set_cpu_capability(self.level)

    def __exit__(self, *exc):
        _morvane._set_cpu_capability(self.before)


VECTOR = _morvane._cpu_capability()


def alternated(calls, repeats):
    """Best time of each call, the calls run in turn so that all see the same
    load of a shared machine. A call is (function, capability)."""
    best = [float("inf")] * len(calls)
    for _ in range(repeats):
        for i, (fn, level) in enumerate(calls):
            with capability(level):
                best[i] = min(best[i], best_of(fn, 1)[0])
    return best


def machine():
    name = "unknown CPU"
    try:
        with open("/proc/cpuinfo") as f:
            name = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    return f"{name}, {os.cpu_count()} logical CPUs; vector rows: {VECTOR}"


HUGE_PAGE = 1 << 21
MADV_HUGEPAGE = 14  # Linux


def _madvise():
    try:
        libc = ctypes.CDLL(None, use_errno=True)
        libc.madvise.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int]
        return libc.madvise
    except (OSError, AttributeError):
        return None


MADVISE = _madvise() if sys.platform.startswith("linux") else None


def fresh(shape, dtype, huge_pages):
    """A tensor allocated and first touched. The entries ask for huge pages for
    their outputs and gradients (advice the system may refuse); plain PyTorch
    does not."""
    t = torch.empty(shape, dtype=dtype)
    if huge_pages and MADVISE is not None:
        begin = -(-t.data_ptr() // HUGE_PAGE) * HUGE_PAGE
        end = (t.data_ptr() + t.nbytes) // HUGE_PAGE * HUGE_PAGE
        if end > begin:
            MADVISE(begin, end - begin, MADV_HUGEPAGE)
    return t.fill_(0)


def allocation_cost(shape, dtype, repeats, huge_pages=True):
    """Allocating and first touching a result of this shape, as the entries
    allocate theirs (huge_pages) or as plain PyTorch does."""
    return best_of(lambda: fresh(shape, dtype, huge_pages), repeats)[0]


class Call:
    """An entry with its arguments."""

    def __init__(self, entry, *args, **kwargs):
        self.entry, self.args, self.kwargs = entry, args, kwargs

    def __call__(self):
        return getattr(_morvane, self.entry)(*self.args, **self.kwargs)


def bench_solar_fo_plane_parallel(rows, nlay, repeats):
    ncol = 500
    for dtype in (torch.float32, torch.float64):
        batch, geometry = solar_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        for profile in (False, True):
            width = nlay + 1 if profile else 1
            yield ("solar_fo_plane_parallel" + (" (profile)" if profile else ""), dtype,
                   Call("solar_fo_plane_parallel", **batch, mu0=geometry["mu0"], user_stream=geometry["user_stream"],
                        return_profile=profile), (rows, width))


def bench_thermal_2s(rows, nlay, repeats):
    ncol = 500
    for dtype in (torch.float32, torch.float64):
        batch, geo = thermal_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        scalars = dict(stream_value=geo["stream_value"], user_stream=geo["user_stream"],
                       thermal_tcutoff=geo["thermal_tcutoff"])
        yield "thermal_2s", dtype, Call("thermal_2s", **batch, **scalars), (rows, 1)
        surface = dict(brdf_f=batch["albedo"], ubrdf_f=batch["albedo"])
        yield ("thermal_2s_flux", dtype,
               Call("thermal_2s_flux", **batch, **surface, **scalars, do_upwelling=True, do_dnwelling=True),
               (rows, 2 * (nlay + 1)))


def bench_solar_2s(rows, nlay, repeats):
    ncol = 500
    for dtype in (torch.float32, torch.float64):
        batch, scalars, _ = aerosol_solar_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        yield "solar_2s", dtype, Call("solar_2s", **batch, **scalars), (rows, 1)
        surface = {k: batch["albedo"] for k in ("brdf_f0", "brdf_f", "ubrdf_f", "slterm_isotropic", "slterm_f0")}
        yield ("solar_2s_flux", dtype,
               Call("solar_2s_flux", **batch, **surface, **scalars, do_upwelling=True, do_dnwelling=True),
               (rows, 2 * (nlay + 1)))


def bench_first_order(rows, nlay, repeats):
    ncol = 500
    levels = torch.linspace(TOP_KM, 0.0, nlay + 1, dtype=torch.float64)
    for dtype in (torch.float32, torch.float64):
        batch, geo = solar_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, sza_deg=60.0, vza_deg=0.0, dtype=dtype)
        tables = {k: (v.to(dtype) if v.is_floating_point() else v) for k, v in nadir_sun_geometry(levels, 4, 60.0).items()}
        exact = (batch["omega"] * rayleigh_phase(torch.tensor(-geo["mu0"]))).to(dtype)
        yield ("solar_fo (nadir, 4 fine points)", dtype,
               Call("solar_fo", batch["tau"], batch["omega"], batch["scaling"], batch["surface_reflectance"],
                    batch["flux_factor"], exact, **tables, mu0=geo["mu0"], rayconv=0.0, ntrav_nl=nlay,
                    do_nadir=True), (rows, 1))
        yield ("solar_fo_flux_correction", dtype,
               Call("solar_fo_flux_correction", batch["tau"], batch["omega"], batch["scaling"],
                    batch["surface_reflectance"], batch["flux_factor"], 0.5, geo["mu0"]), (rows, 4 * (nlay + 1)))
        tbatch, _ = thermal_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        fields = {k: tbatch[k] for k in ("tau", "omega", "scaling", "planck", "surfbb", "emissivity")}
        view, rayconv = slant_view_geometry(levels, 4, 50.0)
        view = {k: v.to(dtype) for k, v in view.items()}
        yield ("thermal_fo (slant, 4 fine points)", dtype,
               Call("thermal_fo", **fields, **view, rayconv=rayconv, do_nadir=False), (rows, 1))
        nodes = torch.tensor([0.1127016654, 0.5, 0.8872983346], dtype=dtype)
        weights = torch.tensor([0.2777777778, 0.4444444444, 0.2777777778], dtype=dtype)
        yield ("thermal_fo_flux_correction (3 nodes)", dtype,
               Call("thermal_fo_flux_correction", **fields, mu_nodes=nodes, mu_weights=weights, stream_value=0.5),
               (rows, 4 * (nlay + 1)))


MODELS = [bench_solar_fo_plane_parallel, bench_thermal_2s, bench_solar_2s, bench_first_order]


def baseline_cases(rows, nlay):
    """(name, dtype, native call, plain-PyTorch call, output shape) on the benchmark's batches."""
    ncol = min(500, rows)
    for dtype in (torch.float64, torch.float32):
        batch, geo = thermal_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        kwargs = dict(**batch, brdf_f=batch["albedo"], ubrdf_f=batch["albedo"], stream_value=geo["stream_value"],
                      user_stream=geo["user_stream"], thermal_tcutoff=geo["thermal_tcutoff"], do_upwelling=True,
                      do_dnwelling=True)
        yield ("thermal_2s_flux", dtype, Call("thermal_2s_flux", **kwargs),
               lambda kwargs=kwargs: plain_torch.thermal_2s_flux(**kwargs), (rows, 2 * (nlay + 1)))
        batch, scalars, _ = aerosol_solar_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        surface = {k: batch["albedo"] for k in ("brdf_f0", "brdf_f", "ubrdf_f", "slterm_isotropic", "slterm_f0")}
        kwargs = dict(**batch, **surface, **scalars, do_upwelling=True, do_dnwelling=True)
        yield ("solar_2s_flux (pseudo-spherical)", dtype, Call("solar_2s_flux", **kwargs),
               lambda kwargs=kwargs: plain_torch.solar_2s_flux(**kwargs), (rows, 2 * (nlay + 1)))
        batch, geometry = solar_batch(nwave=rows // ncol, ncol=ncol, nlay=nlay, dtype=dtype)
        kwargs = dict(**batch, mu0=geometry["mu0"], user_stream=geometry["user_stream"])
        yield ("solar_fo_plane_parallel", dtype, Call("solar_fo_plane_parallel", **kwargs),
               lambda kwargs=kwargs: plain_torch.solar_fo_plane_parallel(**kwargs), (rows, 1))


def print_models(args):
    print(f"{'model':38} {'dtype':8} {'threads':>7} {'call ms':>9} {'alloc ms':>9} {VECTOR + ' M/s':>12} "
          f"{'scalar M/s':>11} {'ratio':>6} {'check %':>8}")
    for bench in MODELS:
        for name, dtype, call, out_shape in bench(args.rows, args.layers, args.repeats):
            for threads in (1, 2):
                torch.set_num_threads(threads)
                call()  # warm-up
                vector, scalar = alternated([(call, VECTOR), (call, "scalar")], args.repeats)
                alloc = allocation_cost(out_shape, dtype, args.repeats)
                work = args.rows * args.layers / 1e6
                vector_rate = work / max(vector - alloc, 1e-9)
                scalar_rate = work / max(scalar - alloc, 1e-9)
                check = check_share(call, args.repeats)
                print(f"{name:38} {str(dtype).split('.')[-1]:8} {threads:>7} {vector * 1e3:9.2f} "
                      f"{alloc * 1e3:9.2f} {vector_rate:12.1f} {scalar_rate:11.1f} {vector_rate / scalar_rate:6.2f} "
                      f"{100 * check:8.1f}")


def print_baseline(args):
    print()
    print(f"Native ({VECTOR} and scalar rows) against plain PyTorch (M row-layers/s, the output allocation "
          "subtracted from all, as the entries allocate / as plain PyTorch allocates; ratios = native / plain)")
    print(f"{'model':38} {'dtype':8} {'threads':>7} {VECTOR:>8} {'scalar':>8} {'plain':>8} {'alloc ms':>11} "
          f"{VECTOR + '/plain':>12} {'scalar/plain':>13}")
    for name, dtype, native, plain, out_shape in baseline_cases(args.rows, args.layers):
        for threads in (1, 2):
            torch.set_num_threads(threads)
            native()
            plain()  # warm-up
            times = alternated([(native, VECTOR), (native, "scalar"), (plain, VECTOR)], args.repeats)
            # The output as the entries allocate it, and as plain PyTorch does.
            allocs = [allocation_cost(out_shape, dtype, max(args.repeats, 5), huge_pages=h) for h in (True, False)]
            # An allocation timed longer than half a call is noise: keep the calls whole (marked *).
            whole = max(allocs) > 0.5 * min(times)
            spent = [0.0] * 3 if whole else [allocs[0], allocs[0], allocs[1]]
            work = args.rows * args.layers / 1e6
            vector_rate, scalar_rate, plain_rate = (work / (t - a) for t, a in zip(times, spent))
            alloc = "/".join(f"{a * 1e3:.1f}" for a in allocs)
            print(f"{name:38} {str(dtype).split('.')[-1]:8} {threads:>7} {vector_rate:8.1f} {scalar_rate:8.1f} "
                  f"{plain_rate:8.2f} {alloc:>11}{'*' if whole else ' '} {vector_rate / plain_rate:12.1f} "
                  f"{scalar_rate / plain_rate:13.1f}")


def print_growth(args):
    print()
    print(f"Growth with rows and layers (1 thread): ns per row-layer, {VECTOR} and scalar rows, the output "
          "allocation subtracted")
    print(f"{'model':24} {'dtype':8} {'rows':>8} {'layers':>7} {VECTOR:>9} {'scalar':>9}")
    torch.set_num_threads(1)
    sizes = [(rows, args.layers) for rows in args.growth_rows] + [(args.rows, nlay) for nlay in args.growth_layers]
    for dtype in (torch.float64, torch.float32):
        for rows, nlay in sizes:
            for name, case_dtype, native, _, out_shape in baseline_cases(rows, nlay):
                if case_dtype != dtype:
                    continue
                native()
                vector, scalar = alternated([(native, VECTOR), (native, "scalar")], args.repeats)
                alloc = allocation_cost(out_shape, dtype, args.repeats)
                batch_rows = native.kwargs["tau"].shape[0]
                count = batch_rows * nlay
                print(f"{name.split(' ')[0]:24} {str(dtype).split('.')[-1]:8} {batch_rows:8} {nlay:7} "
                      f"{max(vector - alloc, 1e-9) / count * 1e9:9.2f} {max(scalar - alloc, 1e-9) / count * 1e9:9.2f}")


def print_gradients(args):
    """Forward and reverse pass of the entries with gradients, through their operators."""
    from tarnel import ops

    print()
    print("Gradients (through torch.ops.tarnel; backward = the reverse pass alone, every differentiable input "
          "requiring grad; alloc = allocating and first touching the results, a forward's output and a "
          "backward's gradients, measured apart; ratio = backward / forward, then the same without the allocations)")
    print(f"{'model':38} {'dtype':8} {'threads':>7} {'forward ms':>11} {'alloc':>7} {'backward ms':>12} "
          f"{'alloc':>7} {'ratio':>7} {'w/o alloc':>9}")
    for bench in MODELS:
        for name, dtype, call, _ in bench(args.rows, args.layers, args.repeats):
            if call.entry not in ops.DIFFERENTIABLE:
                continue
            entry = getattr(ops, call.entry)
            bound = inspect.signature(getattr(_morvane, call.entry)).bind(*call.args, **call.kwargs).arguments
            # The row inputs; the call-wide tables (quadrature, geometry) are not differentiable.
            leaves = {k: v.detach().requires_grad_() for k, v in bound.items()
                      if torch.is_tensor(v) and k in ops.ROW_ARGUMENTS}
            kwargs = dict(bound, **leaves)
            for threads in (1, 2):
                torch.set_num_threads(threads)
                with torch.no_grad():
                    forward, _ = best_of(lambda: entry(**bound), args.repeats)
                    shape = entry(**bound).shape
                forward_alloc = allocation_cost(shape, dtype, args.repeats)
                backward_alloc = sum(allocation_cost(v.shape, dtype, args.repeats) for v in leaves.values())
                backward = float("inf")
                for _ in range(args.repeats):
                    out = entry(**kwargs)
                    seed = torch.ones_like(out)
                    start = time.perf_counter()
                    torch.autograd.grad(out, list(leaves.values()), seed)
                    backward = min(backward, time.perf_counter() - start)
                computed = (backward - backward_alloc) / (forward - forward_alloc)
                print(f"{name:38} {str(dtype).split('.')[-1]:8} {threads:>7} {forward * 1e3:11.2f} "
                      f"{forward_alloc * 1e3:7.2f} {backward * 1e3:12.2f} {backward_alloc * 1e3:7.2f} "
                      f"{backward / forward:7.2f} {computed:9.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--rows", type=int, default=100_000)
    parser.add_argument("--layers", type=int, default=64)
    parser.add_argument("--repeats", type=int, default=7)
    parser.add_argument("--growth-rows", type=lambda v: [int(x) for x in v.split(",")],
                        default=[10_000, 30_000, 100_000], help="row counts of the growth table (comma-separated)")
    parser.add_argument("--growth-layers", type=lambda v: [int(x) for x in v.split(",")], default=[16, 64, 128],
                        help="layer counts of the growth table (comma-separated)")
    parser.add_argument("--tables", default="models,baseline,growth,gradients",
                        help="tables to print, comma-separated: models, baseline, growth, gradients")
    args = parser.parse_args()
    tables = args.tables.split(",")

    print(f"{args.rows} rows x {args.layers} layers, best of {args.repeats}; torch {torch.__version__}; {machine()}")
    if "models" in tables:
        print_models(args)
    if "baseline" in tables:
        print_baseline(args)
    if "growth" in tables:
        print_growth(args)
    if "gradients" in tables:
        print_gradients(args)


if __name__ == "__main__":
    main()
