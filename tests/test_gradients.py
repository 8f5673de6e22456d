"""Reverse-mode gradients of the entries of ops.DIFFERENTIABLE: finite
differences in double, closed forms, the host-run CUDA backward against the
CPU one, float against double, and the function transforms against
.backward()."""
import math
import re

import pytest
import scipy.special
import torch
from torch.autograd import forward_ad

from tarnel import ops
from test_first_order import solar_fo_case, thermal_fo_case
from test_solar_2s import ROW_KEYS as SOLAR_ROW, SCALARS as SOLAR_SCALARS, SURFACE_KEYS, TABLE_KEYS, solar_inputs
from test_solar_fo_plane_parallel import column
from test_thermal_2s import ORDER as THERMAL_2S_INPUTS
from test_thermal_2s import thermal_inputs

D = torch.float64
INPUTS = ["tau", "omega", "scaling", "surface_reflectance", "flux_factor", "exact_scatter"]
FLUX_INPUTS = ["tau", "omega", "scaling", "surface_reflectance", "flux_factor"]
THERMAL_INPUTS = ["tau", "omega", "scaling", "planck", "surfbb", "emissivity"]


@pytest.fixture
def unchecked(native):
    """Finite differences step just outside the domain at its edges (omega = 0, scaling = 1)."""
    before = native._set_row_checks(False)
    yield
    native._set_row_checks(before)


def overridden(inputs, values):
    for key, value in values.items():
        inputs[key] = torch.tensor(value, dtype=inputs[key].dtype).expand_as(inputs[key]).clone()
    return inputs


def layered(rows, nlay, **values):
    """column() with some inputs replaced, each by a value or a per-layer list."""
    return overridden(column(rows, nlay), values)


def flux_column(rows=5, nlay=4, dtype=D, seed=0, **values):
    """Rows of the solar flux correction, some inputs replaced as in layered()."""
    inputs = {k: v for k, v in column(rows, nlay, dtype, seed).items() if k in FLUX_INPUTS}
    return overridden(inputs, values)


def thermal_flux_column(rows=5, nlay=4, dtype=D, seed=0, **values):
    """Rows of the thermal flux correction with a three-point quadrature, some inputs replaced as in layered()."""
    t, _ = thermal_fo_case(rows, nlay, dtype=dtype, seed=seed)
    inputs = {k: t[k] for k in THERMAL_INPUTS}
    inputs.update(mu_nodes=torch.tensor([0.2, 0.6, 0.9], dtype=dtype),
                  mu_weights=torch.tensor([0.3, 0.3, 0.4], dtype=dtype))
    return overridden(inputs, values)


SOLAR_FO_INPUTS = ["tau", "omega", "scaling", "albedo", "flux_factor", "exact_scatter"]


def thermal_los_column(rows=5, nlay=4, dtype=D, seed=0, view_zenith_deg=30.0, **values):
    """Rows of thermal_fo with their line-of-sight tables and rayconv, some inputs replaced as in layered()."""
    t, rayconv = thermal_fo_case(rows, nlay, dtype=dtype, seed=seed, view_zenith_deg=view_zenith_deg)
    return {**overridden(t, values), "rayconv": rayconv}


def solar_los_column(rows=5, nlay=4, dtype=D, seed=0, mu0=0.6, view_zenith_deg=30.0, **values):
    """Rows of solar_fo with their sphericity tables, mu0, rayconv and ntrav_nl, some inputs replaced as in
    layered()."""
    t, s = solar_fo_case(rows, nlay, mu0=mu0, view_zenith_deg=view_zenith_deg, dtype=dtype, seed=seed)
    return {**overridden(t, values), **s}


def cast(value, dtype):
    """A floating tensor in dtype; integer tables and Python scalars as they are."""
    return value.to(dtype) if isinstance(value, torch.Tensor) and value.is_floating_point() else value


