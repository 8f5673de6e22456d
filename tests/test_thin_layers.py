"""Thermal two-stream next to thin layers, against a high-precision solution
of the two-stream equations by another method: the intensities are propagated
through each layer with the matrix exponential of the equations (a source
linear in optical depth rides along as two extra states), in 50 digits, and
the surface condition fixes the one unknown at the top. No eigenvectors, no
particular solutions, no slope ΔB/τ: nothing the rows compute is reused."""
import mpmath
import pytest
import torch

mpmath.mp.dps = 50

STREAM = 0.5
USER = 0.7
OMEGA, ASYMM = 0.5, 0.3
PLANCK = [2.0, 3.0, 3.5]   # levels: top, interface, surface
SURFACE = 3.6              # surface Planck value, emissivity 1, black


def propagator(tau, slope, omega, g, c, mu):
    """d/dt of (I_up, I_down, I_user, B, 1) in optical depth t (downwards):
    c dI_up/dt = I_up - S(c), -c dI_down/dt = I_down - S(-c), mu dI_user/dt =
    I_user - S_scattered(mu); S = w/2 [(1 + 3 g m c) I_up + (1 - 3 g m c) I_down]
    + (1 - w) B for direction cosine m; dB/dt = slope. The user direction takes
    the scattered part only, as the model's radiance does."""
    w, g, c, mu = (mpmath.mpf(v) for v in (omega, g, c, mu))
    half = w / 2
    m = mpmath.zeros(5, 5)
    m[0, 0] = (1 - half * (1 + 3 * g * c * c)) / c
    m[0, 1] = -half * (1 - 3 * g * c * c) / c
    m[0, 3] = -(1 - w) / c
    m[1, 1] = -(1 - half * (1 + 3 * g * c * c)) / c
    m[1, 0] = half * (1 - 3 * g * c * c) / c
    m[1, 3] = (1 - w) / c
    m[2, 2] = 1 / mu
    m[2, 0] = -half * (1 + 3 * g * mu * c) / mu
    m[2, 1] = -half * (1 - 3 * g * mu * c) / mu
    m[3, 4] = mpmath.mpf(slope)
    return mpmath.expm(m * mpmath.mpf(tau))


def reference(taus):
    """Upward and downward flux at the levels and the user radiance at the top."""
    steps = [propagator(t, (PLANCK[j + 1] - PLANCK[j]) / t, OMEGA, ASYMM, STREAM, USER)
             for j, t in enumerate(taus)]

    def states(top_up, top_user):
        y = mpmath.matrix([top_up, 0, top_user, PLANCK[0], 1])
        out = [y]
        for p in steps:
            y = p * y
            out.append(y)
        return out

    # Everything is affine in the two unknowns at the top: I_up(bottom) must be
    # the black surface's emission and I_user(bottom) 0 (nothing reflected).
    base, d_up, d_user = states(0, 0)[-1], states(1, 0)[-1], states(0, 1)[-1]
    a = mpmath.matrix([[d_up[0] - base[0], d_user[0] - base[0]], [d_up[2] - base[2], d_user[2] - base[2]]])
    top_up, top_user = mpmath.lu_solve(a, mpmath.matrix([SURFACE - base[0], -base[2]]))
    levels = states(top_up, top_user)
    scale = 2 * mpmath.pi * STREAM
    up = [float(scale * y[0]) for y in levels]
    down = [float(scale * y[1]) for y in levels]
    return up, down, float(top_user)


def model(native, taus, dtype):
    tau = torch.tensor([taus], dtype=dtype)
    zero = torch.zeros_like(tau)
    one = torch.ones(1, dtype=dtype)
    out = native.thermal_2s_packed(tau, zero + OMEGA, zero + ASYMM, zero, torch.tensor([PLANCK], dtype=dtype),
                                   one * SURFACE, one, one * 0, one * 0, one * 0, STREAM, USER, 0.0,
                                   return_fluxes=True, do_upwelling=True, do_dnwelling=True)[0].double()
    levels = len(taus) + 1
    return out[1:1 + levels].tolist(), out[1 + levels:1 + 2 * levels].tolist(), out[0].item()


THIN = [1e-12, 1e-9, 1e-7, 1e-5, 1e-3, 0.1, 0.3, 1.0]


@pytest.mark.parametrize("thin", THIN)
@pytest.mark.parametrize("order", ["thin on top", "thin below"])
def test_thin_layer_against_high_precision(native, thin, order):
    taus = [thin, 5.0] if order == "thin on top" else [5.0, thin]
    up, down, radiance = reference(taus)
    scale = max(max(map(abs, up)), max(map(abs, down)))
    for dtype, tolerance in ((torch.float64, 1e-12), (torch.float32, 1e-4)):
        m_up, m_down, m_radiance = model(native, taus, dtype)
        assert max(abs(a - b) for a, b in zip(m_up + m_down, up + down)) <= tolerance * scale, dtype
        assert abs(m_radiance - radiance) <= tolerance * max(abs(radiance), 1e-3 * scale), dtype
