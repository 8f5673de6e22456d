"""The vector CPU rows against the scalar rows: the same answer to rounding,
whatever the lane, the batch size or the thread count, at every capability
the machine has; and the choice of capability itself."""
import os
import subprocess
import sys

import pytest
import torch

from test_hardening import ENTRIES, ENTRY_ARGS, ROWS, call, rows_of

VECTOR_LEVELS = [c for c in __import__("tarnel")._morvane._cpu_capabilities() if c != "scalar"]
pytestmark = pytest.mark.skipif(not VECTOR_LEVELS, reason="no vector capability on this CPU")

# Of the row's largest output magnitude.
TOLERANCE = {torch.float64: 1e-12, torch.float32: 1e-5}
BATCH = 75  # several blocks of every lane width (up to 32 float rows) and a ragged tail


def at_level(native, level, entry, args):
    before = native._cpu_capability()
    native._set_cpu_capability(level)
    try:
        return call(native, entry, args)
    finally:
        native._set_cpu_capability(before)


def varied_batch(entry, dtype, rows=BATCH, seed=0):
    """The entry's fixture rows repeated, each with its optical thickness
    scaled by 1e-4 .. 30, so that the lanes of a block differ from thin to
    thick layers."""
    a = ENTRY_ARGS[entry](dtype)
    keys = rows_of(a)
    assert "tau" in keys
    index = torch.arange(rows) % ROWS
    a = {k: (v[index].clone() if k in keys else v) for k, v in a.items()}
    g = torch.Generator().manual_seed(seed)
    factor = torch.pow(10.0, torch.empty(rows, 1, dtype=torch.float64).uniform_(-4.0, 1.5, generator=g))
    a["tau"] = (a["tau"].double() * factor).to(dtype)
    return a, keys


def per_row(out):
    return out.reshape(out.shape[0], -1)


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_vector_rows_agree_with_the_scalar_rows(native, dtype, entry, level):
    a, _ = varied_batch(entry, dtype)
    scalar = per_row(at_level(native, "scalar", entry, a))
    vector = per_row(at_level(native, level, entry, a))
    assert torch.isfinite(scalar).all()
    scale = scalar.abs().amax(dim=1, keepdim=True).clamp_min(torch.finfo(dtype).tiny)
    assert ((vector - scalar).abs() <= TOLERANCE[dtype] * scale).all()


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_a_row_gives_the_same_bits_wherever_it_sits(native, dtype, entry, level, threads):
    a, keys = varied_batch(entry, dtype)
    torch.set_num_threads(1)
    whole = at_level(native, level, entry, a)
    for first, count in [(0, 1), (5, 3), (2, 7), (1, 9), (3, 17), (30, 35), (0, BATCH)]:
        part = {k: (v[first:first + count] if k in keys else v) for k, v in a.items()}
        assert torch.equal(at_level(native, level, entry, part), whole[first:first + count]), (first, count)
    torch.set_num_threads(2)
    assert torch.equal(at_level(native, level, entry, a), whole)


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("entry", ENTRIES)
def test_nan_in_a_row_stays_in_its_lane(native, dtype, entry, level):
    a, _ = varied_batch(entry, dtype, rows=9)
    before = at_level(native, level, entry, a)
    a["tau"][4, 1] = float("nan")
    after = at_level(native, level, entry, a)
    others = [i for i in range(9) if i != 4]
    assert torch.equal(after[others], before[others])
    assert torch.equal(torch.isnan(after[4]), torch.isnan(at_level(native, "scalar", entry, a)[4]))


# ---- the first-order rows: edge rows side by side in one block ----------------------------------

def thin(a, keys):
    a["tau"] *= 1e-7


def thick(a, keys):
    a["tau"] *= 400.0  # every path beyond the exp cut-off


def thin_over_thick(a, keys):
    a["tau"][:, 0] *= 1e-9
    a["tau"][:, -1] *= 400.0


def no_scattering(a, keys):
    a["omega"].zero_()


