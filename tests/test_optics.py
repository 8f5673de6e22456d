"""Layer optics: phase functions and moments by quadrature, mixing, and exact_scatter through the first-order model."""
import math

import pytest
import scipy.integrate
import scipy.special
import torch

import tarnel
from tarnel import _morvane, optics

D = torch.float64


def sphere_mean(function):
    """(1/2) integral over mu in [-1, 1], by adaptive quadrature."""
    value, _ = scipy.integrate.quad(function, -1.0, 1.0, epsabs=1e-13, epsrel=1e-13, limit=200, points=[0.9, 0.99])
    return value / 2


def hg(mu, g):
    return optics.henyey_greenstein(mu, g).item()


def rayleigh_p(mu, rho):
    return optics.rayleigh_phase(mu, rho).item()


PHASES = [("hg", hg, g) for g in (-0.7, 0.0, 0.3, 0.85, 0.95)] + \
         [("rayleigh", rayleigh_p, rho) for rho in (0.0, 0.0279, 0.3)]


# ---- phase functions ----------------------------------------------------------------

@pytest.mark.parametrize("phase,parameter", [p[1:] for p in PHASES], ids=[f"{p[0]}-{p[2]}" for p in PHASES])
def test_phase_functions_average_to_one_over_the_sphere(phase, parameter):
    assert sphere_mean(lambda mu: phase(mu, parameter)) == pytest.approx(1.0, rel=1e-11)


@pytest.mark.parametrize("phase,parameter", [p[1:] for p in PHASES], ids=[f"{p[0]}-{p[2]}" for p in PHASES])
def test_moments_are_the_legendre_projections(phase, parameter):
    nmoments = 7
    if phase is hg:
        moments = optics.henyey_greenstein_moments(parameter, nmoments)
    else:
        moments = optics.rayleigh_moments(parameter, nmoments)
    assert moments.shape == (nmoments,)
    for l in range(nmoments):
        projected = sphere_mean(lambda mu: phase(mu, parameter) * scipy.special.eval_legendre(l, mu))
        assert moments[l].item() == pytest.approx(projected, rel=1e-9, abs=1e-12), l


@pytest.mark.parametrize("g", [-0.6, 0.2, 0.9])
def test_henyey_greenstein_forward_and_backward_values(g):
    assert hg(1.0, g) == pytest.approx((1 + g) / (1 - g) ** 2, rel=1e-14)
    assert hg(-1.0, g) == pytest.approx((1 - g) / (1 + g) ** 2, rel=1e-14)


def test_rayleigh_without_depolarization_is_three_quarters_one_plus_cos_squared():
    mu = torch.linspace(-1, 1, 11, dtype=D)
    torch.testing.assert_close(optics.rayleigh_phase(mu), 0.75 * (1 + mu ** 2), rtol=1e-15, atol=0)
    assert optics.rayleigh_moments().tolist() == [1.0, 0.0, pytest.approx(0.1, rel=1e-15)]


@pytest.mark.parametrize("rho", [0.0279, 0.1, 0.5])
def test_depolarized_rayleigh_matches_chandrasekhars_form(rho):
    # With gamma = rho / (2 - rho): 3 / (4 (1 + 2 gamma)) ((1 + 3 gamma) + (1 - gamma) cos^2).
    gamma = rho / (2 - rho)
    mu = torch.linspace(-1, 1, 9, dtype=D)
    expected = 3 / (4 * (1 + 2 * gamma)) * ((1 + 3 * gamma) + (1 - gamma) * mu ** 2)
    torch.testing.assert_close(optics.rayleigh_phase(mu, rho), expected, rtol=1e-14, atol=0)


def test_moment_shapes_and_counts():
    g = torch.tensor([[0.1, 0.5, 0.9], [-0.2, 0.0, 0.7]], dtype=torch.float32)
    moments = optics.henyey_greenstein_moments(g, 4)
    assert moments.shape == (2, 3, 4) and moments.dtype == torch.float32
    assert optics.rayleigh_moments(torch.zeros(5), 2).shape == (5, 2)
    assert optics.rayleigh_moments(0.0, 1).tolist() == [1.0]
    for make in (lambda: optics.henyey_greenstein_moments(0.5, 0), lambda: optics.rayleigh_moments(0.0, 0)):
        with pytest.raises(ValueError, match="nmoments"):
            make()


# ---- delta-M ------------------------------------------------------------------------

