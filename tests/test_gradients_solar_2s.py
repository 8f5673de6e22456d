"""Reverse-mode gradients of the solar two-stream entries (solar_2s,
solar_2s_packed, solar_2s_flux): finite differences in double on random and
edge rows, a closed form, identities between the entries, float against
double and the host-run CUDA backward against the CPU one."""
import math
import re

import pytest
import torch

from tarnel import ops
from test_gradients import gradients, unchecked  # noqa: F401  (unchecked: fixture)
from test_solar_2s import MU0, RECORD_FLAGS, ROW_KEYS, SCALARS, SURFACE_KEYS, TABLE_KEYS, solar_inputs

D = torch.float64
ALL_KEYS = ROW_KEYS + SURFACE_KEYS
LAYER_KEYS = ROW_KEYS[:4]

# The switches of each entry under test: every output block, and for the
# packed entry once a Lambertian surface and once the BRDF with surface-leaving light.
VARIANTS = {
    "flux": ("solar_2s_flux", dict(do_upwelling=True, do_dnwelling=True)),
    "radiance": ("solar_2s", {}),
    "radiance profile": ("solar_2s", dict(return_profile=True)),
    "packed": ("solar_2s_packed", dict(return_profile=True, return_fluxes=True, do_upwelling=True,
                                       do_dnwelling=True)),
    "packed brdf": ("solar_2s_packed", dict(return_fluxes=True, do_upwelling=True, do_dnwelling=True, use_brdf=True,
                                            use_surface_leaving=True, sl_isotropic=False)),
}


def keys_of(entry):
    return ROW_KEYS if entry == "solar_2s" else ALL_KEYS


def call(entry, t, **kwargs):
    args = {k: t[k] for k in keys_of(entry) + TABLE_KEYS}
    return getattr(ops, entry)(**args, **{**SCALARS, **kwargs})


def columns(rows=2, nlay=4, seed=0, **values):
    """solar_inputs() with some inputs replaced, each by a value or a per-layer list."""
    t = solar_inputs(rows, nlay, seed=seed)
    for key, value in values.items():
        t[key] = torch.tensor(value, dtype=D).expand_as(t[key]).clone()
    return t


def eigenvalue(omega, asymm, stream=SCALARS["stream_value"]):
    """Fourier term 0 eigenvalue of an unscaled layer (pxsq[0] = 1/3)."""
    return math.sqrt((omega - 1) * (omega * asymm - 1)) / stream


# Both secants a little off the eigenvalue of these layers: the particular
# solution and the user path take their series.
LAMBDA = eigenvalue(0.2, 0.5)
SERIES = dict(x0=1 / (LAMBDA + 4e-4), user_secant=LAMBDA + 3e-4, user_stream=1 / (LAMBDA + 3e-4),
              plane_parallel_chapman=True)

# (name, inputs, call arguments, inputs held fixed, gradcheck tolerances)
CASES = [
    ("random", columns(3, 4, seed=1), {}, (), {}),
    ("one layer", columns(2, 1, seed=2), {}, (), {}),
    ("plane-parallel beam", columns(3, 4, seed=3), dict(plane_parallel_chapman=True), (), {}),
    # Steps that stay clear of tau = 0, where the empty layer's branch takes over.
    ("thin layers", columns(2, 4, seed=4, tau=1e-6), {}, (), dict(eps=1e-8, atol=1e-6)),
    ("thick layers", columns(2, 3, seed=5, tau=[50.0, 0.5, 30.0], scaling=0.0), {}, (), {}),
    # The slant depth passes the cut-off in layer 2: the layers below are unlit.
    ("beam cut off mid-column", columns(2, 5, seed=6, tau=[0.5, 1.0, 60.0, 0.5, 2.0]), {}, (), {}),
    # A clamped albedo (omega' below 1e-9 or above 1 - 1e-9) passes nothing
    # back; steps in omega would leave the clamp on one side: omega is held.
    ("omega = 0", columns(2, 4, seed=7, omega=0.0), {}, ("omega",), {}),
    # The eigenvalue nearly vanishes, which amplifies rounding: longer steps.
    ("conservative", columns(2, 4, seed=8, omega=1.0), {}, ("omega",), dict(eps=1e-5, atol=1e-6)),
    ("nearly conservative", columns(2, 4, seed=9, omega=1 - 1e-4, scaling=0.0), {}, (), dict(eps=1e-8, atol=1e-6)),
    ("black surface", columns(2, 4, seed=10, albedo=0.0), {}, (), {}),
    ("bright surface", columns(2, 4, seed=11, albedo=1.0), {}, (), {}),
    ("azimuth weight 0", columns(2, 4, seed=12), dict(azmfac=0.0), (), {}),
    ("secants near the eigenvalue", columns(2, 3, seed=13, omega=0.2, asymm=0.5, scaling=0.0), SERIES, (), {}),
    # Its level repeats the one below; a step to negative depth would leave that branch.
    ("an empty layer", columns(2, 4, seed=14, tau=[0.4, 0.0, 0.7, 0.3]), {}, ("tau",), {}),
    # A column without depth takes the surface-only limit, where its layers have no gradient.
    ("transparent column", columns(2, 3, seed=15, tau=0.0), {}, tuple(LAYER_KEYS), {}),
]


