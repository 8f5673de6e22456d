"""Reverse-mode gradients of the line-of-sight first-order entries, thermal_fo
and solar_fo: finite differences in double on random and edge rows, closed
forms and the plane-parallel entry's gradient, the host-run CUDA backward
against the CPU one, and the refusal of the geometry tables."""
import math
import re

import pytest
import torch

from tarnel import ops
from test_first_order import SOLAR_TABLES, line_of_sight
from test_gradients import (SOLAR_FO_INPUTS, SPECS, THERMAL_INPUTS, entry_cases, function, packed_grads,
                            solar_los_column, thermal_los_column, unchecked)  # noqa: F401 (a fixture)

D = torch.float64
NADIR = dict(do_nadir=True)
SLANT = dict(do_nadir=False)
EVERY_OUTPUT = dict(return_components=True, return_profile=True)

# ---- finite differences ----------------------------------------------------------------------------

THERMAL_CASES = [
    ("nadir", thermal_los_column(3, 4, seed=1), NADIR, {}),
    ("slant", thermal_los_column(3, 4, seed=2), SLANT, {}),
    ("nadir every output", thermal_los_column(2, 4, seed=3), {**NADIR, **EVERY_OUTPUT}, {}),
    ("slant every output", thermal_los_column(2, 4, seed=4), {**SLANT, **EVERY_OUTPUT}, {}),
    ("source delta-M", thermal_los_column(3, 4, seed=5), {**SLANT, "do_source_deltam_scaling": True}, {}),
    ("raw depths", thermal_los_column(3, 4, seed=6),
     {**NADIR, "do_optical_deltam_scaling": False, "do_source_deltam_scaling": True}, {}),
    ("one layer", thermal_los_column(2, 1, seed=7), {**SLANT, **EVERY_OUTPUT}, {}),
    ("thin layers", thermal_los_column(2, 4, tau=1e-7), {**NADIR, **EVERY_OUTPUT}, {}),
    ("thin slant layers", thermal_los_column(2, 4, tau=1e-7), SLANT, {}),
    # A depth of 100 is past the cut-off: the surface and the layer below are hidden.
    ("thick layers", thermal_los_column(2, 4, tau=[0.5, 5.0, 100.0, 0.3], scaling=0.0), {**NADIR, **EVERY_OUTPUT},
     {}),
    ("thick slant layers", thermal_los_column(2, 4, tau=[0.5, 5.0, 100.0, 0.3], scaling=0.0), SLANT, {}),
    ("omega = 0", thermal_los_column(2, 4, omega=0.0), {**SLANT, "do_source_deltam_scaling": True}, {}),
    ("conservative", thermal_los_column(2, 4, omega=1.0), {**NADIR, **EVERY_OUTPUT}, {}),
    ("black surface", thermal_los_column(2, 4, emissivity=1.0), SLANT, {}),
    ("reflecting surface", thermal_los_column(2, 4, emissivity=0.0), NADIR, {}),
    ("grazing view", thermal_los_column(2, 4, seed=8, view_zenith_deg=85.0), {**SLANT, **EVERY_OUTPUT}, {}),
]

SOLAR_CASES = [
    ("nadir", solar_los_column(3, 4, seed=1), NADIR, {}),
    ("slant", solar_los_column(3, 4, seed=2), SLANT, {}),
    ("nadir every output", solar_los_column(2, 4, seed=3), {**NADIR, **EVERY_OUTPUT}, {}),
    ("slant every output", solar_los_column(2, 4, seed=4), {**SLANT, **EVERY_OUTPUT}, {}),
    ("one layer", solar_los_column(2, 1, seed=5), {**SLANT, **EVERY_OUTPUT}, {}),
    ("thin layers", solar_los_column(2, 4, tau=1e-7), {**NADIR, **EVERY_OUTPUT}, {}),
    ("thin slant layers", solar_los_column(2, 4, tau=1e-7), SLANT, {}),
    # The beam is cut off (depth / mu0 > 88) at the surface and at the lower fine points of the last layer.
    ("thick layers", solar_los_column(2, 4, tau=[0.2, 2.0, 10.0, 40.0], scaling=0.0, mu0=0.5),
     {**NADIR, **EVERY_OUTPUT}, {}),
    ("thick slant layers", solar_los_column(2, 4, tau=[0.2, 2.0, 10.0, 40.0], scaling=0.0, mu0=0.5), SLANT, {}),
    ("omega = 0", solar_los_column(2, 4, omega=0.0), SLANT, {}),
    # Full delta-M scaling of conservative layers: a transparent column.
    ("conservative, full delta-M", solar_los_column(2, 4, omega=1.0, scaling=1.0), {**NADIR, **EVERY_OUTPUT}, {}),
    ("black surface", solar_los_column(2, 4, albedo=0.0), SLANT, {}),
    ("bright surface", solar_los_column(2, 4, albedo=1.0), {**NADIR, **EVERY_OUTPUT}, {}),
    ("grazing sun", solar_los_column(2, 4, seed=6, mu0=0.05), {**SLANT, **EVERY_OUTPUT}, {}),
    ("grazing view", solar_los_column(2, 4, seed=7, view_zenith_deg=85.0), {**SLANT, **EVERY_OUTPUT}, {}),
]