# Per entry: its differentiable inputs in the order of its arguments, a batch
# maker (rows, nlay, dtype, seed) whose other tensors are the call's tables,
# and the call's other arguments.
SPECS = {
    "solar_fo_plane_parallel": (INPUTS, lambda r, n, d=D, s=0: column(r, n, d, s), dict(mu0=0.6, user_stream=0.8)),
    "solar_fo_flux_correction": (FLUX_INPUTS, flux_column, dict(stream_value=0.5, mu0=0.6)),
    "thermal_fo_flux_correction": (THERMAL_INPUTS, thermal_flux_column, dict(stream_value=0.5)),
    "thermal_2s": (THERMAL_2S_INPUTS[:8], lambda r, n, d=D, s=0: {k: thermal_inputs(r, n, d, s)[k]
                                                                   for k in THERMAL_2S_INPUTS[:8]},
                   dict(stream_value=0.5, user_stream=0.7, thermal_tcutoff=1e-8)),
    "thermal_2s_packed": (THERMAL_2S_INPUTS, thermal_inputs, dict(stream_value=0.5, user_stream=0.7,
                                                                   thermal_tcutoff=1e-8, return_fluxes=True,
                                                                   do_dnwelling=True)),
    "thermal_2s_flux": (THERMAL_2S_INPUTS, thermal_inputs, dict(stream_value=0.5, user_stream=0.7,
                                                               thermal_tcutoff=1e-8, do_dnwelling=True)),
    "thermal_fo": (THERMAL_INPUTS, thermal_los_column, dict(do_nadir=False)),
    "solar_fo": (SOLAR_FO_INPUTS, solar_los_column, dict(do_nadir=False)),
    "solar_2s": (SOLAR_ROW, lambda r, n, d=D, s=0: {k: v for k, v in solar_inputs(r, n, d, s).items()
                                                    if k in SOLAR_ROW + TABLE_KEYS}, SOLAR_SCALARS),
    "solar_2s_packed": (SOLAR_ROW + SURFACE_KEYS, solar_inputs,
                        dict(SOLAR_SCALARS, return_fluxes=True, do_dnwelling=True, use_brdf=True,
                             use_surface_leaving=True)),
    "solar_2s_flux": (SOLAR_ROW + SURFACE_KEYS, solar_inputs, dict(SOLAR_SCALARS, do_dnwelling=True)),
}
PROFILES = {"solar_fo_plane_parallel": dict(return_profile=True), "thermal_2s": dict(return_profile=True),
            "thermal_2s_packed": dict(return_profile=True),
            "thermal_fo": dict(return_profile=True, return_components=True),
            "solar_fo": dict(return_profile=True, return_components=True),
            "solar_2s": dict(return_profile=True), "solar_2s_packed": dict(return_profile=True)}


def function(entry, inputs, module=ops, **kwargs):
    """The entry as a function of its differentiable inputs, and those inputs."""
    grads = SPECS[entry][0]
    rest = {k: v for k, v in inputs.items() if k not in grads}
    op = getattr(module, entry)
    return (lambda *t: op(*t, **rest, **kwargs)), [inputs[k] for k in grads]


def pp_cases():
    cases = [
        ("random", column(3, 4, seed=1), 0.6, 0.8),
        ("one layer", column(2, 1, seed=2), 0.3, 0.9),
        ("thin layers", layered(2, 5, tau=1e-7), 0.6, 0.8),
        # Layers of 20 and 40 take the beam past the cut-off (depth / mu0 > 88).
        ("thick layers", layered(2, 5, tau=[0.2, 2.0, 10.0, 20.0, 40.0]), 0.5, 0.7),
        ("omega = 0", layered(2, 4, omega=0.0), 0.6, 0.8),
        ("conservative, full delta-M", layered(2, 4, omega=1.0, scaling=1.0), 0.6, 0.8),
        ("black surface", layered(2, 4, surface_reflectance=0.0), 0.6, 0.8),
        ("bright surface", layered(2, 4, surface_reflectance=1.0), 0.6, 0.8),
        ("horizontal view", column(3, 4, seed=3), 0.6, 0.0),
        ("view equals sun", column(2, 3, seed=4), 0.7, 0.7),
    ]
    return [(f"pp {name} {'profile' if profile else 'top'}", "solar_fo_plane_parallel", inputs,
             dict(mu0=mu0, user_stream=user_stream, return_profile=profile), {})
            for name, inputs, mu0, user_stream in cases for profile in (False, True)]