def test_delta_m_factor_takes_the_moment_of_the_stream_count():
    g = torch.tensor([0.0, 0.5, 0.85], dtype=D)
    moments = optics.henyey_greenstein_moments(g, 9)
    torch.testing.assert_close(optics.delta_m_factor(moments), g ** 2, rtol=1e-15, atol=0)
    torch.testing.assert_close(optics.delta_m_factor(moments, 8), g ** 8, rtol=1e-14, atol=0)
    assert optics.delta_m_factor(optics.rayleigh_moments()).item() == pytest.approx(0.1, rel=1e-15)
    assert optics.delta_m_factor(optics.rayleigh_moments(0.0, 5), 4).item() == 0.0


@pytest.mark.parametrize("nstreams,nmoments,message", [(3, 5, "even"), (0, 5, "even"), (2, 2, "needs moment 2"),
                                                       (4, 4, "needs moment 4")])
def test_delta_m_factor_refuses_bad_stream_counts(nstreams, nmoments, message):
    with pytest.raises(ValueError, match=message):
        optics.delta_m_factor(optics.henyey_greenstein_moments(0.5, nmoments), nstreams)


# ---- mixing -------------------------------------------------------------------------

def layer_mixture(rows=3, nlay=4, scattering_cosine=None, seed=0):
    gen = torch.Generator().manual_seed(seed)
    rand = lambda: torch.rand(rows, nlay, generator=gen, dtype=D)
    return [optics.absorber(2 * rand()),
            optics.rayleigh(0.3 * rand(), depolarization=0.0279, scattering_cosine=scattering_cosine),
            optics.scatterer(rand(), 0.8 + 0.2 * rand(), 0.7, scattering_cosine=scattering_cosine),
            optics.scatterer(3 * rand(), 0.999999, 0.85, scattering_cosine=scattering_cosine)]


def test_mixed_moments_are_those_of_the_mixed_phase_function():
    parts = layer_mixture(rows=1, nlay=2, scattering_cosine=0.0)
    mixed = optics.mix(parts)
    for layer in range(2):
        weights = [(p.omega * p.tau)[0, layer].item() for p in parts]
        pick = lambda t: t[0, layer].item()
        # The phase function of the mixture: the scattering-weighted sum of the constituents'.
        phase = lambda mu: (weights[1] * rayleigh_p(mu, 0.0279) + weights[2] * hg(mu, 0.7)
                            + weights[3] * hg(mu, 0.85)) / sum(weights)
        assert pick(mixed.asymm) == pytest.approx(sphere_mean(lambda mu: phase(mu) * mu), rel=1e-10)
        chi2 = sphere_mean(lambda mu: phase(mu) * scipy.special.eval_legendre(2, mu))
        assert pick(mixed.scaling) == pytest.approx(chi2, rel=1e-10)
        assert pick(mixed.phase) == pytest.approx(phase(0.0), rel=1e-14)
        assert pick(mixed.omega) * pick(mixed.tau) == pytest.approx(sum(weights), rel=1e-14)


def test_splitting_a_constituent_changes_nothing():
    parts = layer_mixture(scattering_cosine=-0.4)
    halves = [optics.Optics(p.tau / 2, p.omega, p.asymm, p.scaling, p.phase) for p in parts[2:3]]
    whole, split = optics.mix(parts), optics.mix(parts[:2] + halves * 2 + parts[3:])
    for a, b in zip(whole, split):
        torch.testing.assert_close(a, b, rtol=1e-14, atol=1e-15)
    alone = optics.mix(parts[2:3])
    for a, b in zip(alone, parts[2]):
        torch.testing.assert_close(a, b, rtol=1e-15, atol=0)


def test_transparent_and_purely_absorbing_layers():
    tau = torch.tensor([[0.0, 0.5, 0.0]], dtype=D, requires_grad=True)
    aerosol_tau = torch.tensor([[0.0, 0.0, 0.2]], dtype=D, requires_grad=True)
    mixed = optics.mix([optics.absorber(tau), optics.scatterer(aerosol_tau, 0.9, 0.7, scattering_cosine=0.5)])
    assert mixed.tau.tolist() == [[0.0, 0.5, 0.2]]
    assert mixed.omega.tolist() == [[0.0, 0.0, pytest.approx(0.9)]]
    assert mixed.asymm[0, :2].tolist() == mixed.scaling[0, :2].tolist() == mixed.phase[0, :2].tolist() == [0.0, 0.0]
    grads = torch.autograd.grad(sum(v.sum() for v in mixed), [tau, aerosol_tau])
    assert all(torch.isfinite(g).all() for g in grads)


