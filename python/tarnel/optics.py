"""Single-scattering optics of the layers: phase functions, their Legendre
moments, delta-M factors, mixing of constituents and the ``exact_scatter``
input of the first-order models.

Conventions used throughout:

- A phase function P(Theta) of the scattering angle Theta is normalised to
  average 1 over the sphere, (1/2) integral_{-1}^{1} P(mu) d mu = 1, so that an
  isotropic scatterer has P = 1 and Rayleigh scattering P = 3/4 (1 + cos^2).
- Its Legendre moments chi_l are those of P = sum_l (2 l + 1) chi_l P_l(cos Theta),
  i.e. chi_l = (1/2) integral P(mu) P_l(mu) d mu: chi_0 = 1 and chi_1 = g, the
  asymmetry factor. The "(2l+1)-weighted" moments beta_l = (2 l + 1) chi_l
  (P = sum beta_l P_l, beta_0 = 1, beta_1 = 3 g) are the other common
  convention; multiply by 2 l + 1 to convert.
- Layer optics are per layer, broadcastable to (rows, nlay): extinction
  optical thickness tau (dimensionless), single-scattering albedo omega,
  asymmetry factor g (the models' ``asymm``) and delta-M factor f (the
  models' ``scaling``).

Every function takes tensors or Python numbers, broadcasts them, and returns
tensors of the floating dtype of the tensor arguments (float64 when all are
numbers) on their device; all are differentiable.
"""
from typing import NamedTuple, Optional, Sequence

import torch

from tarnel._tensors import as_tensors as _as_tensors

__all__ = [
    "henyey_greenstein", "henyey_greenstein_moments", "rayleigh_phase", "rayleigh_moments",
    "delta_m_factor", "Optics", "absorber", "rayleigh", "scatterer", "mix", "exact_scatter",
]


def _ratio(numerator, denominator):
    """numerator / denominator, and 0 where the denominator is 0 (with a zero
    gradient there rather than NaN)."""
    nonzero = denominator != 0
    safe = torch.where(nonzero, denominator, torch.ones_like(denominator))
    return torch.where(nonzero, numerator / safe, torch.zeros_like(numerator / safe))


# ---- phase functions and moments ----------------------------------------------------

def henyey_greenstein(cos_theta, g):
    """Henyey-Greenstein phase function.

    P(Theta) = (1 - g^2) / (1 + g^2 - 2 g cos Theta)^(3/2), averaging to 1 over
    the sphere.

    Args:
        cos_theta: cosine of the scattering angle (1 forward, -1 back),
            any shape.
        g: asymmetry factor, -1 < g < 1; broadcast against ``cos_theta``.

    Returns:
        P, dimensionless, of the broadcast shape.
    """
    mu, g = _as_tensors(cos_theta, g)
    return (1.0 - g * g) / (1.0 + g * g - 2.0 * g * mu) ** 1.5


def henyey_greenstein_moments(g, nmoments):
    """Legendre moments chi_l = g^l, l = 0 ... nmoments - 1, of the
    Henyey-Greenstein phase function (weighted moments: (2 l + 1) g^l).

    Args:
        g: asymmetry factor, any shape.
        nmoments: number of moments (>= 1).

    Returns:
        Tensor of shape ``g.shape + (nmoments,)``; moment l at ``[..., l]``.
    """
    if nmoments < 1:
        raise ValueError(f"nmoments must be at least 1, got {nmoments}")
    (g,) = _as_tensors(g)
    # Repeated products: pow(g, 0) would give a NaN gradient at g = 0.
    moments = [torch.ones_like(g)]
    for _ in range(1, nmoments):
        moments.append(moments[-1] * g)
    return torch.stack(moments, dim=-1)