# The exact part's mean radiance grows like X log X from a level with nothing
# below it, so thin layers take a smaller step.
THIN = dict(eps=1e-8, atol=1e-6)
FLUX_CASES = [
    ("random", flux_column(3, 4, seed=1), {}, {}),
    ("raw exact depths", flux_column(3, 4, seed=2), dict(do_optical_deltam_scaling=False), {}),
    ("one layer", flux_column(2, 1, seed=3), dict(stream_value=0.3, mu0=0.9), {}),
    ("thin layers", flux_column(2, 4, tau=1e-5), {}, THIN),
    # The two-stream transmittance is cut off (depth / 0.1 > 88) above the last layer.
    ("thick layers", flux_column(2, 3, tau=[0.5, 1.0, 9.5], scaling=0.0), dict(stream_value=0.1, mu0=1.0), {}),
    ("omega = 0", flux_column(2, 4, omega=0.0), {}, {}),
    # Raw exact depths: with delta-M scaled ones every level would have nothing below it.
    ("conservative, full delta-M", flux_column(2, 4, omega=1.0, scaling=1.0),
     dict(do_optical_deltam_scaling=False), {}),
    ("black surface", flux_column(2, 4, surface_reflectance=0.0), {}, {}),
    ("bright surface", flux_column(2, 4, surface_reflectance=1.0), {}, {}),
]

SOURCE_SCALED = dict(do_source_deltam_scaling=True)
THERMAL_CASES = [
    ("random", thermal_flux_column(3, 4, seed=1), {}, {}),
    ("source delta-M", thermal_flux_column(3, 4, seed=2), SOURCE_SCALED, {}),
    ("raw depths", thermal_flux_column(3, 4, seed=3), dict(do_optical_deltam_scaling=False, **SOURCE_SCALED), {}),
    ("one layer", thermal_flux_column(2, 1, seed=4), dict(stream_value=0.3), {}),
    # Depths below 1e-4 of a direction take the series of 1 - exp(-e).
    ("thin layers", thermal_flux_column(2, 4, tau=1e-5), SOURCE_SCALED, dict(eps=1e-7, atol=1e-7)),
    # 60 / 0.2 is past the cut-off for the most slanted direction.
    ("thick layers", thermal_flux_column(2, 3, tau=[0.5, 5.0, 60.0], scaling=0.0), {}, {}),
    ("omega = 0", thermal_flux_column(2, 4, omega=0.0), SOURCE_SCALED, {}),
    # Raw depths and unscaled sources: either scaling would empty the layers.
    ("conservative, full delta-M", thermal_flux_column(2, 4, omega=1.0, scaling=1.0),
     dict(do_optical_deltam_scaling=False), {}),
    ("black surface", thermal_flux_column(2, 4, emissivity=1.0), {}, {}),
    ("reflecting surface", thermal_flux_column(2, 4, emissivity=0.0), {}, {}),
]


def entry_cases(prefix, entry, cases, tolerance=None):
    return [(f"{prefix} {name}", entry, inputs, {**SPECS[entry][2], **kwargs}, {**(tolerance or {}), **tol})
            for name, inputs, kwargs, tol in cases]


# Thermal fluxes run to tens, whose finite differences are good to about 2e-9.
CASES = pp_cases() + entry_cases("flux", "solar_fo_flux_correction", FLUX_CASES) + \
    entry_cases("thermal flux", "thermal_fo_flux_correction", THERMAL_CASES, dict(atol=1e-8))


@pytest.mark.parametrize("name,entry,inputs,kwargs,tol", CASES, ids=[c[0] for c in CASES])
def test_gradcheck(unchecked, name, entry, inputs, kwargs, tol):
    f, tensors = function(entry, inputs, **kwargs)
    tensors = tuple(t.clone().requires_grad_() for t in tensors)
    assert torch.autograd.gradcheck(f, tensors, **{**dict(eps=1e-6, atol=1e-9, rtol=1e-6), **tol})


def test_thick_column_gradients_stop_at_the_cut_off():
    # gradcheck passes trivially where gradients vanish; here they vanish only
    # where the beam is cut off: it reaches the last layer's top (depth 64 / mu0)
    # but not the surface (144 / mu0), so that layer's source no longer depends
    # on its own thickness and the surface is out of sight.
    inputs = layered(1, 5, tau=[0.2, 2.0, 10.0, 20.0, 40.0])
    tensors = [inputs[k].clone().requires_grad_() for k in INPUTS]
    ops.solar_fo_plane_parallel(*tensors, mu0=0.5, user_stream=0.7).sum().backward()
    grads = dict(zip(INPUTS, (t.grad for t in tensors)))
    for key in ("tau", "omega", "scaling"):
        assert (grads[key][0, :4] != 0).all() and grads[key][0, 4] == 0, key
    assert (grads["exact_scatter"] != 0).all()
    assert grads["surface_reflectance"][0] == 0


