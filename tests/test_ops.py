"""The entries as operators torch.ops.tarnel.<entry>: the same results as the
entries, fake kernels for every flag combination, vmap against a Python loop,
torch.compile against eager, opcheck, and gradients refused loudly."""
import inspect
import itertools
import re
import subprocess
import sys

import pytest
import torch
from torch.autograd import forward_ad

from tarnel import ops
from test_first_order import thermal_fo_case
from test_hardening import ENTRY_ARGS, NLAY, ROWS
from test_module import BINDINGS, B, F, I, T

ENTRIES = list(ENTRY_ARGS)


def operator(entry):
    return getattr(torch.ops.tarnel, entry)


def positional(entry, args):
    """The call's arguments in schema order, defaults filled in."""
    return tuple(args[a.name] if a.name in args else a.default_value
                 for a in operator(entry).default._schema.arguments)


def test_every_entry_is_an_operator(native):
    # A new binding without its operator fails here.
    entries = [name for name in dir(native) if not name.startswith("_") and callable(getattr(native, name))]
    entries.remove("backend_info")
    assert sorted(ops.ENTRIES) == sorted(entries) == sorted(ENTRIES)
    for entry in entries:
        assert callable(getattr(ops, entry))
        assert isinstance(operator(entry).default, torch._ops.OpOverload)


SCHEMA_TYPES = {"Tensor": T, "float": F, "int": I, "bool": B}


@pytest.mark.parametrize("entry,params", BINDINGS, ids=[b[0] for b in BINDINGS])
def test_schema_and_signature_follow_the_binding(native, entry, params):
    found = []
    for a in operator(entry).default._schema.arguments:
        kind = SCHEMA_TYPES[str(a.type)]
        found.append((a.name, kind) if a.default_value is None else (a.name, kind, a.default_value))
    assert found == [tuple(p) for p in params]
    assert inspect.signature(getattr(ops, entry)) == inspect.signature(getattr(native, entry))


@pytest.mark.parametrize("entry", ENTRIES)
def test_operator_gives_the_entry_result(native, dtype, entry):
    args = ENTRY_ARGS[entry](dtype)
    expected = getattr(native, entry)(**args)
    assert torch.equal(operator(entry)(**args), expected)
    assert torch.equal(operator(entry)(*positional(entry, args)), expected)
    assert torch.equal(getattr(ops, entry)(**args), expected)
    # Defaults left out reach the entry as the binding's defaults.
    required = {a.name: args[a.name] for a in operator(entry).default._schema.arguments if a.default_value is None}
    assert torch.equal(getattr(ops, entry)(**required), getattr(native, entry)(**required))


def flag_combinations(entry):
    names = [a.name for a in operator(entry).default._schema.arguments if str(a.type) == "bool"]
    return [dict(zip(names, values)) for values in itertools.product([False, True], repeat=len(names))]


@pytest.mark.parametrize("entry", ENTRIES)
def test_fake_kernel_shapes_for_every_flag_combination(native, dtype, entry):
    args = ENTRY_ARGS[entry](dtype)
    meta = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in args.items()}
    for flags in flag_combinations(entry):
        real = getattr(native, entry)(**{**args, **flags})
        fake = operator(entry)(**{**meta, **flags})
        assert (fake.shape, fake.dtype, fake.device.type) == (real.shape, dtype, "meta"), flags


def test_fake_kernel_under_fake_tensor_mode():
    from torch._subclasses.fake_tensor import FakeTensorMode

    args = ENTRY_ARGS["thermal_2s_packed"](torch.float32)
    with FakeTensorMode() as mode:
        fake_args = {k: mode.from_tensor(v) if isinstance(v, torch.Tensor) else v for k, v in args.items()}
        out = torch.ops.tarnel.thermal_2s_packed(**fake_args)
    assert out.shape == (ROWS, 5 * (NLAY + 1)) and out.dtype == torch.float32


def test_fake_kernel_refuses_tau_without_layers():
    args = ENTRY_ARGS["solar_2s"](torch.float64)
    args["tau"] = args["tau"][:, 0].to("meta")
    with pytest.raises(RuntimeError, match=r"tarnel.solar_2s: tau must be \(rows, nlay\)"):
        torch.ops.tarnel.solar_2s(**args)


