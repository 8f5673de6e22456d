"""The models as a user would write them in plain PyTorch: elementwise tensor
operations vectorised over rows, with a Python loop over layers only where a
recursion needs it. A speed baseline for the native entries (same arguments,
same results to rounding).

Two-stream formulation: within a layer, homogeneous modes e^(-k x) and
e^(-k (tau - x)) with eigenvector components (vd, vu), plus the classical
particular solution of the source (linear Planck function or exponential
beam). The boundary system is solved by an elimination sweep over the
layers: going down, the downward intensity at each level is a linear
function of the upward one, D = rho * U + sigma (rho the reflectance of the
atmosphere above); at the surface the two relations fix U and D, and a back
substitution upward recovers every level.
"""
import math

import torch


def _clamp_albedo(w, dtype):
    # Keeps conservative scattering finite; the largest float below 1 in float32.
    top = 1.0 - 1e-9 if dtype == torch.float64 else 1.0 - 2.0 ** -24
    return w.clamp(1e-9, top)


def _clamp_asymmetry(g):
    g = g.clamp(-0.999999999, 0.999999999)
    # Never exactly 0, the sign kept.
    small = g.abs() < 1e-9
    return torch.where(small, torch.where(g < 0, -1e-9, 1e-9).to(g.dtype), g)


def _scaled_optics(tau, omega, asymm, scaling):
    """Delta-M scaled thickness, clamped albedo and a = 3 w' g'."""
    kept = 1 - omega * scaling
    d = tau * kept
    # A layer with omega * f = 1 is empty: any finite optics will do there.
    one = torch.ones_like(kept)
    w = _clamp_albedo(omega * (1 - scaling) / torch.where(kept == 0, one, kept), tau.dtype)
    g = _clamp_asymmetry((asymm - scaling) / torch.where(scaling == 1, one, 1 - scaling))
    return d, w, 3 * w * g


def _eigen(w, a, cos_sq, c):
    """Eigenvalue and eigenvector of the two-stream pair for stream cosine c
    (cos_sq = c^2 or its given Fourier-0 product)."""
    k = torch.sqrt((1 - w) * (1 - a * cos_sq)) / c
    h = (1 - w) / (c * k)
    return k, 0.5 * (1 + h), 0.5 * (1 - h)


def _sweep(vd, vu, trans, pd_top, pu_top, pd_bot, pu_bot, surface_reflection, surface_source):
    """Level intensities (D, U), each (nlay + 1, rows), of the layered two-stream
    field: no diffuse light enters at the top, both streams are continuous, and
    at the surface U = surface_reflection * D + surface_source. Inputs are
    (nlay, rows) tensors; layer j holds L_j (vd, vu) e^(-k x) + M_j (vu, vd)
    e^(-k (tau - x)) plus the particular values given at its top and bottom."""
    nlay = vd.shape[0]
    vdt, vut = vd * trans, vu * trans
    rho = torch.zeros_like(vd[0])
    sigma = torch.zeros_like(vd[0])
    rhos, sigmas, slopes, offsets, pivots = [], [], [], [], []
    for j in range(nlay):
        rhos.append(rho)
        sigmas.append(sigma)
        # The relation at the layer top fixes L_j = a M_j + b ...
        den = vd[j] - rho * vu[j]
        a = (rho * vdt[j] - vut[j]) / den
        b = (rho * pu_top[j] + sigma - pd_top[j]) / den
        # ... and M_j then follows from the upward intensity at the bottom.
        pivot = a * vut[j] + vd[j]
        rho = (a * vdt[j] + vu[j]) / pivot
        sigma = b * vdt[j] + pd_bot[j] - rho * (b * vut[j] + pu_bot[j])
        slopes.append(a)
        offsets.append(b)
        pivots.append(pivot)
    up = [None] * (nlay + 1)
    down = [None] * (nlay + 1)
    up[nlay] = (surface_reflection * sigma + surface_source) / (1 - surface_reflection * rho)
    down[nlay] = rho * up[nlay] + sigma
    for j in range(nlay - 1, -1, -1):
        m = (up[j + 1] - offsets[j] * vut[j] - pu_bot[j]) / pivots[j]
        ell = slopes[j] * m + offsets[j]
        up[j] = ell * vu[j] + m * vdt[j] + pu_top[j]
        down[j] = rhos[j] * up[j] + sigmas[j]
    return torch.stack(down), torch.stack(up)