def test_no_layers_gives_the_reflected_beam_gradient(native):
    # out = F / (4 pi) * 4 mu0 rho: d/drho = F mu0 / pi, d/dF = rho mu0 / pi.
    rho, flux = torch.tensor([0.3, 0.9], dtype=D), torch.tensor([1.5, 2.0], dtype=D)
    empty = torch.empty(2, 0, dtype=D)
    grad = torch.tensor([1.0, -2.0], dtype=D)
    g = native._solar_fo_plane_parallel_backward(grad, empty, empty, empty, rho, flux, empty, 0.4, 0.8)
    assert [t.shape for t in g] == [(2, 0)] * 3 + [(2,)] * 2 + [(2, 0)]
    torch.testing.assert_close(g[3], grad * flux * 0.4 / math.pi, rtol=1e-15, atol=0)
    torch.testing.assert_close(g[4], grad * rho * 0.4 / math.pi, rtol=1e-15, atol=0)


@pytest.mark.parametrize("scaled", [True, False])
def test_flux_correction_gradient_of_one_absorbing_layer(scaled):
    # omega = 0: up_0 = N e^(-t/mu0) (2 E3(t) - 2 c e^(-t/c)), mean_0 = N e^(-t/mu0) (E2(t) - e^(-t/c)) / (2 pi),
    # N = F mu0 rho; dE3/dt = -E2, dE2/dt = -E1.
    t, c, mu0, rho, flux = 0.7, 0.4, 0.8, 0.35, 1.3
    tau = torch.tensor([[t]], dtype=D, requires_grad=True)
    out = ops.solar_fo_flux_correction(tau, torch.zeros(1, 1, dtype=D), torch.full((1, 1), 0.2, dtype=D),
                                       torch.tensor([rho], dtype=D), torch.tensor([flux], dtype=D),
                                       stream_value=c, mu0=mu0, do_optical_deltam_scaling=scaled)
    up_grad, mean_grad = torch.autograd.grad(out[0, 0, 0], tau, retain_graph=True)[0], \
        torch.autograd.grad(out[0, 3, 0], tau)[0]
    n, beam, stream = flux * mu0 * rho, math.exp(-t / mu0), math.exp(-t / c)
    e1, e2, e3 = (scipy.special.expn(k, t) for k in (1, 2, 3))
    up = n * beam * (-(2 * e3 - 2 * c * stream) / mu0 - 2 * e2 + 2 * stream)
    mean = n * beam * (-(e2 - stream) / mu0 - e1 + stream / c) / (2 * math.pi)
    assert up_grad.item() == pytest.approx(up, rel=1e-12)
    assert mean_grad.item() == pytest.approx(mean, rel=1e-12)


@pytest.mark.parametrize("profile,shape", [(False, (5, 1)), (True, (5,)), (True, (5, 4))])
def test_wrong_grad_out_shape_is_refused(native, profile, shape):
    inputs = column(5, 4)
    message = "grad_out must have shape (rows, nlay + 1)" if profile else "grad_out must have shape (rows,)"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        native._solar_fo_plane_parallel_backward(torch.ones(shape, dtype=D), *inputs.values(), 0.6, 0.8, profile)


@pytest.mark.parametrize("shape", [(5, 20), (5, 4, 4), (4, 4, 5)])
def test_wrong_flux_correction_grad_out_shape_is_refused(native, shape):
    inputs = flux_column(5, 4)
    with pytest.raises(RuntimeError, match=re.escape("grad_out must have shape (rows, 4, nlay + 1)")):
        native._solar_fo_flux_correction_backward(torch.ones(shape, dtype=D), *inputs.values(), 0.5, 0.6)


# ---- the host-run CUDA backward against the CPU one ---------------------------------------------

