"""Reverse-mode gradients of the thermal two-stream entries: the adjoint of
the boundary-value solver against a dense solve, finite differences in double
on random and edge rows, the linearity of the fields in their sources, float
against double, and the host-run CUDA backward against the CPU one."""
import math
import re

import pytest
import torch

from tarnel import ops
from test_thermal_2s import ORDER, random_system, thermal_inputs

D = torch.float64
SCALARS = dict(stream_value=0.5, user_stream=0.7, thermal_tcutoff=1e-8)
RADIANCE_INPUTS = ORDER[:8]  # thermal_2s takes no BRDF terms
SOURCES = ["planck", "surfbb"]


@pytest.fixture
def unchecked(native):
    """Finite differences step just outside the domain at its edges (omega = 0, scaling = 1)."""
    before = native._set_row_checks(False)
    yield
    native._set_row_checks(before)


# ---- the solver's adjoint against a dense solve ------------------------------------------------

def dense_solution(albedo, source, factor, c, vd, vu, tr, pdt, put, pdb, pub):
    """x of the two-stream boundary-value problem by a dense solve (torch.linalg.solve's own gradient)."""
    n = len(vd)
    rows = [torch.zeros(2 * n, dtype=D) for _ in range(2 * n)]
    b = [None] * (2 * n)

    def put_row(k, first, values, rhs):
        rows[k] = torch.cat([torch.zeros(first, dtype=D), torch.stack(values),
                             torch.zeros(2 * n - first - len(values), dtype=D)])
        b[k] = rhs

    put_row(0, 0, [vd[0], vu[0] * tr[0]], -pdt[0])
    for i in range(1, n):
        put_row(2 * i - 1, 2 * i - 2, [vd[i - 1] * tr[i - 1], vu[i - 1], -vd[i], -vu[i] * tr[i]], pdt[i] - pdb[i - 1])
        put_row(2 * i, 2 * i - 2, [vu[i - 1] * tr[i - 1], vd[i - 1], -vu[i], -vd[i] * tr[i]], put[i] - pub[i - 1])
    r = factor * albedo * c
    put_row(2 * n - 1, 2 * n - 2, [tr[-1] * (vu[-1] - r * vd[-1]), vd[-1] - r * vu[-1]], r * pdb[-1] - pub[-1] + source)
    return torch.linalg.solve(torch.stack(rows), torch.stack(b))


@pytest.mark.parametrize("n,vec_up_scale", [(1, 1.0), (2, 1.0), (3, 1.0), (8, 1.0), (6, 0.0)])
def test_solver_adjoint_matches_the_dense_solve_gradient(helpers, n, vec_up_scale):
    # vec_up = 0 (non-scattering layers) makes the transposed system pivot too.
    for seed in range(3):
        system = random_system(n, seed, vec_up_scale)
        factor, c = system[2], system[3]
        albedo, source = (torch.tensor(v, dtype=D, requires_grad=True) for v in system[:2])
        arrays = [torch.tensor(a, dtype=D, requires_grad=True) for a in system[4:]]
        weights = torch.linspace(-1.0, 1.5, 2 * n, dtype=D)
        x = dense_solution(albedo, source, factor, c, *arrays)
        # One layer has no interface: part_up_top takes no part.
        expected = [torch.zeros_like(v) if g is None else g for v, g in zip(
            [*arrays, albedo, source], torch.autograd.grad((x * weights).sum(), [*arrays, albedo, source],
                                                           allow_unused=True))]
        found = helpers.solve_bvp_backward(system[0], system[1], factor, c, [a.detach() for a in arrays],
                                           weights[0::2].clone(), weights[1::2].clone())
        for k, (a, b) in enumerate(zip(found[:7], expected[:7])):
            torch.testing.assert_close(a, b, rtol=1e-10, atol=1e-12, msg=f"array {k}")
        assert found[7] == pytest.approx(expected[7].item(), rel=1e-10, abs=1e-12)
        assert found[8] == pytest.approx(expected[8].item(), rel=1e-10, abs=1e-12)


# ---- finite differences in double ---------------------------------------------------------------

def rows_of(rows=2, nlay=4, seed=0, **values):
    """thermal_inputs() with some inputs replaced, each by a value or a per-layer list."""
    t = thermal_inputs(rows, nlay, D, seed, omega_range=(0.05, 0.95))
    for key, value in values.items():
        t[key] = torch.tensor(value, dtype=D).expand_as(t[key]).clone()
    return t