CASES = entry_cases("thermal", "thermal_fo", THERMAL_CASES) + entry_cases("solar", "solar_fo", SOLAR_CASES)


@pytest.mark.parametrize("name,entry,inputs,kwargs,tol", CASES, ids=[c[0] for c in CASES])
def test_gradcheck(unchecked, name, entry, inputs, kwargs, tol):
    f, tensors = function(entry, inputs, **kwargs)
    tensors = tuple(t.clone().requires_grad_() for t in tensors)
    assert torch.autograd.gradcheck(f, tensors, **{**dict(eps=1e-6, atol=1e-9, rtol=1e-6), **tol})


def grads(entry, inputs, **kwargs):
    f, tensors = function(entry, inputs, **kwargs)
    tensors = [t.clone().requires_grad_() for t in tensors]
    return dict(zip(SPECS[entry][0], torch.autograd.grad(f(*tensors).sum(), tensors)))


@pytest.mark.parametrize("nadir", [True, False])
def test_layer_past_the_cut_off_hides_the_surface_from_the_gradient(nadir):
    # gradcheck passes trivially where gradients vanish; here they vanish only
    # behind the layer of depth 100: the layer below it and the surface.
    inputs = thermal_los_column(1, 4, tau=[0.5, 5.0, 100.0, 0.3], scaling=0.0)
    g = grads("thermal_fo", inputs, do_nadir=nadir)
    assert (g["tau"][0, :2] != 0).all() and g["tau"][0, 3] == 0
    assert g["emissivity"][0] == 0 and g["surfbb"][0] == 0
    assert (g["planck"][0, :3] != 0).all()


def test_beam_past_the_cut_off_passes_no_gradient_to_the_surface():
    # The beam reaches the surface through 52.2 / 0.5 > 88: the albedo has no gradient, the layers above do.
    inputs = solar_los_column(1, 4, tau=[0.2, 2.0, 10.0, 40.0], scaling=0.0, mu0=0.5)
    g = grads("solar_fo", inputs, do_nadir=True)
    assert g["albedo"][0] == 0
    assert (g["tau"] != 0).all() and (g["exact_scatter"] != 0).all()


# ---- closed forms and the plane-parallel entry ------------------------------------------------------

def test_single_absorbing_nadir_layer_against_its_closed_form():
    # I = B0 (1 - e) + (B1 - B0) h(t) + eps Bs e,  e = exp(-t),  h(t) = (1 - e (1 + t)) / t,
    # h'(t) = (t^2 e - (1 - e (1 + t))) / t^2.
    t, b0, b1, bs, eps = 0.8, 2.0, 5.0, 4.5, 0.7
    inputs = thermal_los_column(1, 1, tau=t, omega=0.0, planck=[b0, b1], surfbb=bs, emissivity=eps)
    g = grads("thermal_fo", inputs, do_nadir=True)
    e = math.exp(-t)
    h = (1 - e * (1 + t)) / t
    dh = (t * t * e - (1 - e * (1 + t))) / (t * t)
    expected = dict(tau=b0 * e + (b1 - b0) * dh - eps * bs * e, planck=[1 - e - h, h], surfbb=eps * e,
                    emissivity=bs * e)
    for key, value in expected.items():
        torch.testing.assert_close(g[key].flatten(), torch.tensor(value, dtype=D).flatten(), rtol=1e-10, atol=0,
                                   msg=key)
    # omega enters through the depth t (1 - w f) and the factor 1 - w: dI/dw = -f t dI/dt - (B0 (1 - e) + (B1 - B0) h).
    f = inputs["scaling"].item()
    torch.testing.assert_close(g["omega"].item(), -f * t * expected["tau"] - (b0 * (1 - e) + (b1 - b0) * h),
                               rtol=1e-10, atol=0)