def conservative(a, keys):
    a["omega"].fill_(1.0)
    a["scaling"].fill_(1.0)  # no scaled depth, and no thermal source: 0/0 = 0


def empty_layer(a, keys):
    a["tau"][:, 2] = 0.0


def empty_column(a, keys):
    a["tau"].zero_()


def unchanged(a, keys):
    pass


EDGE_ROWS = [unchanged, thin, thick, thin_over_thick, no_scattering, conservative, empty_layer, empty_column]


def edge_batch(a, rows=2 * 32 + 5):
    """Rows of the fixture, row i altered by EDGE_ROWS[i % len]: every kind
    next to the others in the blocks of every lane width, and a ragged tail."""
    keys = rows_of(a)
    index = torch.arange(rows) % ROWS
    a = {k: (v[index].clone() if k in keys else v) for k, v in a.items()}
    for i in range(rows):
        row = {k: a[k][i:i + 1] for k in keys}
        EDGE_ROWS[i % len(EDGE_ROWS)](row, keys)
    return a, keys


def grazing_line_of_sight(a, view_zenith_deg=85.0):
    """The fixture's tables of a view just above the angle at which the line of
    sight grazes the surface (85.5 degrees): the flattest view these entries
    have (a horizontal one never reaches the surface, and the geometry refuses
    it)."""
    from test_first_order import line_of_sight
    nlay = a["tau"].shape[1]
    heights = torch.linspace(4.0 * nlay, 0.0, nlay + 1, dtype=torch.float64)
    rayconv, cota, cotfine, csqfine = line_of_sight(heights, a["xfine"].double(), view_zenith_deg)
    dtype = a["tau"].dtype
    return dict(a, rayconv=rayconv, cota=cota.to(dtype), cotfine=cotfine.to(dtype), csqfine=csqfine.to(dtype))


def gauss_nodes(n, dtype):
    import numpy as np
    x, w = np.polynomial.legendre.leggauss(n)
    return torch.tensor((x + 1) / 2, dtype=dtype), torch.tensor(w / 2, dtype=dtype)


FIRST_ORDER_CASES = {
    "solar_fo-slant": ("solar_fo", lambda a: a),
    "solar_fo-slant-top": ("solar_fo", lambda a: dict(a, return_profile=False, return_components=False)),
    "solar_fo-nadir": ("solar_fo", lambda a: dict(a, do_nadir=True)),
    "solar_fo-nadir-top": ("solar_fo", lambda a: dict(a, do_nadir=True, return_profile=False)),
    "solar_fo-grazing": ("solar_fo", grazing_line_of_sight),
    "thermal_fo-slant": ("thermal_fo", lambda a: a),
    "thermal_fo-nadir": ("thermal_fo", lambda a: dict(a, do_nadir=True)),
    "thermal_fo-nadir-source-scaling": ("thermal_fo", lambda a: dict(a, do_nadir=True, do_source_deltam_scaling=True,
                                                                     do_optical_deltam_scaling=False)),
    "thermal_fo-grazing": ("thermal_fo", lambda a: dict(grazing_line_of_sight(a), do_source_deltam_scaling=True)),
    "solar_correction": ("solar_fo_flux_correction", lambda a: a),
    "solar_correction-unscaled": ("solar_fo_flux_correction", lambda a: dict(a, do_optical_deltam_scaling=False)),
    "solar_correction-low-sun-low-stream": ("solar_fo_flux_correction",
                                            lambda a: dict(a, mu0=0.02, stream_value=0.02)),
    "thermal_correction": ("thermal_fo_flux_correction", lambda a: a),
    # The stream itself as the one node with all the weight: no correction.
    "thermal_correction-stream-node": ("thermal_fo_flux_correction",
                                       lambda a: dict(a, mu_nodes=torch.tensor([0.5], dtype=a["tau"].dtype),
                                                      mu_weights=torch.tensor([1.0], dtype=a["tau"].dtype))),
    "thermal_correction-gauss-8": ("thermal_fo_flux_correction",
                                   lambda a: dict(a, **dict(zip(("mu_nodes", "mu_weights"),
                                                                gauss_nodes(8, a["tau"].dtype))))),
    # Nodes at the ends of (0, 1]: a nearly horizontal one and the vertical.
    "thermal_correction-end-nodes": ("thermal_fo_flux_correction",
                                     lambda a: dict(a, mu_nodes=torch.tensor([1e-30, 1.0], dtype=a["tau"].dtype),
                                                    mu_weights=torch.tensor([0.5, 0.5], dtype=a["tau"].dtype),
                                                    do_optical_deltam_scaling=False)),
}


