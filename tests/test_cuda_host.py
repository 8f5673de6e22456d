"""The CUDA launcher and backends, run in the launcher's host execution mode
over CPU tensors: same chunks, offsets, workspace slices and row operations as
on a device, compared with the CPU backend."""
import pytest
import torch

from test_solar_fo_plane_parallel import column, run


@pytest.mark.parametrize("rows,chunks,workspace_rows", [
    (0, [], 0),
    (1, [(0, 1)], 1),
    (8, [(k, 1) for k in range(8)], 1),
    (9, [(0, 2)] + [(k, 1) for k in range(2, 9)], 2),
    (130, [(0, 17), (17, 17), (34, 16), (50, 16), (66, 16), (82, 16), (98, 16), (114, 16)], 17),
])
def test_chunk_plan(helpers, rows, chunks, workspace_rows):
    assert helpers.chunk_plan(rows) == chunks
    assert helpers.chunk_workspace_rows(rows) == workspace_rows


def operand_orders():
    """The input order each test module hands the host-run backends, by operand list."""
    import test_first_order as fo
    import test_gradients as tg
    import test_hardening as hard
    import test_solar_2s as s2
    import test_thermal_2s as t2

    return [("thermal_2s", t2.ORDER), ("thermal_2s", hard.THERMAL_ORDER),
            ("thermal_2s_prop", ["prop", "planck"] + t2.SURFACE + ["brdf_f", "ubrdf_f"]),
            ("solar_2s", s2.ROW_KEYS + s2.SURFACE_KEYS), ("solar_2s", hard.SOLAR_KEYS + hard.SOLAR_SURFACE),
            ("solar_2s_prop", ["prop"] + s2.ROW_KEYS[4:] + s2.SURFACE_KEYS),
            ("solar_2s_backward", s2.ROW_KEYS + s2.SURFACE_KEYS + ["grad_out"]),
            ("solar_fo", fo.SOLAR_ROW),
            ("solar_fo_plane_parallel", list(column(1, 1, torch.float64))),
            ("solar_fo_plane_parallel_backward", tg.INPUTS + ["grad_out"]),
            ("solar_fo_flux_correction", ["tau", "omega", "scaling", "surface_reflectance", "flux_factor"]),
            ("solar_fo_flux_correction_backward", tg.FLUX_INPUTS + ["grad_out"]),
            ("thermal_fo_flux_correction_backward", tg.THERMAL_INPUTS + ["grad_out"]),
            ("thermal_2s_backward", t2.ORDER + ["grad_out"]),
            ("thermal_fo_backward", tg.THERMAL_INPUTS + ["grad_out"]),
            ("solar_fo_backward", fo.SOLAR_ROW + ["grad_out"]),
            ("thermal_fo", ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"])]


def test_tests_hand_operands_in_the_native_order(helpers):
    # The native operand lists name every operand once; a test that hands the
    # host-run backends its inputs in another order would compare the wrong rows.
    for family, order in operand_orders():
        assert order == helpers.operand_names(family), family


def host_cuda_run(helpers, inputs, out, mu0=0.6, user_stream=0.8, return_profile=False):
    return helpers.host_cuda.solar_fo_plane_parallel(out, *inputs.values(), mu0, user_stream, return_profile)


@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("rows", [0, 1, 9, 130, 517])
@pytest.mark.parametrize("profile", [False, True])
def test_host_run_equals_cpu_backend(native, helpers, dtype, rows, profile):
    inputs = column(rows, 7, dtype)
    expected = run(native, inputs, return_profile=profile)
    out = torch.full((rows, 8 if profile else 1), float("nan"), dtype=dtype)
    result = host_cuda_run(helpers, inputs, out, return_profile=profile)
    assert torch.equal(result if profile else result[:, 0], expected)


@pytest.mark.usefixtures("scalar_rows")
def test_host_run_follows_strides_of_every_operand(native, helpers, dtype):
    rows, nlay = 70, 5
    inputs = column(rows, nlay, dtype)
    expected = run(native, inputs, return_profile=True)
    # Row kernels read a row's values as adjacent elements, but the rows of
    # every operand, the output included, may lie further apart than their length.
    padded = lambda t: torch.cat([t, torch.full_like(t, float("nan"))], 1)[:, :nlay]
    spaced = lambda v: torch.stack([v, torch.full_like(v, float("nan"))], 1)[:, 0]
    strided = {k: padded(v) if v.dim() == 2 else spaced(v) for k, v in inputs.items()}
    out = torch.full((rows, 2 * (nlay + 1)), float("nan"), dtype=dtype)[:, 1:nlay + 2]
    assert out.stride() == (2 * (nlay + 1), 1)
    host_cuda_run(helpers, strided, out, return_profile=True)
    assert torch.equal(out, expected)
