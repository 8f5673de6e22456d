"""Plane-parallel solar first-order radiance: checks, shapes and numbers."""
import math

import mpmath

import pytest
import torch

NAME = "solar_fo_plane_parallel"


def column(rows=5, nlay=4, dtype=torch.float64, seed=0):
    g = torch.Generator().manual_seed(seed)
    rand = lambda *s: torch.rand(*s, generator=g, dtype=torch.float64).to(dtype)
    return dict(
        tau=0.05 + rand(rows, nlay),
        omega=0.2 + 0.79 * rand(rows, nlay),
        scaling=0.3 * rand(rows, nlay),
        surface_reflectance=rand(rows),
        flux_factor=1.0 + rand(rows),
        exact_scatter=0.05 + 0.5 * rand(rows, nlay),
    )


def run(native, inputs, mu0=0.6, user_stream=0.8, return_profile=False):
    return native.solar_fo_plane_parallel(**inputs, mu0=mu0, user_stream=user_stream, return_profile=return_profile)


def uniform(rows, nlay, tau, omega, scaling, reflectance, flux, exact, dtype=torch.float64):
    full = lambda v, *s: torch.full(s, v, dtype=dtype)
    return dict(tau=full(tau, rows, nlay), omega=full(omega, rows, nlay), scaling=full(scaling, rows, nlay),
                surface_reflectance=full(reflectance, rows), flux_factor=full(flux, rows),
                exact_scatter=full(exact, rows, nlay))


# ---- checks, in the order they run -------------------------------------------------

def replaced(**changes):
    def make():
        inputs = column()
        for key, value in changes.items():
            inputs[key] = value(inputs) if callable(value) else value
        return inputs
    return make


BAD_INPUTS = [
    ("integer tau", replaced(tau=torch.ones(5, 4, dtype=torch.int64)), "expects floating tensors"),
    ("integer tau with bad shape", replaced(tau=torch.ones(5, dtype=torch.int64)), "expects floating tensors"),
    ("1-d tau", replaced(tau=torch.ones(5, dtype=torch.float64)), "tau must have shape (rows, nlay)"),
    ("omega with extra dim", replaced(omega=lambda i: i["omega"][..., None]), "omega must match tau shape"),
    ("scaling transposed", replaced(scaling=lambda i: i["scaling"].t()), "scaling must match tau shape"),
    ("exact_scatter short", replaced(exact_scatter=lambda i: i["exact_scatter"][:, :3]),
     "exact_scatter must match tau shape"),
    ("omega before scaling", replaced(omega=torch.ones(1), scaling=torch.ones(1)), "omega must match tau shape"),
    ("shapes before vectors", replaced(exact_scatter=torch.ones(1), surface_reflectance=torch.ones(1)),
     "exact_scatter must match tau shape"),
    ("reflectance as column", replaced(surface_reflectance=lambda i: i["surface_reflectance"][:, None]),
     "surface_reflectance must have shape (rows,)"),
    ("reflectance as scalar", replaced(surface_reflectance=torch.tensor(0.5, dtype=torch.float64)),
     "surface_reflectance must have shape (rows,)"),
    ("flux_factor wrong rows", replaced(flux_factor=torch.ones(4, dtype=torch.float64)),
     "flux_factor must have shape (rows,)"),
    ("vectors before dtypes", replaced(flux_factor=torch.ones(4), omega=lambda i: i["omega"].float()),
     "flux_factor must have shape (rows,)"),
    ("float omega", replaced(omega=lambda i: i["omega"].float()), "tensors must share dtype"),
    ("float exact_scatter", replaced(exact_scatter=lambda i: i["exact_scatter"].float()), "tensors must share dtype"),
    ("meta scaling", replaced(scaling=lambda i: i["scaling"].to("meta")), "tensors must share device"),
    ("dtype reported before device", replaced(scaling=lambda i: i["scaling"].float().to("meta")),
     "tensors must share dtype"),
]


@pytest.mark.parametrize("make,tail", [case[1:] for case in BAD_INPUTS], ids=[case[0] for case in BAD_INPUTS])
def test_bad_inputs_fail_with_their_message(native, make, tail):
    with pytest.raises(RuntimeError) as error:
        run(native, make())
    assert str(error.value) == f"{NAME} {tail}"


def test_other_device_type_is_refused(native):
    inputs = {k: v.to("meta") for k, v in column().items()}
    with pytest.raises(RuntimeError) as error:
        run(native, inputs)
    assert str(error.value) == "tarnel native backend supports CPU and CUDA tensors only"


@pytest.mark.parametrize("half,spelled", [(torch.float16, "Half"), (torch.bfloat16, "BFloat16")])
def test_dtype_without_kernel_is_not_implemented(native, half, spelled):
    inputs = {k: v.to(half) for k, v in column().items()}
    with pytest.raises(NotImplementedError) as error:
        run(native, inputs)
    assert str(error.value) == f"\"tarnel_{NAME}_cpu\" not implemented for '{spelled}'"