def first_order_case(case, dtype):
    entry, change = FIRST_ORDER_CASES[case]
    a, keys = edge_batch(ENTRY_ARGS[entry](dtype))
    return entry, change(a), keys


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("case", list(FIRST_ORDER_CASES))
def test_first_order_edge_rows_agree_with_the_scalar_rows(native, dtype, case, level):
    entry, a, _ = first_order_case(case, dtype)
    scalar = per_row(at_level(native, "scalar", entry, a))
    vector = per_row(at_level(native, level, entry, a))
    assert torch.isfinite(scalar).all()
    scale = scalar.abs().amax(dim=1, keepdim=True).clamp_min(torch.finfo(dtype).tiny)
    error = ((vector - scalar).abs() / scale).amax(dim=1)
    assert (error <= TOLERANCE[dtype]).all(), [(i, EDGE_ROWS[i % len(EDGE_ROWS)].__name__, e.item())
                                               for i, e in enumerate(error) if e > TOLERANCE[dtype]]


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("case", list(FIRST_ORDER_CASES))
def test_first_order_edge_row_alone_gives_its_bits_in_the_block(native, dtype, case, level):
    entry, a, keys = first_order_case(case, dtype)
    whole = at_level(native, level, entry, a)
    for i in range(len(EDGE_ROWS)):
        alone = at_level(native, level, entry, {k: (v[i:i + 1] if k in keys else v) for k, v in a.items()})
        assert torch.equal(alone, whole[i:i + 1]), EDGE_ROWS[i].__name__


@pytest.mark.parametrize("level", VECTOR_LEVELS)
def test_solar_correction_on_both_sides_of_the_series_and_the_cut_off(native, dtype, level):
    # Column depths in one block across E1's power series (x <= 1), its
    # continued fraction and the cut-off at 88, with rows that end the
    # iterations at different counts.
    depths = torch.tensor([0.0, 1e-6, 0.3, 1.0, 1.0001, 2.0, 10.0, 50.0, 87.9, 88.1, 200.0, 0.9, 3.0, 1e-3, 30.0,
                           5.0, 0.05])
    rows = depths.numel()
    tau = (depths[:, None] / 4).expand(rows, 4).to(dtype).contiguous()
    zero = torch.zeros_like(tau)
    one = torch.ones(rows, dtype=dtype)
    a = dict(tau=tau, omega=zero, scaling=zero, surface_reflectance=0.3 * one, flux_factor=one, stream_value=0.5,
             mu0=0.6)
    scalar = at_level(native, "scalar", "solar_fo_flux_correction", a)
    vector = at_level(native, level, "solar_fo_flux_correction", a)
    scale = per_row(scalar).abs().amax(dim=1).clamp_min(torch.finfo(dtype).tiny)
    assert ((vector - scalar).abs().reshape(rows, -1).amax(dim=1) <= TOLERANCE[dtype] * scale).all()
    for i in range(rows):
        alone = at_level(native, level, "solar_fo_flux_correction", {k: (v[i:i + 1] if torch.is_tensor(v) else v)
                                                                    for k, v in a.items()})
        assert torch.equal(alone, vector[i:i + 1]), depths[i].item()