@pytest.mark.parametrize("rows", [0, 1, 9, 130])
@pytest.mark.parametrize("user_stream", [0.8, 0.0], ids=["slant", "horizontal"])
@pytest.mark.parametrize("profile", [False, True], ids=["top", "profile"])
def test_host_run_backward_equals_cpu_backward(native, helpers, scalar_rows, dtype, rows, user_stream, profile):
    nlay = 7
    inputs = column(rows, nlay, dtype)
    inputs["tau"][:, -1] = 60.0  # past the beam cut-off
    grad_out = torch.randn(rows, nlay + 1 if profile else 1, generator=torch.Generator().manual_seed(5)).to(dtype)
    expected = native._solar_fo_plane_parallel_backward(grad_out if profile else grad_out[:, 0], *inputs.values(),
                                                        0.6, user_stream, profile)
    packed = torch.full((rows, 4 * nlay + 2), float("nan"), dtype=dtype)
    helpers.host_cuda.solar_fo_plane_parallel_backward(packed, [*inputs.values(), grad_out], 0.6, user_stream,
                                                       profile)
    tau, omega, scaling, reflectance, flux, exact = expected
    assert torch.equal(packed, torch.cat([tau, omega, scaling, exact, reflectance[:, None], flux[:, None]], 1))


def packed_grads(grads):
    """The cotangents side by side, as the backward rows pack them."""
    return torch.cat([g if g.dim() == 2 else g[:, None] for g in grads], 1)


@pytest.mark.parametrize("rows", [0, 1, 9, 130])
@pytest.mark.parametrize("scaled", [True, False])
def test_host_run_flux_correction_backward_equals_cpu_backward(native, helpers, scalar_rows, dtype, rows, scaled):
    nlay = 6
    inputs = flux_column(rows, nlay, dtype)
    inputs["tau"][:, 3] = 0.0  # a level with nothing below it ...
    inputs["tau"][:, 4:] = 0.0
    inputs["tau"][1::2, 0] = 40.0  # ... and a two-stream transmittance cut off
    grad_out = torch.randn(rows, 4, nlay + 1, generator=torch.Generator().manual_seed(6)).to(dtype)
    expected = native._solar_fo_flux_correction_backward(grad_out, *inputs.values(), 0.4, 0.7, scaled)
    packed = torch.full((rows, 3 * nlay + 2), float("nan"), dtype=dtype)
    helpers.host_cuda.solar_fo_flux_correction_backward(packed, [*inputs.values(), grad_out.flatten(1)],
                                                        0.4, 0.7, scaled)
    assert torch.equal(packed, packed_grads(expected))


@pytest.mark.parametrize("rows", [0, 1, 9, 130])
@pytest.mark.parametrize("flags", [(True, False), (False, True), (True, True)], ids=["optical", "source", "both"])
def test_host_run_thermal_flux_correction_backward_equals_cpu_backward(native, helpers, scalar_rows, dtype, rows,
                                                                       flags):
    nlay = 6
    inputs = thermal_flux_column(rows, nlay, dtype)
    inputs["tau"][:, 2] = 0.0  # an empty layer
    inputs["tau"][:, 3] = 1e-6  # thin enough for the series
    inputs["tau"][1::2, 5] = 50.0  # past the cut-off for the slanted directions
    nodes, weights = inputs.pop("mu_nodes"), inputs.pop("mu_weights")
    grad_out = torch.randn(rows, 4, nlay + 1, generator=torch.Generator().manual_seed(7)).to(dtype)
    expected = native._thermal_fo_flux_correction_backward(grad_out, *inputs.values(), nodes, weights, 0.5, *flags)
    packed = torch.full((rows, 4 * nlay + 3), float("nan"), dtype=dtype)
    helpers.host_cuda.thermal_fo_flux_correction_backward(packed, [*inputs.values(), grad_out.flatten(1)],
                                                          nodes, weights, 0.5, *flags)
    assert torch.equal(packed, packed_grads(expected))


def test_thermal_correction_of_the_stream_itself_has_no_gradient():
    # One direction, the stream, with unit weight: the correction is 0 for any
    # inputs, so its gradient is too (each direction's share cancels the stream's).
    inputs = thermal_flux_column(3, 5, seed=11)
    inputs.update(mu_nodes=torch.tensor([0.5], dtype=D), mu_weights=torch.tensor([1.0], dtype=D))
    f, tensors = function("thermal_fo_flux_correction", inputs, stream_value=0.5, do_source_deltam_scaling=True)
    tensors = [t.clone().requires_grad_() for t in tensors]
    out = f(*tensors)
    weights = torch.linspace(-1.0, 2.0, out.numel(), dtype=D).reshape(out.shape)
    for g in torch.autograd.grad((out * weights).sum(), tensors):
        assert g.abs().max() < 1e-13


