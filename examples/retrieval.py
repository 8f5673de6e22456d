"""A retrieval with gradients: recover the optical thickness and the
single-scattering albedo of an aerosol layer from top-of-atmosphere
radiances by gradient descent, then the Jacobian of the top radiance with
respect to every layer's optics, plotted.

The forward model is the plane-parallel single-scattering radiance
(tarnel.ops.solar_fo_plane_parallel) of a Rayleigh atmosphere with a
boundary-layer aerosol, seen at several view angles and wavelengths (one row
per wavelength, one call per view). The layer optics are built from the two
unknowns with ordinary tensor operations, so autograd carries the gradient
from the radiances through the model's backward rows to the unknowns.

    .venv/bin/python examples/retrieval.py [--steps 150] [--plot jacobian.png]
"""
import argparse
import math
import os
import sys

import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from atmosphere import rayleigh_optical_depth, rayleigh_phase, scattering_cosine  # noqa: E402

from tarnel import ops  # noqa: E402

NLAY = 24
WAVELENGTH_UM = torch.tensor([0.44, 0.47, 0.51, 0.55, 0.61, 0.67, 0.75, 0.87], dtype=torch.float64)
SUN_ZENITH_DEG = 30.0
VIEWS = [(0.0, 0.0), (30.0, 120.0), (50.0, 150.0), (65.0, 60.0)]  # (view zenith, relative azimuth) in degrees
AEROSOL_LAYERS = slice(19, 22)  # about 700-900 hPa
ANGSTROM = 1.3
ASYMMETRY = 0.7
SURFACE_ALBEDO = 0.05
TRUTH = dict(aerosol_tau=0.35, aerosol_omega=0.88)  # at 0.55 um


def henyey_greenstein(cos_scatter, g):
    return (1 - g * g) / (1 + g * g - 2 * g * cos_scatter) ** 1.5


def levels_hpa():
    return torch.linspace(0.0, 1013.25, NLAY + 1, dtype=torch.float64)


def layer_optics(aerosol_tau, aerosol_omega, cos_scatter):
    """tau, omega and omega P(Theta) of every layer, (wavelengths, NLAY)."""
    mass = levels_hpa().diff() / 1013.25
    tau_rayleigh = rayleigh_optical_depth(WAVELENGTH_UM)[:, None] * mass[None, :]
    share = torch.zeros(NLAY, dtype=torch.float64)
    share[AEROSOL_LAYERS] = 1.0 / (AEROSOL_LAYERS.stop - AEROSOL_LAYERS.start)
    tau_aerosol = aerosol_tau * (WAVELENGTH_UM / 0.55)[:, None] ** -ANGSTROM * share[None, :]
    tau = tau_rayleigh + tau_aerosol
    scattering = tau_rayleigh + aerosol_omega * tau_aerosol
    phase_weighted = (tau_rayleigh * rayleigh_phase(cos_scatter)
                      + aerosol_omega * tau_aerosol * henyey_greenstein(cos_scatter, ASYMMETRY))
    return tau, scattering / tau, phase_weighted / tau


def radiances(tau, omega, exact_scatter, mu0, mu):
    rows = tau.shape[0]
    return ops.solar_fo_plane_parallel(tau, omega, torch.zeros_like(tau),
                                       torch.full((rows,), SURFACE_ALBEDO, dtype=tau.dtype),
                                       torch.ones(rows, dtype=tau.dtype), exact_scatter, mu0, mu)


def forward(aerosol_tau, aerosol_omega):
    """Top radiances (views, wavelengths) of the two unknowns."""
    mu0 = math.cos(math.radians(SUN_ZENITH_DEG))
    out = []
    for view_zenith, azimuth in VIEWS:
        mu = math.cos(math.radians(view_zenith))
        tau, omega, exact = layer_optics(aerosol_tau, aerosol_omega, scattering_cosine(mu0, mu, azimuth))
        out.append(radiances(tau, omega, exact, mu0, mu))
    return torch.stack(out)