def run_gradcheck(entry, t, kwargs, held, tol):
    keys = [k for k in keys_of(entry) if k not in held]
    rest = {k: v for k, v in t.items() if k not in keys}
    f = lambda *x: call(entry, {**rest, **dict(zip(keys, x))}, **kwargs)  # noqa: E731
    tensors = [t[k].clone().requires_grad_() for k in keys]
    assert torch.autograd.gradcheck(f, tensors, **{**dict(eps=1e-6, atol=1e-8, rtol=1e-6), **tol})


@pytest.mark.parametrize("variant", VARIANTS)
@pytest.mark.parametrize("name,t,kwargs,held,tol", CASES, ids=[c[0] for c in CASES])
def test_gradcheck(unchecked, variant, name, t, kwargs, held, tol):  # noqa: F811
    entry, switches = VARIANTS[variant]
    run_gradcheck(entry, t, {**switches, **kwargs}, held, tol)


def packed_gradients(t, **kwargs):
    entry, switches = VARIANTS["packed"]
    tensors = {k: t[k].clone().requires_grad_() for k in keys_of(entry)}
    out = call(entry, {**t, **tensors}, **switches, **kwargs)
    return dict(zip(tensors, torch.autograd.grad(out.sum(), list(tensors.values()))))


@pytest.mark.parametrize("omega", [0.0, 1.0], ids=["omega = 0", "conservative"])
def test_clamped_albedo_leaves_omega_its_share_in_the_scaled_depth(omega):
    # tau' = (1 - omega f) tau is all that omega still moves: d/domega = -f tau dL/dtau'
    # with dL/dtau' = (dL/dtau) / (1 - omega f).
    t = columns(2, 4, seed=21, omega=omega)
    g = packed_gradients(t)
    keep = 1 - omega * t["scaling"]
    torch.testing.assert_close(g["omega"], -t["scaling"] * t["tau"] * g["tau"] / keep, rtol=1e-12, atol=1e-15)


def test_transparent_column_has_surface_gradients_alone():
    g = packed_gradients(columns(2, 3, seed=15, tau=0.0))
    assert not any(g[k].any() for k in LAYER_KEYS)
    assert g["albedo"].all() and g["flux_factor"].all()


def test_beer_lambert_gradient_of_the_direct_beam():
    # Next to no scattering over a black surface: the downward flux at level l
    # is mu0 F exp(-D_l / mu0), so d down_l / d tau_k = -F exp(-D_l / mu0) for k < l.
    t = columns(1, 3, omega=0.0, albedo=0.0, scaling=0.0)
    tau = t["tau"].clone().requires_grad_()
    out = call("solar_2s_flux", {**t, "tau": tau}, do_dnwelling=True, plane_parallel_chapman=True)
    (grad,) = torch.autograd.grad(out[0, 3, 1], tau)
    depth = t["tau"].sum().item()
    expected = torch.full((1, 3), -t["flux_factor"].item() * math.exp(-depth / MU0), dtype=D)
    torch.testing.assert_close(grad, expected, rtol=1e-7, atol=0)


def test_flux_entry_gradient_equals_the_packed_fluxes_gradient():
    t = columns(3, 5, seed=16)
    weights = torch.linspace(-1.0, 2.0, 3 * 6 * 2, dtype=D).reshape(3, 6, 2)
    flags = dict(do_upwelling=True, do_dnwelling=True, use_brdf=True, use_surface_leaving=True)

    def grads(entry, weigh, **kwargs):
        tensors = {k: t[k].clone().requires_grad_() for k in ALL_KEYS}
        return torch.autograd.grad(weigh(call(entry, {**t, **tensors}, **flags, **kwargs)).sum(),
                                   list(tensors.values()))

    # The packed row's upward and downward blocks follow its radiance value.
    packed = grads("solar_2s_packed", lambda o: o[:, 1:13].reshape(3, 2, 6).transpose(1, 2) * weights,
                   return_fluxes=True)
    for a, b in zip(grads("solar_2s_flux", lambda o: o * weights), packed):
        torch.testing.assert_close(a, b, rtol=1e-13, atol=1e-15)