PP_NAMES = dict(albedo="surface_reflectance")


@pytest.mark.parametrize("profile", [False, True])
def test_spherical_nadir_gradient_in_its_plane_parallel_limit(profile):
    # The plane-parallel entry's backward is other code: the two agree where the models do.
    inputs = solar_los_column(3, 5, seed=9)
    spherical = grads("solar_fo", inputs, do_nadir=True, return_profile=profile)
    pp_inputs = {PP_NAMES.get(k, k): inputs[k] for k in SOLAR_FO_INPUTS}
    plane = grads("solar_fo_plane_parallel", pp_inputs, mu0=inputs["mu0"], user_stream=1.0,
                  return_profile=profile)
    for key in SOLAR_FO_INPUTS:
        torch.testing.assert_close(spherical[key], plane[PP_NAMES.get(key, key)], rtol=1e-9, atol=1e-14, msg=key)


def test_spherical_slant_gradient_in_its_plane_parallel_limit():
    # Thin shells on a huge planet: the slant view is a plane-parallel one.
    view = 40.0
    inputs = solar_los_column(3, 4, seed=10)
    heights = torch.linspace(16.0, 0.0, 5, dtype=D)
    inputs["rayconv"], inputs["cota"], inputs["cotfine"], inputs["csqfine"] = \
        line_of_sight(heights, inputs["xfine"], view, radius=1e9)
    spherical = grads("solar_fo", inputs, do_nadir=False)
    pp_inputs = {PP_NAMES.get(k, k): inputs[k] for k in SOLAR_FO_INPUTS}
    plane = grads("solar_fo_plane_parallel", pp_inputs, mu0=inputs["mu0"], user_stream=math.cos(math.radians(view)))
    for key in SOLAR_FO_INPUTS:
        torch.testing.assert_close(spherical[key], plane[PP_NAMES.get(key, key)], rtol=1e-5, atol=1e-12, msg=key)


@pytest.mark.parametrize("nadir", [True, False])
def test_isothermal_black_column_has_no_planck_gradient_but_its_total(nadir):
    # An isothermal non-scattering column above a black surface of the same
    # temperature radiates B whatever its layers: the radiance depends on B
    # alone, with dI/dB summed over the levels and the surface equal to 1.
    b = 2.7
    inputs = thermal_los_column(2, 5, seed=11, omega=0.0, planck=b, surfbb=b, emissivity=1.0)
    g = grads("thermal_fo", inputs, do_nadir=nadir)
    tol = dict(rtol=0, atol=1e-9)
    torch.testing.assert_close(g["tau"], torch.zeros_like(g["tau"]), **tol)
    torch.testing.assert_close(g["planck"].sum(1) + g["surfbb"], torch.ones(2, dtype=D), **tol)


# ---- the host-run CUDA backward against the CPU one -------------------------------------------------

def host_cotangent(grad_out):
    return grad_out if grad_out.dim() == 2 else grad_out[:, None]


def host_cases(test):
    """Row counts, both lines of sight and each output layout."""
    for mark in (pytest.mark.parametrize("rows", [0, 1, 9, 70]),
                 pytest.mark.parametrize("nadir", [True, False], ids=["nadir", "slant"]),
                 pytest.mark.parametrize("components,profile", [(False, False), (True, False), (True, True)],
                                         ids=["top", "components", "profile"])):
        test = mark(test)
    return test


@host_cases
def test_host_run_thermal_backward_equals_cpu_backward(native, helpers, scalar_rows, dtype, rows, nadir, components,
                                                        profile):
    nlay = 6
    inputs = thermal_los_column(rows, nlay, dtype)
    inputs["tau"][:, 2] = 0.0  # an empty layer
    inputs["tau"][1::2, 4] = 100.0  # past the cut-off
    rayconv = inputs.pop("rayconv")
    out = ops.thermal_fo(**inputs, rayconv=rayconv, do_nadir=nadir, return_components=components,
                         return_profile=profile)
    grad_out = torch.randn(out.shape, generator=torch.Generator().manual_seed(3)).to(dtype)
    flags = (nadir, True, True, components, profile)
    expected = native._thermal_fo_backward(grad_out, *inputs.values(), rayconv, *flags)
    heights = inputs["heights"]
    tables = [heights[:-1] - heights[1:]] + [inputs[k] for k in ("xfine", "wfine", "cota", "cotfine", "csqfine")]
    packed = torch.full((rows, 4 * nlay + 3), float("nan"), dtype=dtype)
    helpers.host_cuda.thermal_fo_backward(packed, [inputs[k] for k in THERMAL_INPUTS] + [host_cotangent(grad_out)],
                                          tables, rayconv, *flags)
    assert torch.equal(packed, packed_grads(expected))