def test_thermal_planck_beyond_the_last_level_gets_zero_gradient():
    inputs = thermal_flux_column(2, 3, seed=12)
    inputs["planck"] = torch.cat([inputs["planck"], torch.full((2, 2), 99.0, dtype=D)], 1).requires_grad_()
    f, tensors = function("thermal_fo_flux_correction", inputs, stream_value=0.5)
    (g,) = torch.autograd.grad(f(*tensors).sum(), inputs["planck"])
    assert g.shape == (2, 6) and not g[:, 4:].any() and g[:, :4].all()


TABLES = [("thermal_fo_flux_correction", "mu_nodes"), ("thermal_fo_flux_correction", "mu_weights"),
          ("solar_2s", "chapman"), ("solar_2s", "pxsq"), ("solar_2s_flux", "px0x")]


@pytest.mark.parametrize("entry,table", TABLES, ids=[f"{e} {t}" for e, t in TABLES])
def test_gradient_of_a_table_is_refused_by_name(entry, table):
    grads, make, kwargs = SPECS[entry]
    inputs = make(2, 3)
    inputs[table] = inputs[table].clone().requires_grad_()
    message = (f"tarnel.{entry}: input '{table}' is not differentiable (gradients are with respect to "
               f"{', '.join(grads)}); detach it")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(ops, entry)(**inputs, **kwargs)
    with torch.no_grad():
        getattr(ops, entry)(**inputs, **kwargs)


# ---- float against double -----------------------------------------------------------------------

def gradients(entry, inputs, dtype, **kwargs):
    f, tensors = function(entry, {k: cast(v, dtype) for k, v in inputs.items()}, **kwargs)
    tensors = [t.requires_grad_() for t in tensors]
    out = f(*tensors)
    weights = torch.linspace(-1.0, 2.0, out.numel(), dtype=D).reshape(out.shape).to(dtype)
    return torch.autograd.grad((out * weights).sum(), tensors)


FLOAT_CASES = [("solar_fo_plane_parallel", dict(mu0=0.6, user_stream=u, return_profile=p))
               for u in (0.8, 0.0) for p in (False, True)] + \
              [("solar_fo_flux_correction", dict(stream_value=0.5, mu0=0.6, do_optical_deltam_scaling=s))
               for s in (True, False)] + \
              [("thermal_fo_flux_correction", dict(stream_value=0.5, do_optical_deltam_scaling=o,
                                                   do_source_deltam_scaling=True)) for o in (True, False)] + \
              [("thermal_fo", dict(do_nadir=n, return_profile=p, return_components=p))
               for n in (True, False) for p in (False, True)] + \
              [("solar_fo", dict(do_nadir=n, return_profile=p, return_components=p))
               for n in (True, False) for p in (False, True)]


@pytest.mark.parametrize("entry,kwargs", FLOAT_CASES, ids=[f"{e} {k}" for e, k in FLOAT_CASES])
def test_float_backward_agrees_with_double(entry, kwargs):
    # The double gradient of the float inputs, so that only the arithmetic differs.
    inputs = {k: cast(cast(v, torch.float32), D) for k, v in SPECS[entry][1](64, 30, D, 7).items()}
    for single, double in zip(gradients(entry, inputs, torch.float32, **kwargs),
                              gradients(entry, inputs, D, **kwargs)):
        assert single.dtype == torch.float32
        torch.testing.assert_close(single.double(), double, rtol=2e-5, atol=2e-5 * double.abs().max().item())


# ---- function transforms against .backward() ---------------------------------------------------

TRANSFORM_CASES = [(e, {**SPECS[e][2], **extra}) for e in SPECS for extra in ({}, *([PROFILES[e]] if e in PROFILES
                                                                                  else []))]


@pytest.mark.parametrize("entry,kwargs", TRANSFORM_CASES, ids=[f"{e} {k}" for e, k in TRANSFORM_CASES])
def test_function_transforms_agree_with_backward(entry, kwargs):
    f, tensors = function(entry, SPECS[entry][1](4, 5, D, 8), **kwargs)
    shape = f(*tensors).shape
    weights = torch.linspace(0.5, 1.5, math.prod(shape), dtype=D).reshape(shape)

    leaves = [t.clone().requires_grad_() for t in tensors]
    (f(*leaves) * weights).sum().backward()
    expected = [t.grad for t in leaves]

    argnums = tuple(range(len(tensors)))
    grads = torch.func.grad(lambda *t: (f(*t) * weights).sum(), argnums=argnums)(*tensors)
    out, vjp = torch.func.vjp(f, *tensors)
    assert torch.equal(out, f(*tensors))
    jacobians = torch.func.jacrev(f, argnums=argnums)(*tensors)
    for k, name in enumerate(SPECS[entry][0]):
        torch.testing.assert_close(grads[k], expected[k], rtol=1e-14, atol=0, msg=name)
        torch.testing.assert_close(vjp(weights)[k], expected[k], rtol=1e-14, atol=0, msg=name)
        # The Jacobian contracted with the weights is the same vector-Jacobian product.
        contracted = torch.tensordot(weights, jacobians[k], dims=weights.dim())
        torch.testing.assert_close(contracted, expected[k], rtol=1e-12, atol=1e-15, msg=name)


