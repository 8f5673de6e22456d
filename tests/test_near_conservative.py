"""Float two-stream rows with layers that scatter (almost) conservatively: a
Rayleigh layer, a water cloud. In the modes' own basis float loses about
1e-7 / sqrt(1 - omega') of a row there, up to 1e-3 of a solar radiance; such
rows are computed in double, except that the forward solar rows take the
modes apart and stay in float unless such a layer is thick. Float results
agree with double on the same inputs, forward and backward, every entry; a
row's result does not depend on the rows beside it."""
import pytest
import torch

from tarnel import ops
from test_solar_2s import SCALARS as SOLAR_SCALARS
from test_solar_2s import MU0, SURFACE_KEYS, TABLE_KEYS, cube_of, prop_flux, solar_inputs
from test_thermal_2s import SCALARS as THERMAL_SCALARS
from test_thermal_2s import prop_flux as thermal_prop_flux
from test_thermal_2s import thermal_inputs

NLAY = 6
# (name, layer, omega, asymm, tau): the layers that make a row near-conservative.
LAYERS = [("rayleigh", 0, 1.0, 0.0, 0.4), ("cloud", 3, 0.99999, 0.85, 0.4), ("just above the limit", 2, 0.9905, 0.3, 0.4),
          ("thick cloud", 3, 0.99999, 0.85, 30.0)]


def near_conservative(inputs, rows, dtype, layer, omega, asymm, tau):
    t = inputs(rows, NLAY, torch.float64, seed=7)
    t["omega"][:, layer] = omega
    t["asymm"][:, layer] = asymm
    t["scaling"][:, layer] = 0.0
    t["tau"][:, layer] = tau
    return {k: v.to(dtype) for k, v in t.items()}


def solar(native, t, entry):
    args = {k: t[k] for k in ["tau", "omega", "asymm", "scaling", "albedo", "flux_factor"] + TABLE_KEYS}
    if entry == "solar_2s":
        return native.solar_2s(**args, **SOLAR_SCALARS, return_profile=True)
    return native.solar_2s_flux(**args, **{k: t[k] for k in SURFACE_KEYS}, **SOLAR_SCALARS, do_upwelling=True,
                                do_dnwelling=True, use_brdf=True)


def thermal(native, t, entry):
    if entry == "thermal_2s":
        return native.thermal_2s(**{k: t[k] for k in t if k not in ("brdf_f", "ubrdf_f")}, **THERMAL_SCALARS,
                                 return_profile=True)
    return native.thermal_2s_flux(**t, **THERMAL_SCALARS, do_upwelling=True, do_dnwelling=True, use_brdf=True)


def solar_cube(helpers, t):
    rows = t["tau"].shape[0]
    return prop_flux(helpers, cube_of(t, rows, 1), t).reshape(rows, -1)


def thermal_cube(helpers, t):
    rows = t["tau"].shape[0]
    return thermal_prop_flux(helpers, cube_of(t, rows, 1), t).reshape(rows, -1)


ENTRIES = {
    "solar_2s": (solar_inputs, lambda native, helpers, t: solar(native, t, "solar_2s")),
    "solar_2s_flux": (solar_inputs, lambda native, helpers, t: solar(native, t, "solar_2s_flux")),
    "solar_2s_prop_flux": (solar_inputs, lambda native, helpers, t: solar_cube(helpers, t)),
    "thermal_2s": (thermal_inputs, lambda native, helpers, t: thermal(native, t, "thermal_2s")),
    "thermal_2s_flux": (thermal_inputs, lambda native, helpers, t: thermal(native, t, "thermal_2s_flux")),
    "thermal_2s_prop_flux": (thermal_inputs, lambda native, helpers, t: thermal_cube(helpers, t)),
}


def relative_error(value, reference):
    value, reference = value.reshape(value.shape[0], -1).double(), reference.reshape(reference.shape[0], -1)
    scale = reference.abs().amax(1, keepdim=True)
    return ((value - reference).abs() / scale).max().item()