def _copy_from_level_below(values, skip):
    """values (nlay + 1, rows, ...); where skip[l] (nlay, rows) is set, level l
    takes the value of level l + 1, carried up through runs."""
    nlay = skip.shape[0]
    index = torch.arange(nlay + 1, device=values.device).unsqueeze(1).expand(nlay + 1, skip.shape[1])
    keep = torch.cat([~skip, torch.ones_like(skip[:1])])
    source = torch.where(keep, index, nlay + 1)
    source = source.flip(0).cummin(0).values.flip(0)
    while source.dim() < values.dim():
        source = source.unsqueeze(-1)
    return values.gather(0, source.expand_as(values))


def solar_fo_plane_parallel(tau, omega, scaling, surface_reflectance, flux_factor, exact_scatter, mu0,
                            user_stream, return_profile=False):
    d = tau * (1 - omega * scaling)
    depth = torch.cumsum(d, 1)
    beam_top = torch.exp(-torch.cat([torch.zeros_like(depth[:, :1]), depth[:, :-1]], 1) / mu0)
    beam_surface = torch.exp(-depth[:, -1] / mu0) if tau.shape[1] else torch.ones_like(flux_factor)
    gain = flux_factor / (4 * math.pi)
    reflected = 4 * mu0 * surface_reflectance * beam_surface
    horizontal = abs(user_stream) <= 1e-12
    if horizontal:
        source = exact_scatter * beam_top
    else:
        # Single scattering integrated over the layer, beam down and view up.
        source = exact_scatter * beam_top * (1 - torch.exp(-d * (1 / mu0 + 1 / user_stream))) / (
            user_stream / mu0 + 1)
    if not return_profile:
        if horizontal:
            return (source[:, 0] if tau.shape[1] else reflected) * gain
        above = torch.cat([torch.zeros_like(depth[:, :1]), depth[:, :-1]], 1)
        total = (source * torch.exp(-above / user_stream)).sum(1)
        if tau.shape[1]:
            total = total + reflected * torch.exp(-depth[:, -1] / user_stream)
        else:
            total = total + reflected
        return total * gain
    # A profile is the upward recursion through the layers.
    view = torch.zeros_like(d) if horizontal else torch.exp(-d / user_stream)
    source, view = source.t(), view.t()
    diffuse = torch.zeros_like(reflected)
    levels = [reflected]
    for j in range(tau.shape[1] - 1, -1, -1):
        reflected = reflected * view[j]
        diffuse = diffuse * view[j] + source[j]
        levels.append(reflected + diffuse)
    return torch.stack(levels[::-1], 1) * gain.unsqueeze(1)


def thermal_2s_flux(tau, omega, asymm, scaling, planck, surfbb, emissivity, albedo, brdf_f, ubrdf_f, stream_value,
                    user_stream, thermal_tcutoff, do_upwelling=True, do_dnwelling=False, use_brdf=False):
    rows, nlay = tau.shape
    c = stream_value
    layers = [x.t() for x in (tau, omega, asymm, scaling)]
    d, w, a = _scaled_optics(*layers)
    b = planck.t()
    k, vd, vu = _eigen(w, a, c * c, c)
    trans = torch.exp(-k * d)
    # Classical particular solution of a Planck function linear in depth:
    # I(up/down) = B -/+ ... shifted by the slope; no slope across an empty layer.
    slope = torch.where(d != 0, (b[1:] - b[:-1]) / d, torch.zeros_like(d))
    shift = slope * c / (1 - a * c * c)
    emits = d > thermal_tcutoff
    zero = torch.zeros_like(d)
    pd_top = torch.where(emits, b[:-1] - shift, zero)
    pu_top = torch.where(emits, b[:-1] + shift, zero)
    pd_bot = torch.where(emits, b[1:] - shift, zero)
    pu_bot = torch.where(emits, b[1:] + shift, zero)
    reflectance = brdf_f if use_brdf else albedo
    down, up = _sweep(vd, vu, trans, pd_top, pu_top, pd_bot, pu_bot, 2 * c * reflectance, surfbb * emissivity)
    gain = 2 * math.pi * c
    flux = torch.stack([up * gain if do_upwelling else torch.zeros_like(up),
                        down * gain if do_dnwelling else torch.zeros_like(down)], -1)
    thin = ~emits
    if bool(thin.any()):
        # Levels above a layer without emission report the level below it.
        flux = _copy_from_level_below(flux, thin)
    return flux.permute(1, 0, 2)