# ---- shapes and the row frame ------------------------------------------------------

@pytest.mark.parametrize("rows,nlay", [(5, 4), (0, 4), (3, 0), (0, 0)])
def test_output_shapes(native, rows, nlay, dtype):
    inputs = column(rows, nlay, dtype)
    top = run(native, inputs)
    profile = run(native, inputs, return_profile=True)
    assert top.shape == (rows,) and profile.shape == (rows, nlay + 1)
    assert top.dtype == profile.dtype == dtype
    assert torch.equal(profile[:, 0], top)


def test_non_contiguous_inputs_equal_contiguous_copies(native):
    inputs = column(rows=6, nlay=5)
    strided = {
        "tau": inputs["tau"].t().contiguous().t(),                       # column-major
        "omega": torch.stack([inputs["omega"], inputs["omega"]], 2)[..., 1],  # element stride 2
        "surface_reflectance": torch.stack([inputs["surface_reflectance"]] * 2, 1)[:, 0],  # stride 2
        "flux_factor": inputs["flux_factor"].flip(0).flip(0),
    }
    assert not strided["tau"].is_contiguous() and not strided["surface_reflectance"].is_contiguous()
    for profile in (False, True):
        expected = run(native, inputs, return_profile=profile)
        assert torch.equal(run(native, {**inputs, **strided}, return_profile=profile), expected)


def test_one_thread_is_bit_identical_to_two(native, threads, dtype):
    inputs = column(rows=4001, nlay=16, dtype=dtype)
    torch.set_num_threads(1)
    one = run(native, inputs, return_profile=True)
    torch.set_num_threads(2)
    two = run(native, inputs, return_profile=True)
    assert torch.equal(one, two)


def test_fewer_rows_than_threads(native, threads):
    torch.set_num_threads(2)
    inputs = column(rows=1, nlay=3)
    torch.set_num_threads(1)
    assert torch.equal(run(native, inputs), run(native, inputs))


# ---- numbers against closed forms --------------------------------------------------

def test_single_layer_against_textbook_single_scattering(native):
    mu0, mu, tau, omega, f, rho, flux, p = 0.55, 0.83, 0.37, 0.9, 0.2, 0.3, 1.7, 0.42
    scaled = (1 - omega * f) * tau
    t0, t = math.exp(-scaled / mu0), math.exp(-scaled / mu)
    # Layer: F/(4π) · P · μ0/(μ0 + μ) · (1 − e^{−τ'(1/μ0 + 1/μ)});
    # Lambertian surface: ρ μ0 F/π · e^{−τ'/μ0} · e^{−τ'/μ}.
    atmosphere = flux / (4 * math.pi) * p * mu0 / (mu0 + mu) * (1 - t0 * t)
    surface = rho * mu0 * flux / math.pi * t0 * t
    inputs = uniform(1, 1, tau, omega, f, rho, flux, p)
    assert run(native, inputs, mu0, mu).item() == pytest.approx(atmosphere + surface, rel=1e-14)
    profile = run(native, inputs, mu0, mu, return_profile=True)[0]
    assert profile[1].item() == pytest.approx(rho * mu0 * flux / math.pi * t0, rel=1e-14)


def single_scattering_sum(inputs, row, mu0, mu):
    """The layered single-scattering sum in 40 digits: each layer's source
    E (e^{-D_n s} - e^{-D_{n+1} s}) mu0 / (mu0 + mu), s = 1/mu0 + 1/mu, and
    the surface's 4 rho mu0 e^{-D s}, all times F / (4 pi)."""
    mpmath.mp.dps = 40
    mu0, mu = mpmath.mpf(mu0), mpmath.mpf(mu)
    s = 1 / mu0 + 1 / mu
    depth, total = mpmath.mpf(0), mpmath.mpf(0)
    for t, w, f, e in zip(*(inputs[k][row].tolist() for k in ("tau", "omega", "scaling", "exact_scatter"))):
        below = depth + (1 - mpmath.mpf(w) * mpmath.mpf(f)) * mpmath.mpf(t)
        total += mpmath.mpf(e) * (mpmath.exp(-depth * s) - mpmath.exp(-below * s)) * mu0 / (mu0 + mu)
        depth = below
    total += 4 * mpmath.mpf(inputs["surface_reflectance"][row].item()) * mu0 * mpmath.exp(-depth * s)
    return total * mpmath.mpf(inputs["flux_factor"][row].item()) / (4 * mpmath.pi)