@pytest.mark.parametrize("name,layer,omega,asymm,tau", LAYERS, ids=[c[0] for c in LAYERS])
@pytest.mark.parametrize("entry", ENTRIES)
def test_float_agrees_with_double_on_the_same_inputs(native, helpers, entry, name, layer, omega, asymm, tau):
    inputs, run = ENTRIES[entry]
    t = near_conservative(inputs, 40, torch.float32, layer, omega, asymm, tau)
    reference = run(native, helpers, {k: v.double() for k, v in t.items()})
    # Computed in float in the modes' basis, these rows were off by up to 1e-3
    # of their scale. Rows run in double round once; the solar radiance rows,
    # computed in float, carry float's rounding through the user integrals.
    tolerance = 3e-6 if entry == "solar_2s" and tau < 1 else 3e-7
    assert relative_error(run(native, helpers, t), reference) < tolerance


def float_and_double_radiance(native, t):
    t = {k: v.float() for k, v in t.items()}
    reference = solar(native, {k: v.double() for k, v in t.items()}, "solar_2s")
    return solar(native, t, "solar_2s"), reference


def test_float_radiance_of_a_thin_column_over_a_bright_surface(native):
    # Light reflected by the surface is O(1) while the column sends back only
    # O(tau) of it; a radiance formed as a difference of the solved intensities
    # loses about 1e-7 / tau of itself (1e-2 at tau = 1e-5).
    rows, nlay = 40, 8
    t = solar_inputs(rows, nlay, torch.float64, seed=5)
    depth = torch.logspace(-5, -1, rows, dtype=torch.float64)[:, None]
    t["tau"] = t["tau"] / t["tau"].sum(1, keepdim=True) * depth
    t["omega"][:, :3] = 1.0
    t["albedo"][:] = 0.9
    value, reference = float_and_double_radiance(native, t)
    assert relative_error(value, reference) < 2e-6