def solar_2s_flux(tau, omega, asymm, scaling, albedo, flux_factor, brdf_f0, brdf_f, ubrdf_f, slterm_isotropic,
                  slterm_f0, chapman, pxsq, px0x, stream_value, x0, user_stream, user_secant, azmfac, px11, ulp,
                  do_upwelling=True, do_dnwelling=False, use_brdf=False, use_surface_leaving=False,
                  sl_isotropic=True, plane_parallel_chapman=False):
    rows, nlay = tau.shape
    x, mu0 = stream_value, x0
    flux_q = flux_factor / (4 * math.pi)
    d_rows = tau * (1 - omega * scaling)
    # Slant optical depth of the beam to the bottom of every layer.
    if plane_parallel_chapman:
        slant = torch.cumsum(d_rows, 1) / mu0
    else:
        slant = d_rows @ torch.triu(chapman)
    slant = slant.t()
    above = torch.cat([torch.zeros_like(slant[:1]), slant[:-1]])
    beam_top = torch.exp(-above)
    beam_surface = torch.exp(-slant[-1])
    layers = [t.t() for t in (tau, omega, asymm, scaling)]
    d, w, a = _scaled_optics(*layers)
    if plane_parallel_chapman:
        secant = torch.full_like(d, 1 / mu0)
    else:
        secant = torch.where(d != 0, (slant - above) / torch.where(d != 0, d, torch.ones_like(d)), torch.zeros_like(d))
    k, vd, vu = _eigen(w, a, pxsq.reshape(-1)[0].item(), x)
    trans = torch.exp(-k * d)
    # Beam source in each stream, F/(4 pi) w' (1 -/+ 3 g' x mu0) e^(-secant tau), and
    # the classical particular solution Z e^(-secant tau) of the coupled pair.
    coupling = a * px0x.reshape(-1)[0].item()
    src_up = (w - coupling) * flux_q / x
    src_dn = (w + coupling) * flux_q / x
    alpha = (1 - 0.5 * (w + a * pxsq.reshape(-1)[0].item())) / x
    beta = 0.5 * (w - a * pxsq.reshape(-1)[0].item()) / x
    det = k * k - secant * secant
    z_up = (src_up * (alpha - secant) + beta * src_dn) / det * beam_top
    z_dn = (src_dn * (alpha + secant) + beta * src_up) / det * beam_top
    # The beam's drop across each layer at its average secant: none across an
    # empty layer, which the slant depths of a curved atmosphere would not give.
    across = torch.exp(-secant * d)
    if use_brdf:
        reflectance = brdf_f[:, 0]
        source = (mu0 * flux_factor / math.pi) * beam_surface * brdf_f0[:, 0]
    else:
        reflectance = albedo
        source = (mu0 * flux_factor / math.pi) * beam_surface * albedo
    if use_surface_leaving:
        source = source + flux_factor * (slterm_isotropic if sl_isotropic else slterm_f0[:, 0])
    down, up = _sweep(vd, vu, trans, z_dn, z_up, z_dn * across, z_up * across, 2 * x * reflectance, source)
    gain = 2 * math.pi * x
    direct = torch.cat([beam_top, beam_surface.unsqueeze(0)]) * (flux_factor * mu0)
    flux = torch.stack([up * gain if do_upwelling else torch.zeros_like(up),
                        down * gain + direct if do_dnwelling else torch.zeros_like(down)], -1)
    empty = d == 0
    if bool(empty.any()):
        flux = _copy_from_level_below(flux, empty)
    return flux.permute(1, 0, 2)