@pytest.mark.parametrize("where", ["vmap", "meta"])
def test_a_missing_tensor_is_named_before_the_batching_rule_or_fake_kernel(where):
    # The dispatcher hands None on to the kernels; the rule and the fake kernel name it rather than fail on it.
    args = ENTRY_ARGS["solar_fo_plane_parallel"](torch.float64)
    if where == "meta":
        args = {k: v.to("meta") if isinstance(v, torch.Tensor) else v for k, v in args.items()}
    args["omega"] = None
    tau = args.pop("tau")
    call = lambda t: torch.ops.tarnel.solar_fo_plane_parallel(t, **args)  # noqa: E731
    with pytest.raises(TypeError, match="omega must be a Tensor, got NoneType"):
        torch.vmap(call)(tau.expand(2, -1, -1)) if where == "vmap" else call(tau)


ENTRY_ERRORS = [
    ("thermal_2s_flux", dict(stream_value=1.5), ValueError),
    ("solar_fo_plane_parallel", dict(tau=-torch.ones(ROWS, NLAY, dtype=torch.float64)), ValueError),
    ("solar_fo", dict(ntrav_nl=NLAY + 1), RuntimeError),
    ("thermal_2s", dict(albedo=torch.ones(ROWS + 1, dtype=torch.float64)), RuntimeError),
]


@pytest.mark.parametrize("entry,change,error", ENTRY_ERRORS, ids=[f"{e[0]}-{list(e[1])[0]}" for e in ENTRY_ERRORS])
def test_entry_errors_pass_through_unchanged(native, entry, change, error):
    args = {**ENTRY_ARGS[entry](torch.float64), **change}
    with pytest.raises(error) as direct:
        getattr(native, entry)(**args)
    with pytest.raises(error) as through:
        getattr(ops, entry)(**args)
    assert str(through.value) == str(direct.value)


# ---- gradients: never silently missing ------------------------------------------------------

def test_every_entry_has_gradients():
    assert set(ops.DIFFERENTIABLE) == set(ENTRIES)


@pytest.mark.filterwarnings("ignore:`torch.jit.script` is deprecated:FutureWarning")  # torch.func.jvp's own
def test_forward_mode_tangents_are_refused_even_without_grad_mode():
    # Forward mode ignores no_grad: a silent zero tangent would be wrong.
    args = ENTRY_ARGS["solar_fo_plane_parallel"](torch.float64)
    rest = {k: v for k, v in args.items() if k != "exact_scatter"}
    call = lambda e: ops.solar_fo_plane_parallel(exact_scatter=e, **rest)  # noqa: E731
    message = "tarnel.solar_fo_plane_parallel: forward-mode gradients are not implemented yet (input " \
        "'exact_scatter' has a forward-mode tangent)"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        torch.func.jvp(call, (args["exact_scatter"],), (torch.ones_like(args["exact_scatter"]),))
    with torch.no_grad(), forward_ad.dual_level():
        dual = forward_ad.make_dual(args["exact_scatter"], torch.ones_like(args["exact_scatter"]))
        with pytest.raises(RuntimeError, match=re.escape(message)):
            call(dual)


# ---- vmap against a Python loop -------------------------------------------------------------

SIZE = 3


def batch_entries(entry, name, value):
    """SIZE valid values of one argument, one per batch entry."""
    if name in ("cota", "cotfine", "csqfine"):
        return [thermal_fo_case(ROWS, NLAY, view_zenith_deg=20.0 + 15.0 * i, dtype=value.dtype)[0][name]
                for i in range(SIZE)]
    if name == "nfinedivs":
        return [value.clone().index_fill_(0, torch.tensor([2]), 8 - 3 * i) for i in range(SIZE)]
    return [value * (1.0 - 0.1 * i) for i in range(SIZE)]


VMAP_CASES = [
    ("thermal_2s_flux", {"tau": 0}),
    ("thermal_2s_flux", {"planck": 1, "surfbb": 0, "omega": -1}),
    ("solar_2s_flux", {"flux_factor": 0, "asymm": 2, "brdf_f": 1}),
    ("solar_2s_flux", {"chapman": 0, "albedo": 0}),  # a call-wide table
    ("solar_fo_plane_parallel", {"exact_scatter": -1, "surface_reflectance": 0}),
    ("thermal_fo", {"planck": 0, "emissivity": 0}),
    ("thermal_fo", {"cota": 0, "cotfine": 2, "tau": 1}),  # geometry tables
    ("solar_fo", {"tau": 1, "omega": 0}),
    ("solar_fo", {"nfinedivs": 0}),  # an integer table
]


