"""Sweeps on a Dask cluster of two worker processes give what one call gives."""
import re

import pytest
import torch
from distributed import Client, LocalCluster, get_task_stream

import tarnel
from tarnel import _morvane
from tarnel.distributed import ROW_ARGUMENTS, map_rows, split_arguments

NLAY = 4
HEIGHTS = [40.0, 20.0, 10.0, 3.0, 0.0]


@pytest.fixture(scope="module")
def client():
    # Worker processes start with this interpreter, so they import the same tarnel.
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        yield client


def _random(g, shape, low, high, dtype):
    return (low + (high - low) * torch.rand(shape, generator=g, dtype=torch.float64)).to(dtype)


def thermal_2s_flux_call(rows, dtype):
    g = torch.Generator().manual_seed(1)
    albedo = _random(g, rows, 0.0, 0.1, dtype)
    planck = _random(g, (rows, NLAY + 1), 2.0, 6.0, dtype)
    return dict(tau=_random(g, (rows, NLAY), 0.0, 2.0, dtype), omega=_random(g, (rows, NLAY), 0.0, 0.9, dtype),
                asymm=_random(g, (rows, NLAY), 0.0, 0.8, dtype), scaling=_random(g, (rows, NLAY), 0.0, 0.5, dtype),
                planck=planck, surfbb=planck[:, -1], emissivity=1 - albedo, albedo=albedo, brdf_f=albedo,
                ubrdf_f=albedo, stream_value=0.5, user_stream=0.8, thermal_tcutoff=1e-8, do_upwelling=True,
                do_dnwelling=True)


def solar_2s_call(rows, dtype):
    g = torch.Generator().manual_seed(2)
    x = 3 ** -0.5
    angles = tarnel.solar_2s_angles(x, 40.0, 20.0, 30.0, dtype=dtype)
    asymm = _random(g, (rows, NLAY), 0.0, 0.8, dtype)
    return dict(tau=_random(g, (rows, NLAY), 0.0, 1.0, dtype), omega=_random(g, (rows, NLAY), 0.5, 1.0, dtype),
                asymm=asymm, scaling=asymm ** 2, albedo=_random(g, rows, 0.0, 0.4, dtype),
                flux_factor=_random(g, rows, 0.5, 2.0, dtype),
                chapman=tarnel.geometry.chapman_factors(HEIGHTS, 40.0, dtype=dtype), pxsq=angles["pxsq"],
                px0x=angles["px0x"], stream_value=x,
                **{k: angles[k] for k in ("x0", "user_stream", "user_secant", "azmfac", "px11", "ulp")},
                return_profile=True)


def solar_fo_call(rows, dtype):
    g = torch.Generator().manual_seed(3)
    omega = _random(g, (rows, NLAY), 0.5, 1.0, dtype)
    return dict(tau=_random(g, (rows, NLAY), 0.0, 1.0, dtype), omega=omega, scaling=torch.zeros_like(omega),
                albedo=_random(g, rows, 0.0, 0.4, dtype), flux_factor=torch.ones(rows, dtype=dtype),
                exact_scatter=0.8 * omega,
                **tarnel.geometry.solar_fo_geometry(HEIGHTS, 50.0, 30.0, 60.0, nfine=3, dtype=dtype),
                return_components=True)


CALLS = {"thermal_2s_flux": thermal_2s_flux_call, "solar_2s": solar_2s_call, "solar_fo": solar_fo_call}