ENTRIES = {
    "flux": ("thermal_2s_flux", ORDER, dict(do_dnwelling=True)),
    "flux brdf": ("thermal_2s_flux", ORDER, dict(do_dnwelling=True, use_brdf=True)),
    "radiance": ("thermal_2s", RADIANCE_INPUTS, dict()),
    "radiance profile": ("thermal_2s", RADIANCE_INPUTS, dict(return_profile=True)),
    "packed": ("thermal_2s_packed", ORDER, dict(return_profile=True, return_fluxes=True, do_dnwelling=True)),
    "packed brdf downward": ("thermal_2s_packed", ORDER, dict(return_fluxes=True, do_upwelling=False,
                                                             do_dnwelling=True, use_brdf=True)),
}

ALL = None
# (name, inputs, scalars, inputs to differentiate (None: all), gradcheck tolerances)
EDGE_ROWS = [
    ("random", rows_of(3, 4, seed=1), {}, ALL, {}),
    ("one layer", rows_of(2, 1, seed=2), {}, ALL, {}),
    # A step of 1e-7 keeps the layers well above the cut-off.
    ("thin layers", rows_of(2, 4, seed=3, tau=1e-5), {}, ALL, dict(eps=1e-7, atol=1e-7)),
    # exp(-k tau') underflows past the transmittance cut-off in the last two layers.
    ("thick layers", rows_of(2, 4, seed=4, tau=[0.5, 3.0, 50.0, 60.0]), {}, ALL, {}),
    ("mixed thin and thick", rows_of(2, 5, seed=5, tau=[1e-4, 0.1, 0.3, 2.0, 8.0]), {}, ALL, {}),
    # The clamp holds the scaled albedo at 1e-9: omega's own gradient is that of the clamp.
    ("omega = 0", rows_of(2, 4, seed=6, omega=0.0), {}, [k for k in ORDER if k != "omega"], {}),
    # Close to conservative the solve loses digits: the zero downward flux at the top
    # comes out at 1e-14, whose finite differences reach 1e-8.
    ("nearly conservative", rows_of(2, 4, seed=7, omega=0.9999, scaling=0.0), {}, ALL, dict(atol=1e-7)),
    # Only the surface emits: the branch has no gradient in the thicknesses.
    ("transparent column", rows_of(2, 3, seed=8, tau=0.0), {}, [k for k in ORDER if k != "tau"], {}),
    ("layer within the cut-off", rows_of(2, 4, seed=9, tau=[0.3, 5e-4, 1.0, 0.2]), dict(thermal_tcutoff=1e-3),
     ALL, {}),
    ("black surface", rows_of(2, 4, seed=10, emissivity=1.0, albedo=0.0, brdf_f=0.0, ubrdf_f=0.0), {}, ALL, {}),
    ("bright surface", rows_of(2, 4, seed=11, emissivity=0.0, albedo=1.0, brdf_f=1.0, ubrdf_f=1.0), {}, ALL, {}),
    ("slant streams", rows_of(2, 4, seed=12), dict(stream_value=0.2, user_stream=0.3), ALL, {}),
    # The user direction meets the mode's decay (1 / mu = k) in no layer exactly, but close.
    ("view near the eigenvalue", rows_of(2, 3, seed=13, omega=0.0, asymm=0.0, scaling=0.0),
     dict(stream_value=0.5, user_stream=0.5), [k for k in ORDER if k != "omega"], {}),
]

CASES = [(f"{entry} {row}", entry, inputs, scalars, wrt, tol)
         for entry in ENTRIES for row, inputs, scalars, wrt, tol in EDGE_ROWS]


def call(entry, inputs, **kwargs):
    name, keys, flags = ENTRIES[entry]
    return getattr(ops, name)(**{k: inputs[k] for k in keys}, **{**SCALARS, **flags, **kwargs})


@pytest.mark.parametrize("name,entry,inputs,scalars,wrt,tol", CASES, ids=[c[0] for c in CASES])
def test_gradcheck(unchecked, name, entry, inputs, scalars, wrt, tol):
    keys = ENTRIES[entry][1]
    wanted = [k for k in keys if wrt is None or k in wrt]

    def f(*tensors):
        return call(entry, {**inputs, **dict(zip(wanted, tensors))}, **scalars)

    tensors = tuple(inputs[k].clone().requires_grad_() for k in wanted)
    assert torch.autograd.gradcheck(f, tensors, **{**dict(eps=1e-6, atol=1e-8, rtol=1e-6), **tol})


