"""Reverse-mode gradients of solar_fo_plane_parallel: finite differences in
double, the host-run CUDA backward against the CPU one, float against double,
and the function transforms against .backward()."""
import math
import re

import pytest
import torch

from tarnel import ops
from test_solar_fo_plane_parallel import column

D = torch.float64
INPUTS = ["tau", "omega", "scaling", "surface_reflectance", "flux_factor", "exact_scatter"]


@pytest.fixture
def unchecked(native):
    """Finite differences step just outside the domain at its edges (omega = 0, scaling = 1)."""
    before = native._set_row_checks(False)
    yield
    native._set_row_checks(before)


def layered(rows, nlay, **values):
    """column() with some inputs replaced, each by a value or a per-layer list."""
    inputs = column(rows, nlay)
    for key, value in values.items():
        inputs[key] = torch.tensor(value, dtype=D).expand_as(inputs[key]).clone()
    return inputs


# (id, inputs, mu0, user_stream)
CASES = [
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


def call(mu0, user_stream, profile):
    return lambda *t: ops.solar_fo_plane_parallel(*t, mu0=mu0, user_stream=user_stream, return_profile=profile)


@pytest.mark.parametrize("profile", [False, True], ids=["top", "profile"])
@pytest.mark.parametrize("name,inputs,mu0,user_stream", CASES, ids=[c[0] for c in CASES])
def test_gradcheck(unchecked, name, inputs, mu0, user_stream, profile):
    tensors = tuple(inputs[k].clone().requires_grad_() for k in INPUTS)
    assert torch.autograd.gradcheck(call(mu0, user_stream, profile), tensors, eps=1e-6, atol=1e-9, rtol=1e-6)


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


@pytest.mark.parametrize("profile,shape", [(False, (5, 1)), (True, (5,)), (True, (5, 4))])
def test_wrong_grad_out_shape_is_refused(native, profile, shape):
    inputs = column(5, 4)
    message = "grad_out must have shape (rows, nlay + 1)" if profile else "grad_out must have shape (rows,)"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        native._solar_fo_plane_parallel_backward(torch.ones(shape, dtype=D), *inputs.values(), 0.6, 0.8, profile)


# ---- the host-run CUDA backward against the CPU one ---------------------------------------------

@pytest.mark.parametrize("rows", [0, 1, 9, 130])
@pytest.mark.parametrize("user_stream", [0.8, 0.0], ids=["slant", "horizontal"])
@pytest.mark.parametrize("profile", [False, True], ids=["top", "profile"])
def test_host_run_backward_equals_cpu_backward(native, helpers, dtype, rows, user_stream, profile):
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


# ---- float against double -----------------------------------------------------------------------

def gradients(inputs, dtype, mu0=0.6, user_stream=0.8, profile=True):
    tensors = [inputs[k].to(dtype).requires_grad_() for k in INPUTS]
    out = ops.solar_fo_plane_parallel(*tensors, mu0=mu0, user_stream=user_stream, return_profile=profile)
    weights = torch.linspace(-1.0, 2.0, out.numel(), dtype=D).reshape(out.shape).to(dtype)
    return torch.autograd.grad((out * weights).sum(), tensors)


@pytest.mark.parametrize("user_stream", [0.8, 0.0], ids=["slant", "horizontal"])
@pytest.mark.parametrize("profile", [False, True], ids=["top", "profile"])
def test_float_backward_agrees_with_double(user_stream, profile):
    # The double gradient of the float inputs, so that only the arithmetic differs.
    inputs = {k: v.float().double() for k, v in column(64, 30, seed=7).items()}
    for single, double in zip(gradients(inputs, torch.float32, user_stream=user_stream, profile=profile),
                              gradients(inputs, D, user_stream=user_stream, profile=profile)):
        assert single.dtype == torch.float32
        torch.testing.assert_close(single.double(), double, rtol=2e-5, atol=2e-5 * double.abs().max().item())


# ---- function transforms against .backward() ---------------------------------------------------

@pytest.mark.parametrize("profile", [False, True], ids=["top", "profile"])
def test_function_transforms_agree_with_backward(profile):
    inputs = column(4, 5, seed=8)
    tensors = [inputs[k] for k in INPUTS]
    f = call(0.6, 0.8, profile)
    weights = torch.linspace(0.5, 1.5, 4 * (6 if profile else 1), dtype=D).reshape((4, 6) if profile else (4,))

    leaves = [t.clone().requires_grad_() for t in tensors]
    (f(*leaves) * weights).sum().backward()
    expected = [t.grad for t in leaves]

    argnums = tuple(range(len(INPUTS)))
    grads = torch.func.grad(lambda *t: (f(*t) * weights).sum(), argnums=argnums)(*tensors)
    out, vjp = torch.func.vjp(f, *tensors)
    assert torch.equal(out, f(*tensors))
    jacobians = torch.func.jacrev(f, argnums=argnums)(*tensors)
    for k, name in enumerate(INPUTS):
        torch.testing.assert_close(grads[k], expected[k], rtol=1e-14, atol=0, msg=name)
        torch.testing.assert_close(vjp(weights)[k], expected[k], rtol=1e-14, atol=0, msg=name)
        # The Jacobian contracted with the weights is the same vector-Jacobian product.
        contracted = torch.tensordot(weights, jacobians[k], dims=weights.dim())
        torch.testing.assert_close(contracted, expected[k], rtol=1e-12, atol=1e-15, msg=name)


def test_vmap_of_a_differentiated_call_gives_each_entry_its_gradient():
    inputs = column(3, 4, seed=9)
    rest = {k: v for k, v in inputs.items() if k != "tau"}
    taus = torch.stack([inputs["tau"] * s for s in (0.5, 1.0, 2.0)])
    grad = torch.func.grad(lambda t: ops.solar_fo_plane_parallel(t, **rest, mu0=0.6, user_stream=0.8).sum())
    expected = torch.stack([grad(t) for t in taus])
    torch.testing.assert_close(torch.vmap(grad)(taus), expected, rtol=1e-14, atol=0)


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
@pytest.mark.parametrize("second", SECOND.values(), ids=SECOND.keys())
def test_second_derivatives_raise_rather_than_vanish(second):
    inputs = column(2, 3)
    tau = inputs.pop("tau")
    f = lambda t: ops.solar_fo_plane_parallel(t, **inputs, mu0=0.6, user_stream=0.8).sum()  # noqa: E731
    with pytest.raises(RuntimeError, match="tarnel.solar_fo_plane_parallel: second derivatives are not implemented"):
        second(f, tau)


def test_inputs_not_requiring_grad_get_none_and_no_grad_fn_without_any():
    inputs = column(2, 3)
    omega = inputs.pop("omega").requires_grad_()
    out = ops.solar_fo_plane_parallel(omega=omega, **inputs, mu0=0.6, user_stream=0.8)
    out.sum().backward()
    assert omega.grad is not None and all(v.grad is None for v in inputs.values())
    with torch.no_grad():
        assert ops.solar_fo_plane_parallel(omega=omega, **inputs, mu0=0.6, user_stream=0.8).grad_fn is None


# ---- the operators under torch's own checks and torch.compile -----------------------------------

@pytest.mark.parametrize("profile", [False, True], ids=["top", "profile"])
def test_opcheck_of_the_gradient_and_its_operator(profile):
    inputs = column(3, 4)
    args = [inputs[k].clone().requires_grad_() for k in INPUTS] + [0.6, 0.8, profile]
    torch.library.opcheck(torch.ops.tarnel.solar_fo_plane_parallel.default, args)
    grad_out = torch.rand((3, 5) if profile else (3,), dtype=D)
    torch.library.opcheck(torch.ops.tarnel._solar_fo_plane_parallel_backward.default,
                          [grad_out, *(inputs[k] for k in INPUTS), 0.6, 0.8, profile])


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