@pytest.mark.parametrize("entry,dtype,rows,rows_per_task", [
    ("thermal_2s_flux", torch.float64, 23, 5),     # a short last block
    ("thermal_2s_flux", torch.float32, 23, 100),   # one block
    ("thermal_2s_flux", torch.float64, 0, 5),      # an empty sweep
    ("solar_2s", torch.float32, 17, 4),
    ("solar_2s", torch.float64, 12, 1),
    ("solar_fo", torch.float64, 15, 6),
])
def test_sweep_equals_one_call(client, entry, dtype, rows, rows_per_task):
    arguments = CALLS[entry](rows, dtype)
    # The workers are fresh processes at their own CPU capability; the vector
    # and scalar rows agree to rounding, so the call runs the workers' rows.
    levels = set(client.run(_morvane._cpu_capability).values())
    assert len(levels) == 1
    before = _morvane._cpu_capability()
    _morvane._set_cpu_capability(levels.pop())
    try:
        expected = getattr(_morvane, entry)(**arguments)
    finally:
        _morvane._set_cpu_capability(before)
    got = map_rows(client, entry, *split_arguments(entry, arguments), rows_per_task=rows_per_task)
    assert got.dtype == dtype and got.shape == expected.shape
    assert torch.equal(got, expected)


def test_blocks_run_on_both_workers(client):
    arguments = thermal_2s_flux_call(40, torch.float64)
    with get_task_stream(client) as stream:
        map_rows(client, "thermal_2s_flux", *split_arguments("thermal_2s_flux", arguments), rows_per_task=5)
    ran = [t for t in stream.data if t["key"].startswith("_call_block")]
    assert len(ran) == 8
    assert len({t["worker"] for t in ran}) == 2


def test_worker_error_reaches_caller(client):
    arguments = thermal_2s_flux_call(23, torch.float64)
    arguments["tau"][17, 2] = -1.0
    with pytest.raises(ValueError, match=r"tau must not be negative; row 2, layer 2 .*sweep row 15\b"):
        map_rows(client, "thermal_2s_flux", *split_arguments("thermal_2s_flux", arguments), rows_per_task=5)
    # The cluster is still usable afterwards.
    arguments["tau"][17, 2] = 1.0
    got = map_rows(client, "thermal_2s_flux", *split_arguments("thermal_2s_flux", arguments), rows_per_task=5)
    assert torch.equal(got, _morvane.thermal_2s_flux(**arguments))


def test_call_wide_error_reaches_caller(client):
    arguments = thermal_2s_flux_call(6, torch.float64)
    arguments["stream_value"] = 1.5
    with pytest.raises(ValueError, match="stream_value"):
        map_rows(client, "thermal_2s_flux", *split_arguments("thermal_2s_flux", arguments), rows_per_task=4)


def _thermal(rows=6):
    return split_arguments("thermal_2s_flux", thermal_2s_flux_call(rows, torch.float64))


@pytest.mark.parametrize("change,message", [
    (lambda r, s: ("no_such_entry", r, s, 4), "not an entry"),
    (lambda r, s: ("_check_values", r, s, 4), "not an entry"),
    (lambda r, s: ("thermal_2s_flux", r, s, 0), "rows_per_task"),
    (lambda r, s: ("thermal_2s_flux", r, s, 2.0), "rows_per_task"),
    (lambda r, s: ("thermal_2s_flux", {}, {**r, **s}, 4), "at least one per-row"),
    (lambda r, s: ("thermal_2s_flux", {**r, "albedo": r["albedo"][:5]}, s, 4), "albedo has 5 rows"),
    (lambda r, s: ("thermal_2s_flux", {**r, "scale": 2.0}, s, 4), "scale must be a tensor"),
    (lambda r, s: ("thermal_2s_flux", r, {**s, "tau": r["tau"]}, 4), "tau given both"),
])
def test_caller_errors(client, change, message):
    entry, rows, shared, rows_per_task = change(*_thermal())
    with pytest.raises(ValueError, match=message):
        map_rows(client, entry, rows, shared, rows_per_task=rows_per_task)


def test_row_argument_lists_match_the_entries():
    entries = {n for n in dir(_morvane) if not n.startswith("_") and n != "backend_info"}
    assert set(ROW_ARGUMENTS) == entries
    for entry, names in ROW_ARGUMENTS.items():
        # The binding's signature line names the tensor parameters.
        parameters = re.findall(r"(\w+): torch\.Tensor", getattr(_morvane, entry).__doc__)
        assert set(names) <= set(parameters), entry


def test_split_arguments_refuses_unknown_entries():
    with pytest.raises(ValueError, match="no per-row argument list"):
        split_arguments("backend_info", {})