# ---- identities --------------------------------------------------------------------------------

@pytest.mark.parametrize("entry", ENTRIES)
def test_fields_are_linear_in_the_sources(entry):
    # Every output is linear in (planck, surfbb) together, so Euler's relation
    # sum_k s_k dF/ds_k = F holds for any weighting of the outputs.
    t = rows_of(3, 5, seed=14)
    sources = [t[k].clone().requires_grad_() for k in SOURCES]
    out = call(entry, {**t, **dict(zip(SOURCES, sources))})
    weights = torch.linspace(-1.0, 2.0, out.numel(), dtype=D).reshape(out.shape)
    grads = torch.autograd.grad((out * weights).sum(), sources)
    euler = sum((s.detach() * g).reshape(3, -1).sum(1) for s, g in zip(sources, grads))
    torch.testing.assert_close(euler, (out.detach() * weights).reshape(3, -1).sum(1), rtol=1e-12, atol=1e-12)


def test_transparent_column_gradient_is_the_surface_emission():
    # F_up = 2 pi c eps B_s at every level: dF_up/dB_s = 2 pi c eps, dF_up/deps = 2 pi c B_s.
    t = rows_of(2, 3, seed=15, tau=0.0)
    surfbb, emissivity = t["surfbb"].clone().requires_grad_(), t["emissivity"].clone().requires_grad_()
    out = call("flux", {**t, "surfbb": surfbb, "emissivity": emissivity})
    g_b, g_e = torch.autograd.grad(out[:, :, 0].sum(), (surfbb, emissivity))
    scale = 2 * torch.pi * SCALARS["stream_value"] * 4
    torch.testing.assert_close(g_b, scale * t["emissivity"], rtol=1e-14, atol=0)
    torch.testing.assert_close(g_e, scale * t["surfbb"], rtol=1e-14, atol=0)


def test_fluxes_do_not_depend_on_the_user_brdf():
    t = rows_of(2, 4, seed=16)
    leaves = {k: t[k].clone().requires_grad_() for k in ("albedo", "brdf_f", "ubrdf_f")}
    for use_brdf, zero in ((False, ("brdf_f", "ubrdf_f")), (True, ("albedo", "ubrdf_f"))):
        out = call("flux", {**t, **leaves}, use_brdf=use_brdf)
        grads = dict(zip(leaves, torch.autograd.grad(out.sum(), list(leaves.values()))))
        assert all(not grads[k].any() for k in zero) and all(g.all() for k, g in grads.items() if k not in zero)


@pytest.mark.parametrize("entry,shape,message", [
    ("_thermal_2s_flux_backward", (3, 10), "(rows, nlay + 1, 2)"),
    ("_thermal_2s_backward", (3, 5), "(rows,)"),
    ("_thermal_2s_packed_backward", (3, 6), "(rows, width) of the forward result"),
])
def test_wrong_grad_out_shape_is_refused(native, entry, shape, message):
    t = rows_of(3, 4)
    keys = RADIANCE_INPUTS if entry == "_thermal_2s_backward" else ORDER
    with pytest.raises(RuntimeError, match=re.escape(f"grad_out must have shape {message}")):
        getattr(native, entry)(torch.ones(shape, dtype=D), *[t[k] for k in keys], 0.5, 0.7, 1e-8)


# ---- float against double ------------------------------------------------------------------------

@pytest.mark.parametrize("entry", ENTRIES)
def test_float_backward_agrees_with_double(entry):
    # The double gradient of the float inputs, so that only the arithmetic differs.
    t = {k: v.float().double() for k, v in thermal_inputs(64, 30, D, 17).items()}
    t["tau"][::4, 3] = 1e-4
    keys = ENTRIES[entry][1]
    results = []
    for dtype in (torch.float32, D):
        leaves = {k: t[k].to(dtype).requires_grad_() for k in keys}
        out = call(entry, leaves)
        weights = torch.linspace(-1.0, 2.0, out.numel(), dtype=D).reshape(out.shape).to(dtype)
        results.append(torch.autograd.grad((out * weights).sum(), list(leaves.values())))
    for k, single, double in zip(keys, *results):
        assert single.dtype == torch.float32
        torch.testing.assert_close(single.double(), double, rtol=2e-4, atol=2e-4 * double.abs().max().item(),
                                   msg=k)


# ---- the thin layers' shared series against the divided differences one by one ----------------

