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
BATCH = 37  # several blocks of every lane width and a ragged tail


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
    for first, count in [(0, 1), (5, 3), (2, 7), (1, 9), (3, 17), (0, BATCH)]:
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