@pytest.mark.parametrize("entry,dims", VMAP_CASES, ids=[f"{e}-{'-'.join(d)}" for e, d in VMAP_CASES])
def test_vmap_equals_a_loop(native, dtype, entry, dims):
    args = ENTRY_ARGS[entry](dtype)
    names = list(dims)
    entries = {name: batch_entries(entry, name, args[name]) for name in names}
    expected = torch.stack([getattr(native, entry)(**{**args, **{n: entries[n][i] for n in names}})
                            for i in range(SIZE)])
    stacked = [torch.stack(entries[n], dim=dims[n]) for n in names]
    call = lambda *batched: getattr(ops, entry)(**{**args, **dict(zip(names, batched))})  # noqa: E731
    found = torch.vmap(call, in_dims=tuple(dims[n] for n in names))(*stacked)
    assert found.shape == expected.shape
    assert torch.equal(found, expected)


def test_nested_vmap_equals_a_double_loop(native):
    args = ENTRY_ARGS["solar_fo_plane_parallel"](torch.float64)
    tau = torch.stack([torch.stack([args["tau"] * (1 + 0.1 * i + 0.01 * j) for j in range(2)]) for i in range(3)])
    flux = torch.stack([args["flux_factor"] * (1 + i) for i in range(3)])
    rest = {k: v for k, v in args.items() if k not in ("tau", "flux_factor")}
    inner = torch.vmap(lambda t, f: ops.solar_fo_plane_parallel(t, flux_factor=f, **rest), in_dims=(0, None))
    found = torch.vmap(inner)(tau, flux)
    expected = torch.stack([torch.stack([native.solar_fo_plane_parallel(tau[i, j], flux_factor=flux[i], **rest)
                                         for j in range(2)]) for i in range(3)])
    assert torch.equal(found, expected)


def test_vmap_with_no_rows(native):
    args = ENTRY_ARGS["thermal_2s_flux"](torch.float64)
    empty = {k: v[:0] if k in ops.ROW_ARGUMENTS else v for k, v in args.items()}
    rest = {k: v for k, v in empty.items() if k != "tau"}
    found = torch.vmap(lambda t: ops.thermal_2s_flux(t, **rest))(empty["tau"].expand(SIZE, -1, -1))
    assert found.shape == (SIZE, 0, NLAY + 1, 2)


# ---- torch.compile against eager --------------------------------------------------------------

def test_compiled_full_graph_equals_eager():
    torch._dynamo.reset()
    args = ENTRY_ARGS["thermal_2s_flux"](torch.float64)
    rest = {k: v for k, v in args.items() if k not in ("tau", "omega")}

    def net_flux(tau, omega):
        fluxes = torch.ops.tarnel.thermal_2s_flux(tau * 0.5, omega, **rest)
        return fluxes[..., 0] - fluxes[..., 1]

    compiled = torch.compile(net_flux, fullgraph=True)
    assert torch.equal(compiled(args["tau"], args["omega"]), net_flux(args["tau"], args["omega"]))


def test_compiled_with_dynamic_rows_equals_eager():
    torch._dynamo.reset()
    args = ENTRY_ARGS["solar_fo"](torch.float32)

    def radiance(a):
        return torch.ops.tarnel.solar_fo(**a).sum(-1)

    compiled = torch.compile(radiance, fullgraph=True, dynamic=True, backend="aot_eager")
    for rows in (ROWS, 3):
        part = {k: v[:rows] if k in ops.ROW_ARGUMENTS else v for k, v in args.items()}
        assert torch.equal(compiled(part), radiance(part))


def test_compiled_vmap_equals_a_loop(native):
    torch._dynamo.reset()
    args = ENTRY_ARGS["solar_fo_plane_parallel"](torch.float64)
    rest = {k: v for k, v in args.items() if k != "tau"}
    taus = torch.stack([args["tau"] * (1 - 0.1 * i) for i in range(SIZE)])
    batched = torch.vmap(lambda t: torch.ops.tarnel.solar_fo_plane_parallel(t, **rest))
    found = torch.compile(batched, fullgraph=True, backend="aot_eager")(taus)
    assert torch.equal(found, torch.stack([native.solar_fo_plane_parallel(t, **rest) for t in taus]))


# ---- opcheck -------------------------------------------------------------------------------

@pytest.mark.parametrize("entry", ENTRIES)
def test_opcheck(entry):
    args = ENTRY_ARGS[entry](torch.float64)
    torch.library.opcheck(operator(entry).default, positional(entry, args))


def test_importing_tarnel_alone_registers_the_operators():
    script = "import torch, tarnel; print(torch.ops.tarnel.solar_fo_flux_correction.default._schema.name)"
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.stdout.strip() == "tarnel::solar_fo_flux_correction", done.stderr