def test_mix_broadcasts_and_keeps_dtype():
    column = torch.linspace(0.01, 0.1, 5, dtype=torch.float32)[None, :].expand(3, 5)
    mixed = optics.mix([optics.rayleigh(column), optics.scatterer(torch.full((3, 1), 0.2), 0.95, 0.8),
                        optics.absorber(0.05)])
    assert all(v.shape == (3, 5) and v.dtype == torch.float32 for v in mixed[:4]) and mixed.phase is None
    with pytest.raises(ValueError, match="at least one"):
        optics.mix([])


# ---- exact_scatter through the first-order model -------------------------------------

def first_order(layers, mu0, mu, flux=1.7, use_scaling=False):
    mixed = [optics.mix(constituents) for constituents in layers]
    stack = lambda field: torch.cat([getattr(m, field) for m in mixed], dim=1)
    scaling = stack("scaling") if use_scaling else torch.zeros_like(stack("tau"))
    scatter = optics.exact_scatter(stack("omega"), stack("phase"), scaling if use_scaling else None)
    rows = scaling.shape[0]
    return _morvane.solar_fo_plane_parallel(stack("tau"), stack("omega"), scaling,
                                            torch.zeros(rows, dtype=D), torch.full((rows,), flux, dtype=D),
                                            scatter, mu0=mu0, user_stream=mu)


def single_scattering(layers, mu0, mu, flux=1.7):
    """Closed form over a black surface: layer by layer
    F/(4 pi) (sum omega_i tau_i P_i / tau) mu0/(mu0 + mu) (1 - e^{-tau m}) e^{-(depth above) m}."""
    m = 1 / mu0 + 1 / mu
    total, above = 0.0, 0.0
    for tau, scattering_phase in layers:   # scattering_phase = sum omega_i tau_i P_i
        total += flux / (4 * math.pi) * scattering_phase / tau * mu0 / (mu0 + mu) * (1 - math.exp(-tau * m)) \
            * math.exp(-above * m)
        above += tau
    return total


def full(value):
    return torch.full((1, 1), value, dtype=D)


def test_rayleigh_layer_gives_the_closed_form_single_scattering():
    # Sun behind the sensor: backscatter, Theta = 180 degrees, P = 3/2.
    angles = tarnel.solar_2s_angles(0.5, 30.0, 30.0, 180.0)
    cosine, mu0, mu = angles["scattering_cosine"], angles["x0"], angles["user_stream"]
    assert cosine == pytest.approx(-1.0, abs=1e-15)
    for tau in (1e-4, 0.3, 2.0):
        got = first_order([[optics.rayleigh(full(tau), scattering_cosine=cosine)]], mu0, mu).item()
        assert got == pytest.approx(single_scattering([(tau, tau * 1.5)], mu0, mu), rel=1e-13)


@pytest.mark.parametrize("sza,vza,raz", [(30.0, 30.0, 180.0), (60.0, 20.0, 0.0), (10.0, 50.0, 90.0)])
def test_mixed_layers_give_the_closed_form_single_scattering(sza, vza, raz):
    angles = tarnel.solar_2s_angles(0.5, sza, vza, raz)
    cosine, mu0, mu = angles["scattering_cosine"], angles["x0"], angles["user_stream"]
    g, omega = 0.75, 0.9
    p_rayleigh = 0.75 * (1 + cosine ** 2)
    p_hg = (1 - g * g) / (1 + g * g - 2 * g * cosine) ** 1.5
    layers = [  # (gas, Rayleigh, aerosol) thicknesses per layer
        (0.05, 0.1, 0.0), (0.3, 0.05, 0.4), (0.0, 0.02, 1.5)]
    model = [[optics.absorber(full(a)), optics.rayleigh(full(r), scattering_cosine=cosine),
              optics.scatterer(full(s), omega, g, scattering_cosine=cosine)] for a, r, s in layers]
    expected = single_scattering([(a + r + s, r * p_rayleigh + s * omega * p_hg) for a, r, s in layers], mu0, mu)
    assert first_order(model, mu0, mu).item() == pytest.approx(expected, rel=1e-13)