@pytest.mark.parametrize("entry", SPECS)
def test_vmap_of_a_differentiated_call_gives_each_entry_its_gradient(entry):
    f, tensors = function(entry, SPECS[entry][1](3, 4, D, 9), **SPECS[entry][2])
    tau, rest = tensors[0], tensors[1:]
    taus = torch.stack([tau * s for s in (0.5, 1.0, 2.0)])
    grad = torch.func.grad(lambda t: f(t, *rest).sum())
    expected = torch.stack([grad(t) for t in taus])
    torch.testing.assert_close(torch.vmap(grad)(taus), expected, rtol=1e-14, atol=0)


@pytest.mark.parametrize("entry", SPECS)
def test_module_entries_are_the_operators(native, entry):
    """_morvane.<entry> goes through its operator: it records the same gradient, refuses forward mode, batches
    under vmap as a loop does (a plain binding would crash on functorch's tensors) and refuses a table requiring
    grad by name."""
    inputs = SPECS[entry][1](3, 4, D, 10)
    via_module, tensors = function(entry, inputs, module=native, **SPECS[entry][2])
    via_operator, _ = function(entry, inputs, **SPECS[entry][2])
    leaves = [t.clone().requires_grad_() for t in tensors]
    out = via_module(*leaves)
    assert out.grad_fn is not None
    expected = torch.autograd.grad(via_operator(*leaves).sum(), leaves)
    for name, got, want in zip(SPECS[entry][0], torch.autograd.grad(out.sum(), leaves), expected):
        assert torch.equal(got, want), name

    with forward_ad.dual_level():
        dual = forward_ad.make_dual(tensors[0], torch.ones_like(tensors[0]))
        with pytest.raises(RuntimeError, match="forward-mode gradients are not implemented"):
            via_module(dual, *tensors[1:])

    taus = torch.stack([tensors[0] * s for s in (0.5, 2.0)])
    looped = torch.stack([via_module(t, *tensors[1:]) for t in taus])
    assert torch.equal(torch.vmap(lambda t: via_module(t, *tensors[1:]))(taus), looped)

    tables = [k for k, v in inputs.items() if torch.is_tensor(v) and v.is_floating_point() and
              k not in SPECS[entry][0] and k not in ops.ROW_ARGUMENTS]
    if tables:
        inputs[tables[0]].requires_grad_()
        with pytest.raises(RuntimeError, match=f"'{tables[0]}' is not differentiable"):
            function(entry, inputs, module=native, **SPECS[entry][2])[0](*tensors)


# ---- what is not differentiated ------------------------------------------------------------------

def create_graph_twice(f, tau):
    tau = tau.clone().requires_grad_()
    (g,) = torch.autograd.grad(f(tau), tau, create_graph=True)
    # Another differentiable term, so that only the missing second derivative is asked for.
    return torch.autograd.grad(g.sum() + (tau ** 2).sum(), tau)


SECOND = {
    "create_graph": create_graph_twice,
    "grad of grad": lambda f, tau: torch.func.grad(lambda t: torch.func.grad(f)(t).sum() + (t ** 2).sum())(tau),
    "hessian": lambda f, tau: torch.func.hessian(f)(tau),
}


@pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated")  # torch.func's forward mode
@pytest.mark.parametrize("entry", SPECS)
@pytest.mark.parametrize("second", SECOND.values(), ids=SECOND.keys())
def test_second_derivatives_raise_rather_than_vanish(entry, second):
    f, tensors = function(entry, SPECS[entry][1](2, 3), **SPECS[entry][2])
    with pytest.raises(RuntimeError, match=f"tarnel.{entry}: second derivatives are not implemented"):
        second(lambda t: f(t, *tensors[1:]).sum(), tensors[0])