# Layer counts on both sides of every tile width (4, 8 and 16 values), with
# rows of several blocks and a ragged tail: the whole tiles and the values
# past them go in and come out at their own places.
@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("nlay", [1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 33])
def test_blocks_of_any_layer_count_agree_with_the_scalar_rows(native, dtype, level, nlay):
    g = torch.Generator().manual_seed(nlay)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64).to(dtype)
    rows = 2 * 32 + 7
    a = dict(tau=torch.pow(10.0, 3 * rand(rows, nlay) - 2).to(dtype), omega=rand(rows, nlay),
             scaling=0.5 * rand(rows, nlay), surface_reflectance=rand(rows), flux_factor=1 + rand(rows),
             exact_scatter=rand(rows, nlay))
    for profile in (False, True):
        args = dict(a, mu0=0.6, user_stream=0.8, return_profile=profile)
        scalar = per_row(at_level(native, "scalar", "solar_fo_plane_parallel", args))
        vector = per_row(at_level(native, level, "solar_fo_plane_parallel", args))
        scale = scalar.abs().amax(dim=1, keepdim=True)
        assert ((vector - scalar).abs() <= TOLERANCE[dtype] * scale).all(), profile


def capability_in_a_fresh_process(value):
    env = dict(os.environ, TARNEL_CPU_CAPABILITY=value)
    return subprocess.run([sys.executable, "-c", "from tarnel import _morvane as m; print(m._cpu_capability())"],
                          env=env, capture_output=True, text=True)


def test_environment_variable_forces_a_level(native):
    for level in native._cpu_capabilities():
        assert capability_in_a_fresh_process(level).stdout.strip() == level
    # A level beyond the CPU's falls back to its best one, as ATen does.
    assert capability_in_a_fresh_process("avx512").stdout.strip() == native._cpu_capabilities()[-1]


def test_unknown_level_is_refused(native):
    found = capability_in_a_fresh_process("sse9")
    assert found.returncode != 0
    assert "TARNEL_CPU_CAPABILITY must be one of scalar, avx2, avx512, got 'sse9'" in found.stderr
    with pytest.raises(ValueError, match="one of scalar, avx2, avx512, got 'sse9'"):
        native._set_cpu_capability("sse9")


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("entry", ENTRIES)
@pytest.mark.parametrize("row", [0, 17, BATCH - 1])
def test_a_row_outside_the_domain_is_found_in_any_lane(native, dtype, entry, level, row):
    a, _ = varied_batch(entry, dtype)
    a["omega"][row, 2] = 1.5
    with pytest.raises(ValueError) as scalar:
        at_level(native, "scalar", entry, a)
    with pytest.raises(ValueError) as vector:
        at_level(native, level, entry, a)
    assert str(vector.value) == str(scalar.value) and f"row {row}," in str(vector.value)


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("profile", [False, True])
def test_vector_backward_rows_agree_with_the_scalar_rows(native, dtype, level, profile, threads):
    a, keys = varied_batch("solar_fo_plane_parallel", dtype)
    a["return_profile"] = profile
    rows = a["tau"].shape[0]
    g = torch.Generator().manual_seed(3)
    grad_out = torch.rand(rows, a["tau"].shape[1] + 1 if profile else 1, generator=g, dtype=torch.float64).to(dtype)
    if not profile:
        grad_out = grad_out[:, 0]

    def backward(level, index=slice(None)):
        before = native._cpu_capability()
        native._set_cpu_capability(level)
        try:
            part = {k: (v[index] if k in keys else v) for k, v in a.items()}
            return native._solar_fo_plane_parallel_backward(grad_out[index], **part)
        finally:
            native._set_cpu_capability(before)

    scalar = torch.cat([per_row(g) for g in backward("scalar")], dim=1)
    vector = torch.cat([per_row(g) for g in backward(level)], dim=1)
    scale = scalar.abs().amax(dim=1, keepdim=True).clamp_min(torch.finfo(dtype).tiny)
    assert ((vector - scalar).abs() <= TOLERANCE[dtype] * scale).all()
    torch.set_num_threads(1)
    alone = torch.cat([per_row(g) for g in backward(level, slice(5, 6))], dim=1)
    assert torch.equal(alone, vector[5:6])