@host_cases
def test_host_run_solar_backward_equals_cpu_backward(native, helpers, scalar_rows, dtype, rows, nadir, components,
                                                      profile):
    nlay = 6
    inputs = solar_los_column(rows, nlay, dtype, mu0=0.5)
    inputs["tau"][1::2, 4] = 50.0  # the beam past the cut-off below
    scalars = [inputs.pop(k) for k in ("mu0", "rayconv", "ntrav_nl")]
    out = ops.solar_fo(**inputs, mu0=scalars[0], rayconv=scalars[1], ntrav_nl=scalars[2], do_nadir=nadir,
                       return_components=components, return_profile=profile)
    grad_out = torch.randn(out.shape, generator=torch.Generator().manual_seed(4)).to(dtype)
    flags = (nadir, components, profile)
    expected = native._solar_fo_backward(grad_out, *inputs.values(), *scalars, *flags)
    packed = torch.full((rows, 4 * nlay + 2), float("nan"), dtype=dtype)
    helpers.host_cuda.solar_fo_backward(packed, [inputs[k] for k in SOLAR_FO_INPUTS] + [host_cotangent(grad_out)],
                                        [inputs[k] for k in SOLAR_TABLES], *scalars, *flags)
    tau, omega, scaling, albedo, flux, exact = expected
    assert torch.equal(packed, packed_grads([tau, omega, scaling, exact, albedo, flux]))


# ---- what is refused ---------------------------------------------------------------------------------

TABLES = [("thermal_fo", thermal_los_column, table, THERMAL_INPUTS)
          for table in ("heights", "xfine", "wfine", "cota", "cotfine", "csqfine")] + \
         [("solar_fo", solar_los_column, table, SOLAR_FO_INPUTS)
          for table in ("inv_layer_thickness", "sunpathsnl", "cota", "cotfine", "csqfine", "wfine", "xfine",
                        "sunpathsfine")]


@pytest.mark.parametrize("entry,maker,table,wrt", TABLES, ids=[f"{t[0]} {t[2]}" for t in TABLES])
def test_gradient_of_a_geometry_table_is_refused_by_name(entry, maker, table, wrt):
    inputs = maker(2, 3)
    inputs[table] = inputs[table].clone().requires_grad_()
    message = (f"tarnel.{entry}: input '{table}' is not differentiable (gradients are with respect to "
               f"{', '.join(wrt)}); detach it")
    with pytest.raises(RuntimeError, match=re.escape(message)):
        getattr(ops, entry)(**inputs, do_nadir=False)
    with torch.no_grad():
        getattr(ops, entry)(**inputs, do_nadir=False)


@pytest.mark.parametrize("components,profile,shape,message", [
    (False, False, (5, 1), "(rows,)"),
    (True, False, (5,), "(rows, 3)"),
    (False, True, (5, 4), "(rows, nlay + 1)"),
    (True, True, (5, 5), "(rows, 3 (nlay + 1))"),
])
def test_wrong_grad_out_shape_is_refused(native, components, profile, shape, message):
    inputs = thermal_los_column(5, 4)
    rayconv = inputs.pop("rayconv")
    with pytest.raises(RuntimeError, match=re.escape(f"thermal_fo_backward grad_out must have shape {message}")):
        native._thermal_fo_backward(torch.ones(shape, dtype=D), *inputs.values(), rayconv, True, True, False,
                                    components, profile)
    inputs = solar_los_column(5, 4)
    scalars = [inputs.pop(k) for k in ("mu0", "rayconv", "ntrav_nl")]
    with pytest.raises(RuntimeError, match=re.escape(f"solar_fo_backward grad_out must have shape {message}")):
        native._solar_fo_backward(torch.ones(shape, dtype=D), *inputs.values(), *scalars, True, components, profile)