def rayleigh_phase(cos_theta, depolarization=0.0):
    """Rayleigh phase function with the depolarisation correction.

    P(Theta) = 3 / (2 (2 + rho)) ((1 + rho) + (1 - rho) cos^2 Theta), which is
    3/4 (1 + cos^2 Theta) for rho = 0 and averages to 1 over the sphere
    (Hansen and Travis 1974, chi_2 = (1 - rho) / (5 (2 + rho))).

    Args:
        cos_theta: cosine of the scattering angle.
        depolarization: depolarisation factor rho of the scattering molecules
            (about 0.028 for air; 0 for ideal isotropic molecules); broadcast
            against ``cos_theta``.

    Returns:
        P, dimensionless, of the broadcast shape.
    """
    mu, rho = _as_tensors(cos_theta, depolarization)
    return 1.5 / (2.0 + rho) * ((1.0 + rho) + (1.0 - rho) * mu * mu)


def rayleigh_moments(depolarization=0.0, nmoments=3):
    """Legendre moments of :func:`rayleigh_phase`: chi_0 = 1, chi_1 = 0,
    chi_2 = (1 - rho) / (5 (2 + rho)) (0.1 for rho = 0), all higher ones 0.
    The weighted moment beta_2 = 5 chi_2 is (1 - rho) / (2 + rho).

    Args:
        depolarization: depolarisation factor rho, any shape.
        nmoments: number of moments returned (>= 1), zero-padded beyond l = 2.

    Returns:
        Tensor of shape ``rho.shape + (nmoments,)``.
    """
    if nmoments < 1:
        raise ValueError(f"nmoments must be at least 1, got {nmoments}")
    (rho,) = _as_tensors(depolarization)
    zero = torch.zeros_like(rho)
    moments = [torch.ones_like(rho), zero, (1.0 - rho) / (5.0 * (2.0 + rho))]
    moments += [zero] * (nmoments - 3)
    return torch.stack(moments[:nmoments], dim=-1)


def delta_m_factor(moments, nstreams=2):
    """Delta-M truncation factor f = chi_{nstreams} (Wiscombe 1977).

    With ``nstreams`` computational streams in all (nstreams / 2 per
    hemisphere) the scaled phase function keeps the moments below
    ``nstreams``; the fraction f = chi_{nstreams} of the scattering is moved
    into the forward peak. The two-stream models of this package take
    f = chi_2 (g^2 for Henyey-Greenstein) as their ``scaling``; the
    first-order models then see the thickness (1 - omega f) tau.

    Args:
        moments: chi_l moments in the last dimension (unweighted, as returned
            by the ``*_moments`` functions), at least ``nstreams + 1`` of them.
        nstreams: total number of streams, a positive even number.

    Returns:
        f, of shape ``moments.shape[:-1]``.
    """
    if nstreams < 2 or nstreams % 2:
        raise ValueError(f"nstreams must be a positive even number, got {nstreams}")
    if moments.shape[-1] <= nstreams:
        raise ValueError(f"delta-M with {nstreams} streams needs moment {nstreams}, "
                         f"but only {moments.shape[-1]} moments were given")
    return moments[..., nstreams]


# ---- constituents and mixing --------------------------------------------------------

class Optics(NamedTuple):
    """Optics of one constituent or of a mixture, per layer.

    ``tau``, ``omega``, ``asymm`` and ``scaling`` are the model arguments of
    the same names; ``phase`` is the phase function at the scattering angle of
    the first-order models (None when not asked for). Other phase functions
    (Mie moments, say) enter as ``Optics(tau, omega, chi[..., 1],
    delta_m_factor(chi, 2), phase)``.
    """
    tau: torch.Tensor
    omega: torch.Tensor
    asymm: torch.Tensor
    scaling: torch.Tensor
    phase: Optional[torch.Tensor] = None


def absorber(tau):
    """A purely absorbing constituent (gas absorption): omega = g = f = 0.

    Its phase function is 0: it scatters nothing, whatever the angle.
    """
    (tau,) = _as_tensors(tau)
    zero = torch.zeros_like(tau)
    return Optics(tau, zero, zero, zero, zero)


def rayleigh(tau, depolarization=0.0, nstreams=2, scattering_cosine=None):
    """Rayleigh scattering of optical thickness ``tau``: omega = 1, g = 0 and
    f = chi_{nstreams} of :func:`rayleigh_moments` (chi_2 for two streams,
    0 for four or more).

    With ``scattering_cosine`` the result also carries P(Theta).
    """
    tau, rho = _as_tensors(tau, depolarization)
    tau, rho = torch.broadcast_tensors(tau, rho)
    f = delta_m_factor(rayleigh_moments(rho, nstreams + 1), nstreams)
    phase = None if scattering_cosine is None else rayleigh_phase(scattering_cosine, rho).to(tau.dtype)
    return Optics(tau, torch.ones_like(tau), torch.zeros_like(tau), f, phase)


