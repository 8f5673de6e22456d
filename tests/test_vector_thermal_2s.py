"""The vector thermal two-stream rows on the rows that take their own way
through the layers, side by side in one block: each lane must follow its own
row, agree with the scalar rows and not depend on its neighbours."""
import pytest
import torch

from test_thermal_2s import SCALARS, cube_of, thermal_inputs
from test_vector_rows import TOLERANCE, VECTOR_LEVELS, at_level

pytestmark = pytest.mark.skipif(not VECTOR_LEVELS, reason="no vector capability on this CPU")

NLAY = 6
CUTOFF = 1e-3


def edge_rows(dtype):
    """One row of each kind, then ordinary rows, so that every block of every
    lane width mixes them with rows that take the common way."""
    t = thermal_inputs(rows=24, nlay=NLAY, dtype=torch.float64, seed=3)
    t["omega"][0, 2], t["scaling"][0, 2] = 1.0, 1.0      # omega f = 1: an empty layer
    t["omega"][1], t["scaling"][1] = 1.0, 0.0            # conservative scattering throughout
    t["tau"][2] = 1e-7                                    # very thin: series everywhere
    t["tau"][3] = 1e3                                     # thick beyond the exponential cut-off
    t["tau"][4, ::2] = 0.5 * CUTOFF                       # layers too thin to emit, between others
    t["tau"][5] = 0.0                                     # a transparent column: only the surface shines
    t["omega"][6] = 0.0                                   # no scattering: k = 1 / c, met by the user direction
    t["tau"][7] = torch.tensor([1e-6, 30.0, 1e-3, 2.0, 1e2, 0.2], dtype=torch.float64)  # thin next to thick
    t["omega"][8, 1:3], t["asymm"][8, 1:3], t["scaling"][8, 1:3] = 1.0, 0.9, 0.0        # conservative layers
    return {k: v.to(dtype) for k, v in t.items()}


# The user direction of row 6 meets its eigenvalue: 1 / mu = 1 / c.
FLAGS = dict(SCALARS, user_stream=SCALARS["stream_value"], thermal_tcutoff=CUTOFF, do_upwelling=True,
             do_dnwelling=True, use_brdf=True)
ENTRIES = {
    "thermal_2s_packed": lambda native, t: native.thermal_2s_packed(**t, **FLAGS, return_profile=True,
                                                                    return_fluxes=True),
    "thermal_2s": lambda native, t: native.thermal_2s(
        **{k: v for k, v in t.items() if k not in ("brdf_f", "ubrdf_f")},
        **{k: v for k, v in FLAGS.items() if k in SCALARS or k == "thermal_tcutoff"}, return_profile=True),
    "thermal_2s_flux": lambda native, t: native.thermal_2s_flux(**t, **FLAGS),
}


def run_at(native, level, fn, *args):
    before = native._cpu_capability()
    native._set_cpu_capability(level)
    try:
        return fn(*args)
    finally:
        native._set_cpu_capability(before)


def assert_close(vector, scalar, dtype):
    vector, scalar = vector.reshape(vector.shape[0], -1), scalar.reshape(scalar.shape[0], -1)
    assert torch.isfinite(scalar).all()
    scale = scalar.abs().amax(dim=1, keepdim=True).clamp_min(torch.finfo(dtype).tiny)
    assert ((vector - scalar).abs() <= TOLERANCE[dtype] * scale).all()


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_edge_rows_agree_with_the_scalar_rows(native, dtype, entry, level):
    t = edge_rows(dtype)
    scalar = run_at(native, "scalar", ENTRIES[entry], native, t)
    vector = run_at(native, level, ENTRIES[entry], native, t)
    assert_close(vector, scalar, dtype)
    if entry == "thermal_2s_packed":
        # The transparent column: the surface's emission, up at every level, nothing down.
        flux_up = vector[5, NLAY + 1:2 * (NLAY + 1)]
        expected = SCALARS["stream_value"] * 2 * torch.pi * (t["surfbb"][5] * t["emissivity"][5])
        assert torch.allclose(flux_up, expected.expand_as(flux_up), rtol=TOLERANCE[dtype])
        assert (vector[5, 2 * (NLAY + 1):3 * (NLAY + 1)] == 0).all()


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("entry", list(ENTRIES))
def test_edge_rows_do_not_depend_on_their_neighbours(native, dtype, entry, level, threads):
    torch.set_num_threads(1)
    t = edge_rows(dtype)
    whole = run_at(native, level, ENTRIES[entry], native, t)
    for row in range(10):
        alone = {k: v[row:row + 1] for k, v in t.items()}
        assert torch.equal(run_at(native, level, ENTRIES[entry], native, alone), whole[row:row + 1]), row
    for first, count in [(1, 3), (2, 7), (3, 9), (0, 17)]:
        part = {k: v[first:first + count] for k, v in t.items()}
        assert torch.equal(run_at(native, level, ENTRIES[entry], native, part), whole[first:first + count])


@pytest.mark.parametrize("level", VECTOR_LEVELS)
@pytest.mark.parametrize("channels,reverse", [(4, False), (3, False), (6, False), (4, True)])
def test_property_cube_rows_agree_with_the_scalar_rows(native, helpers, dtype, level, channels, reverse, threads):
    torch.set_num_threads(1)
    t = edge_rows(dtype)
    cube = cube_of(t, 4, 6, extra=max(channels - 4, 0))[..., :channels]
    planck = t["planck"]
    if reverse:
        cube, planck = cube.flip(2), planck.flip(1)
    surface = [t[k] for k in ("surfbb", "emissivity", "albedo", "brdf_f", "ubrdf_f")]
    scalars = [FLAGS[k] for k in ("stream_value", "user_stream", "thermal_tcutoff", "do_upwelling", "do_dnwelling",
                                  "use_brdf")]
    call = lambda: helpers.entries.thermal_2s_prop_flux(cube, planck, *surface, *scalars, reverse)
    scalar = run_at(native, "scalar", call)
    vector = run_at(native, level, call)
    assert vector.shape == (4, 6, NLAY + 1, 2)
    assert_close(vector.reshape(24, -1), scalar.reshape(24, -1), dtype)
    # The cube rows are the matrix rows of the same layers, to the bit.
    flat = dict(t, scaling=t["scaling"] if channels >= 4 else torch.zeros_like(t["scaling"]))
    matrices = run_at(native, level, lambda: native.thermal_2s_flux(**flat, **FLAGS))
    assert torch.equal(vector.reshape(24, NLAY + 1, 2), matrices)