@pytest.mark.parametrize("dtype,rtol", [(torch.float64, 1e-13), (torch.float32, 1e-6)])
def test_layered_column_against_high_precision(native, dtype, rtol):
    # Thin layers (where the source is a small difference) beside thick ones
    # (whose paths pass the exponential's cut-off below them).
    inputs = column(rows=4, nlay=12, dtype=dtype, seed=3)
    depths = torch.tensor([1e-7, 3e-4, 0.02, 0.5, 2.0, 1e-5, 0.1, 8.0, 1e-3, 40.0, 0.3, 1e-6], dtype=torch.float64)
    inputs["tau"] = (depths * torch.tensor([[1.0], [0.01], [1e-4], [0.3]], dtype=torch.float64)).to(dtype)
    top = run(native, inputs, mu0=0.45, user_stream=0.7).double()
    profile = run(native, inputs, mu0=0.45, user_stream=0.7, return_profile=True)
    for row in range(4):
        assert top[row].item() == pytest.approx(float(single_scattering_sum(inputs, row, 0.45, 0.7)), rel=rtol)
    assert torch.equal(profile[:, 0].double(), top)


def test_splitting_a_layer_does_not_change_the_radiance(native):
    whole = uniform(2, 1, 0.8, 0.7, 0.1, 0.25, 1.3, 0.3)
    split = uniform(2, 8, 0.1, 0.7, 0.1, 0.25, 1.3, 0.3)
    assert torch.allclose(run(native, split), run(native, whole), rtol=1e-13, atol=0)


def test_profile_level_is_the_column_below_lit_by_the_attenuated_beam(native):
    mu0 = 0.6
    inputs = column(rows=3, nlay=6)
    profile = run(native, inputs, mu0=mu0, return_profile=True)
    scaled = (1 - inputs["omega"] * inputs["scaling"]) * inputs["tau"]
    for level in range(1, 6):
        beam = torch.exp(-scaled[:, :level].sum(1) / mu0)
        below = {k: (v[:, level:] if v.dim() == 2 else v) for k, v in inputs.items()}
        below["flux_factor"] = inputs["flux_factor"] * beam
        assert torch.allclose(profile[:, level], run(native, below, mu0=mu0), rtol=1e-13, atol=0)


def test_column_without_layers_is_the_lambertian_surface(native, dtype):
    inputs = uniform(3, 0, 0, 0, 0, 0.4, 2.0, 0, dtype)
    expected = 0.7 * 4 * 0.4 * 2.0 * 0.25 / math.pi
    for profile in (False, True):
        result = run(native, inputs, mu0=0.7, return_profile=profile)
        assert torch.allclose(result.reshape(3), torch.full((3,), expected, dtype=dtype), rtol=1e-6)


@pytest.mark.parametrize("user_stream", [0.0, 1e-13, -1e-13])
def test_horizontal_view_sees_only_its_own_layer(native, user_stream):
    mu0 = 0.5
    inputs = column(rows=2, nlay=4)
    g = inputs["flux_factor"] * 0.25 / math.pi
    scaled = (1 - inputs["omega"] * inputs["scaling"]) * inputs["tau"]
    beam = torch.exp(-torch.cat([torch.zeros(2, 1, dtype=torch.float64), scaled.cumsum(1)], 1) / mu0)
    profile = run(native, inputs, mu0=mu0, user_stream=user_stream, return_profile=True)
    assert torch.allclose(profile[:, :4], inputs["exact_scatter"] * beam[:, :4] * g[:, None], rtol=1e-14)
    surface = mu0 * 4 * inputs["surface_reflectance"] * beam[:, 4] * g
    assert torch.allclose(profile[:, 4], surface, rtol=1e-14)
    assert torch.allclose(run(native, inputs, mu0=mu0, user_stream=user_stream), inputs["exact_scatter"][:, 0] * g)


def test_beam_cut_off_beyond_slant_optical_depth_88(native):
    # A non-scattering column over a white surface, with the beam's slant depth
    # to the surface just past 88 and just short of it: past it the surface is
    # exactly dark, short of it the (tiny) reflected beam still arrives.
    mu0 = 0.5
    for total, dark in ((44.25, True), (43.75, False)):
        inputs = uniform(1, 2, total / 2, 0.0, 0.0, 1.0, 1.0, 0.0)
        surface = run(native, inputs, mu0, 1.0).item()
        expected = mu0 * math.exp(-total / mu0) * math.exp(-total) / math.pi
        assert surface == (0.0 if dark else pytest.approx(expected, rel=1e-12))


def test_view_cut_off_hides_everything_below(native):
    inputs = uniform(1, 2, 45.0, 0.0, 0.0, 1.0, 1.0, 0.3)
    profile = run(native, inputs, mu0=1.0, user_stream=0.5, return_profile=True)[0]
    # Layer 0's view path is 90 > 88: level 0 sees layer 0 alone.
    only_layer0 = 0.3 * (1 - 0.0) / (0.5 + 1) * 0.25 / math.pi
    assert profile[0].item() == pytest.approx(only_layer0, rel=1e-14)


def test_float_agrees_with_double(native):
    inputs = column(rows=200, nlay=30)
    single = {k: v.float() for k, v in inputs.items()}
    for profile in (False, True):
        exact = run(native, inputs, return_profile=profile)
        assert torch.allclose(run(native, single, return_profile=profile).double(), exact, rtol=2e-5, atol=0)