@pytest.mark.parametrize("term", [0, 1])
def test_float_radiance_where_the_user_secant_meets_an_eigenvalue(native, term):
    # Layer 2's eigenvalue of the given Fourier term is the user secant times
    # a factor near 1 (exactly, just beside, at the edge of the range taken
    # from the modes): lambda^2 = (1 - w') / x^2 for m = 0 without asymmetry,
    # (1 - 3 w' g' P_1) / x^2 for m = 1. Layer 0 scatters conservatively.
    rows = 24
    x, eta = SOLAR_SCALARS["stream_value"], SOLAR_SCALARS["user_secant"]
    factors = torch.tensor([1.0, 1 + 1e-4, 1 - 1e-4, 1 + 1e-2, 1 - 1e-2, 1.12, 0.88, 1.0], dtype=torch.float64)
    share = 1 - factors.repeat(rows // len(factors)) * (eta * x) ** 2
    t = solar_inputs(rows, NLAY, torch.float64, seed=9)
    t["omega"][:, 0] = 1.0
    t["scaling"][:, 2] = 0.0
    if term == 0:
        t["omega"][:, 2], t["asymm"][:, 2] = share, 0.0
    else:
        t["omega"][:, 2] = 0.97
        t["asymm"][:, 2] = share / (3 * 0.97 * t["pxsq"][1])
    value, reference = float_and_double_radiance(native, t)
    assert torch.isfinite(value).all()
    assert relative_error(value, reference) < 3e-6


# The solar flux rows over a plane-parallel beam (where a conservative column
# keeps the beam's energy); the cube entry takes the same layers.
PLANE_PARALLEL_FLUX = {
    "solar_2s_flux": lambda native, helpers, t: native.solar_2s_flux(
        **{k: t[k] for k in ["tau", "omega", "asymm", "scaling", "albedo", "flux_factor"] + SURFACE_KEYS + TABLE_KEYS},
        **SOLAR_SCALARS, do_upwelling=True, do_dnwelling=True, plane_parallel_chapman=True),
    "solar_2s_prop_flux": lambda native, helpers, t: prop_flux(helpers, cube_of(t, t["tau"].shape[0], 1), t,
                                                               use_brdf=False, plane_parallel_chapman=True),
}


@pytest.mark.parametrize("dtype,tolerance", [(torch.float64, 5e-9), (torch.float32, 2e-6)], ids=["double", "float"])
@pytest.mark.parametrize("entry", PLANE_PARALLEL_FLUX)
def test_a_conservative_column_over_a_black_surface_keeps_the_beam(native, helpers, entry, dtype, tolerance):
    # Nothing is absorbed (up to the albedo clamp: 1e-9 of the column's depth)
    # and nothing comes back from the ground: the net flux is the same at
    # every level and no diffuse light leaves the surface upward. Layers from
    # Rayleigh-thin to half an optical depth, forward peaked or symmetric;
    # in float these rows run in float.
    rows, nlay = 24, 12
    t = solar_inputs(rows, nlay, torch.float64, seed=11)
    t["tau"] = torch.logspace(-6, -0.3, nlay, dtype=torch.float64).repeat(rows, 1)
    t["omega"] = torch.ones_like(t["omega"])
    for key in ["albedo"] + SURFACE_KEYS:
        t[key] = torch.zeros_like(t[key])
    t = {k: v.to(dtype) for k, v in t.items()}
    out = PLANE_PARALLEL_FLUX[entry](native, helpers, t).double().reshape(rows, nlay + 1, 2)
    up, down = out[..., 0], out[..., 1]
    incoming = (t["flux_factor"].double() * MU0)[:, None]
    net = down - up
    assert ((net - net[:, :1]).abs() / incoming).max().item() < tolerance
    assert (up[:, -1].abs() / incoming).max().item() < tolerance
    assert (up[:, 0] / incoming).min().item() > 1e-3  # the column does reflect


@pytest.mark.parametrize("entry", ENTRIES)
def test_a_row_gives_the_same_bits_beside_any_other(native, helpers, threads, entry):
    # Rows computed in double and rows computed in float, interleaved, then
    # each alone, in a batch of its own kind, and split between two threads.
    inputs, run = ENTRIES[entry]
    t = inputs(33, NLAY, torch.float64, seed=8)
    t["omega"][::2, 1] = 1.0
    t = {k: v.float() for k, v in t.items()}
    rows = lambda index: {k: (v[index] if v.shape[:1] == (33,) else v) for k, v in t.items()}
    torch.set_num_threads(1)
    mixed = run(native, helpers, t)
    for index in (slice(0, 33, 2), slice(1, 33, 2), slice(5, 6), slice(6, 7)):
        assert torch.equal(run(native, helpers, rows(index)), mixed[index])
    torch.set_num_threads(2)
    assert torch.equal(run(native, helpers, t), mixed)


GRADIENT_ENTRIES = {
    "solar_2s_flux": (solar_inputs, ["tau", "omega", "asymm", "scaling", "albedo", "flux_factor"] + SURFACE_KEYS,
                      TABLE_KEYS, dict(SOLAR_SCALARS, do_upwelling=True, do_dnwelling=True, use_brdf=True)),
    "solar_2s": (solar_inputs, ["tau", "omega", "asymm", "scaling", "albedo", "flux_factor"], TABLE_KEYS,
                 dict(SOLAR_SCALARS, return_profile=True)),
    "thermal_2s_flux": (thermal_inputs, ["tau", "omega", "asymm", "scaling", "planck", "surfbb", "emissivity",
                                         "albedo", "brdf_f", "ubrdf_f"], [],
                        dict(THERMAL_SCALARS, do_upwelling=True, do_dnwelling=True, use_brdf=True)),
}


@pytest.mark.parametrize("entry", GRADIENT_ENTRIES)
def test_float_gradients_agree_with_double(entry):
    inputs, keys, tables, settings = GRADIENT_ENTRIES[entry]
    t = near_conservative(inputs, 12, torch.float32, *LAYERS[0][1:])

    def gradients(dtype):
        leaves = {k: t[k].to(dtype).requires_grad_() for k in keys}
        out = getattr(ops, entry)(**leaves, **{k: t[k].to(dtype) for k in tables}, **settings)
        weights = torch.linspace(-1.0, 1.0, out.numel(), dtype=torch.float64).reshape(out.shape).to(dtype)
        return torch.autograd.grad((out * weights).sum(), list(leaves.values()))

    for key, g, reference in zip(keys, gradients(torch.float32), gradients(torch.float64)):
        scale = reference.abs().max().clamp(min=1e-30)
        assert ((g.double() - reference).abs().max() / scale).item() < 3e-6, key