def test_inputs_not_requiring_grad_get_none_and_no_grad_fn_without_any():
    inputs = column(2, 3)
    omega = inputs.pop("omega").requires_grad_()
    out = ops.solar_fo_plane_parallel(omega=omega, **inputs, mu0=0.6, user_stream=0.8)
    out.sum().backward()
    assert omega.grad is not None and all(v.grad is None for v in inputs.values())
    with torch.no_grad():
        assert ops.solar_fo_plane_parallel(omega=omega, **inputs, mu0=0.6, user_stream=0.8).grad_fn is None


# ---- the operators under torch's own checks and torch.compile -----------------------------------

@pytest.mark.parametrize("entry,kwargs", TRANSFORM_CASES, ids=[f"{e} {k}" for e, k in TRANSFORM_CASES])
def test_opcheck_of_the_gradient_and_its_operator(entry, kwargs):
    inputs = SPECS[entry][1](3, 4)
    f, tensors = function(entry, inputs, **kwargs)
    schema = getattr(torch.ops.tarnel, entry).default._schema
    named = {**inputs, **kwargs}
    args = [named[a.name] if a.name in named else a.default_value for a in schema.arguments]
    wanting = [a.clone().requires_grad_() if isinstance(a, torch.Tensor) and n in SPECS[entry][0] else a
               for a, n in zip(args, (a.name for a in schema.arguments))]
    torch.library.opcheck(getattr(torch.ops.tarnel, entry).default, wanting)
    grad_out = torch.rand(f(*tensors).shape, dtype=D)
    torch.library.opcheck(getattr(torch.ops.tarnel, "_" + entry + "_backward").default, [grad_out, *args])


WIDE = {"thermal_fo_flux_correction": {"planck": 6},
        "solar_2s_packed": {"brdf_f0": 3, "slterm_f0": 4}}


@pytest.mark.parametrize("entry,kwargs", TRANSFORM_CASES, ids=[f"{e} {k}" for e, k in TRANSFORM_CASES])
def test_cotangents_are_fresh_contiguous_tensors_shaped_as_their_arguments(entry, kwargs):
    # Each cotangent owns its memory alone: a view into a shared buffer, or two
    # results on one storage, would alias, which torch.compile's functional
    # graphs do not allow. Arguments wider than the rows read keep their width.
    nlay = 4
    inputs = SPECS[entry][1](3, nlay)
    for name, width in WIDE.get(entry, {}).items():
        inputs[name] = torch.cat([inputs[name], torch.ones(3, width - inputs[name].shape[1], dtype=D)], 1)
    f, tensors = function(entry, inputs, **kwargs)
    schema = getattr(torch.ops.tarnel, entry).default._schema
    named = {**inputs, **kwargs}
    args = [named[a.name] if a.name in named else a.default_value for a in schema.arguments]
    grad_out = torch.rand(f(*tensors).shape, dtype=D)
    results = getattr(torch.ops.tarnel, "_" + entry + "_backward")(grad_out, *args)
    assert [r.shape for r in results] == [t.shape for t in tensors]
    for r in results:
        assert r.is_contiguous() and r.storage_offset() == 0
        assert r.untyped_storage().nbytes() == r.numel() * r.element_size()
    storages = [r.untyped_storage().data_ptr() for r in results]
    assert len(set(storages)) == len(results)
    assert not set(storages) & {a.untyped_storage().data_ptr() for a in [grad_out, *tensors]}


def test_compiled_backward_equals_eager():
    torch._dynamo.reset()
    inputs = column(4, 5, seed=10)

    def loss(tau, omega):
        rest = {k: v for k, v in inputs.items() if k not in ("tau", "omega")}
        return (ops.solar_fo_plane_parallel(tau * 2.0, omega, **rest, mu0=0.6, user_stream=0.8,
                                            return_profile=True) ** 2).sum()

    compiled = torch.compile(loss, fullgraph=True, backend="aot_eager")
    found, expected = [], []
    for f, into in ((compiled, found), (loss, expected)):
        tau, omega = inputs["tau"].clone().requires_grad_(), inputs["omega"].clone().requires_grad_()
        into.extend(torch.autograd.grad(f(tau, omega), (tau, omega)))
    for a, b in zip(found, expected):
        torch.testing.assert_close(a, b, rtol=1e-14, atol=0)