def retrieve(observed, steps, start=(0.1, 0.99)):
    """Gradient descent on log(tau) and logit(omega), which keep both in range."""
    log_tau = torch.tensor(math.log(start[0]), dtype=torch.float64, requires_grad=True)
    logit_omega = torch.tensor(math.log(start[1] / (1 - start[1])), dtype=torch.float64, requires_grad=True)
    optimiser = torch.optim.Adam([log_tau, logit_omega], lr=0.05)
    history = []
    for _ in range(steps):
        optimiser.zero_grad()
        modelled = forward(log_tau.exp(), torch.sigmoid(logit_omega))
        loss = ((modelled / observed - 1) ** 2).mean()
        loss.backward()
        optimiser.step()
        history.append(loss.item())
    return log_tau.exp().item(), torch.sigmoid(logit_omega).item(), history


def jacobian(view=0):
    """d(top radiance)/d(tau_n) and d/d(omega_n) of every layer n at the truth, (wavelengths, NLAY) each,
    for one view, with the layer optics themselves as the variables."""
    mu0 = math.cos(math.radians(SUN_ZENITH_DEG))
    view_zenith, azimuth = VIEWS[view]
    mu = math.cos(math.radians(view_zenith))
    cos_scatter = scattering_cosine(mu0, mu, azimuth)
    tau, omega, exact = layer_optics(torch.tensor(TRUTH["aerosol_tau"], dtype=torch.float64),
                                     torch.tensor(TRUTH["aerosol_omega"], dtype=torch.float64), cos_scatter)
    phase = exact / omega  # the layer's phase function, held fixed

    def top(tau, omega):
        return radiances(tau, omega, omega * phase, mu0, mu)

    d_tau, d_omega = torch.func.jacrev(top, argnums=(0, 1))(tau, omega)
    # Each row depends only on its own layers: keep the diagonal blocks.
    rows = torch.arange(tau.shape[0])
    return d_tau[rows, rows], d_omega[rows, rows]


def plot(d_tau, d_omega, path):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    pressure = 0.5 * (levels_hpa()[1:] + levels_hpa()[:-1])
    fig, axes = plt.subplots(1, 2, figsize=(9, 5), sharey=True)
    for i, wl in enumerate(WAVELENGTH_UM.tolist()):
        if i % 2:
            continue
        axes[0].plot(d_tau[i], pressure, label=f"{wl:.2f} µm")
        axes[1].plot(d_omega[i], pressure, label=f"{wl:.2f} µm")
    axes[0].set_xlabel("∂I/∂τ per layer (F = 1)")
    axes[1].set_xlabel("∂I/∂ω per layer (F = 1)")
    axes[0].set_ylabel("pressure (hPa)")
    axes[0].invert_yaxis()
    for ax in axes:
        ax.axhspan(levels_hpa()[AEROSOL_LAYERS.start], levels_hpa()[AEROSOL_LAYERS.stop], color="0.9", zorder=0)
        ax.axvline(0.0, color="0.5", lw=0.5)
        ax.ticklabel_format(axis="x", style="sci", scilimits=(-2, 2))
        ax.legend(fontsize=8)
    fig.suptitle("Jacobian of the nadir top radiance (shaded: aerosol layers)")
    fig.tight_layout()
    fig.savefig(path, dpi=100)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--steps", type=int, default=150)
    parser.add_argument("--noise", type=float, default=0.002, help="relative noise of the observations")
    parser.add_argument("--plot", default="retrieval_jacobian.png", help="where to write the Jacobian plot")
    args = parser.parse_args(argv)

    truth = forward(torch.tensor(TRUTH["aerosol_tau"], dtype=torch.float64),
                    torch.tensor(TRUTH["aerosol_omega"], dtype=torch.float64))
    noise = torch.randn(truth.shape, generator=torch.Generator().manual_seed(0), dtype=torch.float64)
    observed = truth * (1 + args.noise * noise)
    tau, omega, history = retrieve(observed, args.steps)
    print(f"aerosol optical thickness at 0.55 um: retrieved {tau:.4f}, truth {TRUTH['aerosol_tau']}")
    print(f"aerosol single-scattering albedo:     retrieved {omega:.4f}, truth {TRUTH['aerosol_omega']}")
    print(f"loss: {history[0]:.3e} at the start, {history[-1]:.3e} after {args.steps} steps")

    d_tau, d_omega = jacobian()
    plot(d_tau, d_omega, args.plot)
    print(f"Jacobian of the nadir radiance ({d_tau.shape[0]} wavelengths x {NLAY} layers) plotted to {args.plot}")
    return dict(tau=tau, omega=omega, history=history, d_tau=d_tau, d_omega=d_omega)


if __name__ == "__main__":
    main()