def test_delta_m_correction_recovers_single_scattering_of_thin_layers():
    # With the model's scaled thickness, omega P / (1 - omega f) is the single
    # scattering of the unscaled layer to first order in tau; omega P alone is
    # short by the factor 1 - omega f.
    angles = tarnel.solar_2s_angles(0.5, 40.0, 25.0, 30.0)
    cosine, mu0, mu = angles["scattering_cosine"], angles["x0"], angles["user_stream"]
    g, omega = 0.8, 0.95
    p_hg = (1 - g * g) / (1 + g * g - 2 * g * cosine) ** 1.5
    errors = []
    for tau in (1e-2, 1e-3, 1e-4):
        layer = [[optics.scatterer(full(tau), omega, g, scattering_cosine=cosine)]]
        exact = single_scattering([(tau, tau * omega * p_hg)], mu0, mu)
        errors.append(first_order(layer, mu0, mu, use_scaling=True).item() / exact - 1)
    assert abs(errors[-1]) < 1e-4 and abs(errors[0] / errors[1] - 10) < 0.5   # first order in tau
    tau = 1e-4
    layer = optics.scatterer(full(tau), omega, g, scattering_cosine=cosine)
    uncorrected = optics.exact_scatter(layer.omega, layer.phase)
    corrected = optics.exact_scatter(layer.omega, layer.phase, layer.scaling)
    assert (uncorrected / corrected).item() == pytest.approx(1 - omega * g * g, rel=1e-14)


def test_exact_scatter_of_a_layer_without_scaled_thickness_is_zero():
    omega = torch.tensor([1.0, 0.5], dtype=D, requires_grad=True)
    value = optics.exact_scatter(omega, torch.tensor([2.0, 2.0], dtype=D), torch.tensor([1.0, 0.5], dtype=D))
    assert value.tolist() == [0.0, pytest.approx(1 / 0.75)]
    assert torch.isfinite(torch.autograd.grad(value.sum(), omega)[0]).all()


# ---- tensors, dtypes, gradients -----------------------------------------------------

def test_dtype_and_device_are_kept():
    meta = torch.ones(2, 3, device="meta", dtype=torch.float32)
    results = [optics.henyey_greenstein(meta, 0.5), optics.rayleigh_phase(meta, 0.03),
               optics.henyey_greenstein_moments(meta, 3), optics.exact_scatter(meta, 1.0, meta),
               *optics.mix([optics.rayleigh(meta, scattering_cosine=0.2),
                            optics.scatterer(meta, meta, 0.5, scattering_cosine=0.2), optics.absorber(meta)])]
    assert all(r.device == meta.device and r.dtype == torch.float32 for r in results)
    assert optics.henyey_greenstein(0.3, 0.5).dtype == torch.float64


def mixture_of(tau_gas, tau_air, tau_aer, omega, g, cosine):
    return tuple(optics.mix([optics.absorber(tau_gas), optics.rayleigh(tau_air, 0.03, scattering_cosine=cosine),
                             optics.scatterer(tau_aer, omega, g, scattering_cosine=cosine)]))


GRADCHECK = [
    ("henyey_greenstein", optics.henyey_greenstein, [(-0.9, 0.1, 0.95), (0.3, -0.5, 0.8)]),
    ("henyey_greenstein_moments", lambda g: optics.henyey_greenstein_moments(g, 5), [(0.0, -0.5, 0.8)]),
    ("rayleigh_phase", optics.rayleigh_phase, [(-0.9, 0.1, 0.95), (0.0, 0.03, 0.2)]),
    ("mix", mixture_of, [(0.1, 0.0, 2.0), (0.2, 0.05, 0.0), (0.5, 0.1, 1.0), (0.9, 0.99, 0.5), (0.7, 0.0, -0.3),
                         (-0.3, 0.5, 0.9)]),
    ("exact_scatter", optics.exact_scatter, [(0.3, 0.9, 0.99), (1.5, 0.2, 4.0), (0.5, 0.64, 0.9)]),
]


@pytest.mark.parametrize("function,inputs", [g[1:] for g in GRADCHECK], ids=[g[0] for g in GRADCHECK])
def test_gradcheck(function, inputs):
    inputs = [torch.tensor(values, dtype=D, requires_grad=True) for values in inputs]
    assert torch.autograd.gradcheck(function, inputs, eps=1e-6, atol=1e-9, rtol=1e-6)