@pytest.mark.parametrize("dtype,rtol", [(D, 1e-12), (torch.float32, 1e-4)])
@pytest.mark.parametrize("entry", ENTRIES)
def test_thin_row_gradient_does_not_depend_on_the_rows_beside_it(entry, dtype, rtol):
    # A block of vector rows whose paths are all short takes the thin layers'
    # divided differences and their derivatives from one shared series; one
    # thicker row in the block sends it to the divided differences one by one
    # (each its own series, or the recursion where its points spread). The
    # thin row reaches (k + 1/mu) tau' ~ 0.4, where the shared series needs
    # its most terms. (At the scalar capability every row is on its own.)
    thin = rows_of(1, 4, seed=20, tau=[1e-6, 0.03, 0.08, 0.12])
    thick = rows_of(1, 4, seed=21, tau=[0.6, 0.8, 1.0, 0.6])
    keys = ENTRIES[entry][1]
    beside = torch.arange(32) % 4 == 0  # one row in every block of 8 to 32
    grads = []
    for neighbour in (thin, thick):
        t = {k: torch.where(beside.reshape(-1, *[1] * (v.dim() - 1)), neighbour[k], v).to(dtype)
             for k, v in thin.items() for v in [v.expand(32, *v.shape[1:])]}
        leaves = {k: t[k].clone().requires_grad_() for k in keys}
        out = call(entry, leaves)
        weights = torch.linspace(-1.0, 2.0, out[0].numel(), dtype=dtype).reshape(out[0].shape)
        grads.append(torch.autograd.grad((out * weights).sum(), list(leaves.values())))
    for k, alone, mixed in zip(keys, *grads):
        torch.testing.assert_close(mixed[~beside], alone[~beside], rtol=rtol,
                                   atol=rtol * alone.abs().max().item(), msg=k)


# ---- the host-run CUDA backward against the CPU one --------------------------------------------

HOST_CASES = [("packed", dict(return_profile=True, return_fluxes=True, do_dnwelling=True, use_brdf=True), False),
              ("radiance top", dict(return_profile=False, return_fluxes=False), False),
              ("flux", dict(do_dnwelling=True), True)]


@pytest.mark.parametrize("rows", [0, 1, 9, 130])
@pytest.mark.parametrize("case,flags,flux_row", HOST_CASES, ids=[c[0] for c in HOST_CASES])
def test_host_run_backward_equals_cpu_backward(native, helpers, scalar_rows, dtype, rows, case, flags, flux_row):
    nlay = 6
    t = thermal_inputs(rows, nlay, dtype, 18)
    t["tau"][:, 1] = 1e-6  # thin: divided differences
    t["tau"][1::2, 4] = 40.0  # thick
    t["tau"][2::3] = 0.0  # transparent columns
    t["omega"][::4, 3] = 1.0  # rows that float computes in double
    grad_shape = {"packed": (rows, 5 * (nlay + 1)), "radiance top": (rows,), "flux": (rows, nlay + 1, 2)}[case]
    grad_out = torch.randn(grad_shape, generator=torch.Generator().manual_seed(19)).to(dtype)
    full = dict(return_profile=False, return_fluxes=True, do_upwelling=True, do_dnwelling=False, use_brdf=False)
    full.update(flags)
    if flux_row:
        expected = native._thermal_2s_flux_backward(grad_out, *[t[k] for k in ORDER], *SCALARS.values(),
                                                    full["do_upwelling"], full["do_dnwelling"], full["use_brdf"])
    elif case == "radiance top":
        expected = native._thermal_2s_backward(grad_out, *[t[k] for k in RADIANCE_INPUTS], *SCALARS.values())
        expected = (*expected, torch.zeros_like(expected[-1]), torch.zeros_like(expected[-1]))
    else:
        expected = native._thermal_2s_packed_backward(grad_out, *[t[k] for k in ORDER], *SCALARS.values(),
                                                      *full.values())
    # thermal_2s reads no BRDF terms: they get 0.
    inputs = [t[k] for k in ORDER]
    out = torch.full((rows, 5 * nlay + 6), float("nan"), dtype=dtype)
    helpers.host_cuda.thermal_2s_backward(out, [*inputs, grad_out.reshape(rows, math.prod(grad_shape[1:]))], *SCALARS.values(),
                                          *full.values(), flux_row)
    assert torch.equal(out, torch.cat([g if g.dim() == 2 else g[:, None] for g in expected], 1))