def scatterer(tau, omega, g, nstreams=2, scattering_cosine=None):
    """An aerosol or cloud constituent with a Henyey-Greenstein phase
    function: extinction thickness ``tau``, single-scattering albedo
    ``omega``, asymmetry ``g`` and f = g^nstreams.

    With ``scattering_cosine`` the result also carries P(Theta).
    """
    tau, omega, g = torch.broadcast_tensors(*_as_tensors(tau, omega, g))
    f = delta_m_factor(henyey_greenstein_moments(g, nstreams + 1), nstreams)
    phase = None if scattering_cosine is None else henyey_greenstein(scattering_cosine, g).to(tau.dtype)
    return Optics(tau, omega, g, f, phase)


def mix(constituents: Sequence[Optics]) -> Optics:
    """Optics of a layer holding several constituents.

    tau = sum tau_i; omega = sum omega_i tau_i / tau; asymm, scaling and phase
    are the means of the constituents' weighted by their scattering
    thickness omega_i tau_i (the moments of a mixture are those weighted
    means, so f of the mixture is still its chi_{nstreams}). A layer with
    tau = 0 gets omega = 0, one without scattering g = f = phase = 0.

    Args:
        constituents: :class:`Optics` whose tensors broadcast together, e.g.
            to (rows, nlay). ``phase`` is mixed only if every constituent has
            one.

    Returns:
        :class:`Optics` of the broadcast shape.
    """
    if not constituents:
        raise ValueError("mix needs at least one constituent")
    with_phase = all(c.phase is not None for c in constituents)
    tau = sum(c.tau for c in constituents)
    scattering = [c.omega * c.tau for c in constituents]
    total_scattering = sum(scattering)
    mean = lambda field: _ratio(sum(s * getattr(c, field) for s, c in zip(scattering, constituents)),
                                total_scattering)
    omega = _ratio(total_scattering, tau)
    phase = mean("phase") if with_phase else None
    parts = torch.broadcast_tensors(tau, omega, mean("asymm"), mean("scaling"),
                                    *([phase] if with_phase else []))
    return Optics(*parts) if with_phase else Optics(*parts, None)


def exact_scatter(omega, phase_value, scaling=None):
    """The ``exact_scatter`` input of ``solar_fo`` and ``solar_fo_plane_parallel``.

    Those models attenuate with the delta-M thickness (1 - omega f) tau and
    take ``exact_scatter`` as the single-scattering source per unit of that
    thickness. The source of the full (untruncated) phase function per unit
    of the unscaled thickness is omega P(Theta), so the value to pass is

        exact_scatter = omega P(Theta) / (1 - omega f),

    the truncated single-scattering correction of Nakajima and Tanaka (1988).
    With f = 0 (or ``scaling=None``) this is omega P(Theta), and the models
    give the exact single-scattering radiance; with f > 0 they give it to
    first order in the layer thickness, and the light of the forward peak
    that delta-M removed still reaches the first-order radiance. A layer with
    omega f = 1 has no scaled thickness; it gets 0.

    Args:
        omega: single-scattering albedo, (rows, nlay) or broadcastable.
        phase_value: phase function at the scattering angle, normalised to
            average 1 over the sphere (for a mixture the ``phase`` of
            :func:`mix`). The scattering cosine of a geometry is
            ``tarnel.solar_2s_angles(...)["scattering_cosine"]``.
        scaling: delta-M factor f passed to the model as ``scaling``, or None
            for 0.

    Returns:
        Tensor of the broadcast shape.
    """
    if scaling is None:
        omega, phase_value = _as_tensors(omega, phase_value)
        return omega * phase_value
    omega, phase_value, scaling = _as_tensors(omega, phase_value, scaling)
    return _ratio(omega * phase_value, 1.0 - omega * scaling)