def test_switched_off_tables_get_zero_cotangents_of_their_shape(native):
    t = columns(2, 3, seed=17)
    t.update(brdf_f0=torch.ones(2, 3, dtype=D), slterm_f0=torch.ones(2, 4, dtype=D))
    args = [t[k] for k in ALL_KEYS + TABLE_KEYS]
    grad_out = torch.ones(2, 4, 2, dtype=D)
    g = native._solar_2s_flux_backward(grad_out, *args, *SCALARS.values(), True, True)
    assert [x.shape for x in g[6:]] == [(2, 3), (2, 2), (2, 2), (2,), (2, 4)]
    assert not any(x.any() for x in g[6:])
    g = native._solar_2s_flux_backward(grad_out, *args, *SCALARS.values(), True, True, True, True, False)
    # The flux row reads Fourier term 0 alone.
    assert g[6][:, 0].all() and not g[6][:, 1:].any() and not g[9].any()
    assert g[10][:, 0].all() and not g[10][:, 1:].any()


@pytest.mark.parametrize("entry,shape,message", [
    ("_solar_2s_backward", (4, 3), "grad_out must have shape (rows, nlay + 1)"),
    ("_solar_2s_flux_backward", (4, 5, 3), "grad_out must have shape (rows, nlay + 1, 2)"),
])
def test_wrong_grad_out_shape_is_refused(native, entry, shape, message):
    t = columns(4, 4)
    keys = ROW_KEYS if entry == "_solar_2s_backward" else ALL_KEYS
    flags = (True,) if entry == "_solar_2s_backward" else ()
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(native, entry)(torch.ones(shape, dtype=D), *[t[k] for k in keys + TABLE_KEYS], *SCALARS.values(),
                               *flags)


# ---- float against double ---------------------------------------------------------------------

@pytest.mark.parametrize("variant", VARIANTS)
def test_float_backward_agrees_with_double(variant):
    entry, switches = VARIANTS[variant]
    # The double gradient of the float inputs, so that only the arithmetic differs.
    t = {k: v.float().double() for k, v in solar_inputs(64, 20, seed=18).items() if k in keys_of(entry) + TABLE_KEYS}
    kwargs = {**SCALARS, **switches}
    # A user secant 1.3e-3 from an eigenvalue, just past the series, costs the
    # float closed form (T - Q) / (q - lambda) digits in 1 / (gap tau).
    for key, single, double in zip(keys_of(entry), gradients(entry, t, torch.float32, **kwargs),
                                   gradients(entry, t, D, **kwargs)):
        assert single.dtype == torch.float32
        torch.testing.assert_close(single.double(), double, rtol=1e-3, atol=3e-4 * double.abs().max().item(),
                                   msg=key)


# ---- the host-run CUDA backward against the CPU one ---------------------------------------------

@pytest.mark.usefixtures("scalar_rows")
@pytest.mark.parametrize("rows", [0, 1, 9, 70])
@pytest.mark.parametrize("flux_row", [False, True], ids=["packed", "flux"])
def test_host_run_backward_equals_cpu_backward(native, helpers, dtype, rows, flux_row):
    nlay = 6
    t = solar_inputs(rows, nlay, dtype, seed=19)
    t["tau"][:, 1] = 0.0  # an empty layer
    t["tau"][:, 2] = 1e-6  # a thin one
    t["tau"][1::2, 3] = 80.0  # the beam cut off below it
    t["tau"][2::3] = 0.0  # columns without depth
    t["omega"][::4, 4] = 1.0  # rows that float computes in double
    flags = dict(return_profile=not flux_row, return_fluxes=True, do_upwelling=True, do_dnwelling=True,
                 use_brdf=True, use_surface_leaving=True, sl_isotropic=False, plane_parallel_chapman=False)
    width = 2 * (nlay + 1) if flux_row else 5 * (nlay + 1)
    grad_out = torch.randn(rows, width, generator=torch.Generator().manual_seed(20)).to(dtype)
    args = [t[k] for k in ALL_KEYS + TABLE_KEYS]
    switches = list(flags.values())[2:]
    if flux_row:
        expected = native._solar_2s_flux_backward(grad_out.reshape(rows, nlay + 1, 2), *args, *SCALARS.values(),
                                                  *switches)
    else:
        expected = native._solar_2s_packed_backward(grad_out, *args, *SCALARS.values(), *flags.values())
    packed = torch.full((rows, 4 * nlay + 11), float("nan"), dtype=dtype)
    helpers.host_cuda.solar_2s_backward(packed, [t[k] for k in ALL_KEYS] + [grad_out], *(t[k] for k in TABLE_KEYS),
                                        list(SCALARS.values()), [flags[k] for k in RECORD_FLAGS], flux_row)
    assert torch.equal(packed, torch.cat([g if g.dim() == 2 else g[:, None] for g in expected], 1))
