"""One call from an atmosphere to the observables: ``tarnel.solve``.

``solve`` builds the inputs of the native models from level heights or
pressures, layer optics, temperatures, a surface and angles, calls them, and
combines their results the way they are meant to be combined:

- top-of-atmosphere radiance = first order + two-stream radiance (the
  two-stream radiance leaves out what the first-order models carry: the
  single scattering of the beam and its surface reflection in the solar,
  the emission along the line of sight in the thermal);
- level fluxes = two-stream fluxes + first-order flux corrections;
- heating rates from the divergence of the net flux over pressure.

The solar part uses ``solar_fo`` (spherical shells) or
``solar_fo_plane_parallel``, ``solar_2s``, ``solar_2s_flux`` and
``solar_fo_flux_correction``; the thermal part ``thermal_fo``, ``thermal_2s``,
``thermal_2s_flux`` and ``thermal_fo_flux_correction``. Given both a sun and
temperatures, the two parts are added (their sources must then share units).
"""
import math

import numpy as np
import torch

from tarnel import _morvane, geometry
from tarnel import optics as _optics
from tarnel import planck as _planck

__all__ = ["solve", "OUTPUTS", "TWO_STREAM_COSINE", "STANDARD_GRAVITY", "DRY_AIR_HEAT_CAPACITY"]

# Gauss' one-node quadrature cosine: valid for every layer in both Fourier terms.
TWO_STREAM_COSINE = 1.0 / math.sqrt(3.0)
# Height quadrature points per layer of the first-order line-of-sight integrals.
FINE_POINTS = 8
# Gauss-Legendre directions of the thermal flux correction (hemispheric integral of emission).
FLUX_CORRECTION_NODES = 8
# Thermal layers at most this thick (scaled) emit nothing in the two-stream model.
THERMAL_TCUTOFF = 1e-8

STANDARD_GRAVITY = 9.80665          # g, m s^-2
DRY_AIR_HEAT_CAPACITY = 1004.64     # c_p of dry air at constant pressure, J kg^-1 K^-1
SECONDS_PER_DAY = 86400.0
PASCALS_PER_HECTOPASCAL = 100.0

OUTPUTS = ("radiance", "fluxes", "heating_rate")


def _tensor(value, dtype, device):
    # Numbers and lists straight to dtype: via torch's default float32 they would be rounded first.
    if isinstance(value, torch.Tensor):
        return value.to(device=device, dtype=dtype)
    return torch.as_tensor(value, dtype=dtype, device=device)


def _source_tensor(value, device):
    """Temperatures and wavenumbers: tensors keep a floating dtype (at least float32), the rest go to float64."""
    if isinstance(value, torch.Tensor):
        return value.to(device=device, dtype=torch.promote_types(value.dtype, torch.float32))
    return torch.as_tensor(value, dtype=torch.float64, device=device)


def _leading(name, value, trailing):
    """Row dimension of a per-row input with ``trailing`` trailing dimensions."""
    if value.dim() > trailing + 1:
        raise ValueError(f"{name} has shape {tuple(value.shape)}: expected at most one row dimension")
    return tuple(value.shape[:value.dim() - trailing])


def _levels_1d(name, value, nlev):
    if value.dim() != 1 or value.numel() != nlev:
        raise ValueError(f"{name} must have shape (nlay + 1,) = ({nlev},), got {tuple(value.shape)}")
    return value


def _flux_quadrature(dtype, device):
    """Gauss-Legendre cosines on (0, 1) and weights summing to 1."""
    nodes, weights = np.polynomial.legendre.leggauss(FLUX_CORRECTION_NODES)
    return (torch.tensor((nodes + 1.0) / 2.0, dtype=dtype, device=device),
            torch.tensor(weights / 2.0, dtype=dtype, device=device))


def solve(optics, *, heights_km=None, pressure_hPa=None, temperature_K=None, surface_temperature_K=None,
          wavenumber_cm=None, band_cm=None, albedo=0.0, emissivity=None, solar_zenith_deg=None,
          flux_factor=1.0, view_zenith_deg=0.0, relative_azimuth_deg=0.0, outputs=None,
          stream_value=TWO_STREAM_COSINE, radius_km=geometry.EARTH_RADIUS_KM):
    """Radiance at the top, level fluxes and heating rates of a batch of columns.

    A batch is ``rows`` independent rows (for example columns x wavelengths,
    flattened) sharing one vertical grid of ``nlay`` layers (layer 0 at the
    top) and one geometry. Per-row inputs given without the row dimension
    apply to every row; ``rows`` is the broadcast of all row dimensions.

    Atmosphere:
        optics: an ``tarnel.optics.Optics`` record or a list of them (mixed
            with ``tarnel.optics.mix``); tensors of shape (nlay,) or
            (rows, nlay): extinction optical thickness, single-scattering
            albedo, asymmetry factor, delta-M factor. Their floating dtype
            (float32 or float64) and device are those of the computation. The
            solar radiance needs ``phase``, the phase function at the
            scattering angle: build the constituents with
            ``scattering_cosine=tarnel.geometry.scattering_cosine(sza, vza, raz)``.
        heights_km: (nlay + 1,) level heights, km, top first, strictly
            decreasing. Given: spherical shells of radius ``radius_km``
            (``solar_fo``, pseudo-spherical beam in the two-stream). Omitted
            (``pressure_hPa`` given): a plane-parallel atmosphere
            (``solar_fo_plane_parallel``, beam secant 1/mu0); its thermal
            first order then needs a nadir view.
        pressure_hPa: (nlay + 1,) or (rows, nlay + 1) level pressures, hPa,
            top first, strictly increasing; needed for ``heating_rate``.
        radius_km: radius of the sphere the heights are measured from, km.

    Thermal source (on when ``temperature_K`` is given):
        temperature_K: (nlay + 1,) or (rows, nlay + 1) level temperatures, K.
        surface_temperature_K: (rows,) or scalar, K; default the temperature
            of the lowest level.
        wavenumber_cm: (rows,) or scalar, cm^-1: monochromatic Planck
            sources, radiances in W m^-2 sr^-1 (cm^-1)^-1 and fluxes in
            W m^-2 (cm^-1)^-1. Or
        band_cm: (low, high) band limits in cm^-1, each (rows,) or scalar
            (high may be ``math.inf``): band-integrated sources, radiances in
            W m^-2 sr^-1, fluxes in W m^-2. Exactly one of the two.
        emissivity: (rows,) or scalar surface emissivity; default
            1 - ``albedo``.

    Solar source (on when ``solar_zenith_deg`` is given):
        solar_zenith_deg: solar zenith angle at the top, degrees, [0, 90).
        flux_factor: (rows,) or scalar solar irradiance on a plane normal to
            the beam, F (e.g. W m^-2); the downward flux at the top is F mu0
            and radiances are in F's units per sr.

    Surface and view:
        albedo: (rows,) or scalar Lambertian albedo (reflects the sun and the
            thermal downward flux).
        view_zenith_deg: zenith angle of the line of sight at the top,
            degrees, [0, 90); 0 is nadir.
        relative_azimuth_deg: relative azimuth, degrees, in the convention of
            ``tarnel.solar_2s_angles`` (0: sun and sensor on opposite sides,
            forward scattering; 180: sun behind the sensor).
        stream_value: two-stream quadrature cosine; the default 1/sqrt(3) is
            valid for any layer.

    outputs: names from ``OUTPUTS``; default radiance and fluxes, plus the
        heating rate when ``pressure_hPa`` is given.

    Returns a dict of tensors in the optics' dtype and device:

        radiance: (rows,) upwelling radiance at the top along the line of
            sight = radiance_first_order + radiance_two_stream, with both
            parts, (rows,) each.
        flux_up, flux_down, flux_net: (rows, nlay + 1) at levels 0 ... nlay:
            upward, downward (diffuse plus direct beam) and net = up - down.
        heating_rate: (rows, nlay) K/day per layer,
            (g / c_p) (F_net[k + 1] - F_net[k]) / (p[k + 1] - p[k]) with
            g = ``STANDARD_GRAVITY``, c_p = ``DRY_AIR_HEAT_CAPACITY``: positive
            where a layer absorbs more than it emits (per cm^-1 with
            ``wavenumber_cm``).

    With both a sun and temperatures the solar and thermal results are
    added, so ``flux_factor`` and the Planck source must share units.

    Accuracy worth knowing: the pseudo-spherical beam of a spherical
    atmosphere does not balance energy exactly, and the first-order
    correction of the surface-reflected beam is not energy-neutral (a few
    1e-4 of the incoming flux under a bright surface); plane-parallel
    conservative scattering over a black surface balances to 1e-8.

    Invalid arguments raise ValueError; the models' own checks raise theirs.
    """
    if outputs is None:
        outputs = ("radiance", "fluxes") + (("heating_rate",) if pressure_hPa is not None else ())
    outputs = tuple(outputs)
    unknown = [o for o in outputs if o not in OUTPUTS]
    if unknown:
        raise ValueError(f"unknown outputs {unknown}: choose from {OUTPUTS}")
    if "heating_rate" in outputs and pressure_hPa is None:
        raise ValueError("heating_rate needs pressure_hPa")
    solar = solar_zenith_deg is not None
    thermal = temperature_K is not None
    if not (solar or thermal):
        raise ValueError("no source: give solar_zenith_deg (solar) and/or temperature_K (thermal)")
    if thermal and (wavenumber_cm is None) == (band_cm is None):
        raise ValueError("the thermal source needs exactly one of wavenumber_cm and band_cm")
    if heights_km is None and pressure_hPa is None:
        raise ValueError("give heights_km (spherical shells) or pressure_hPa (plane-parallel)")

    layers = _optics.mix(list(optics)) if not isinstance(optics, _optics.Optics) else optics
    tau = layers.tau if isinstance(layers.tau, torch.Tensor) else torch.as_tensor(layers.tau, dtype=torch.float64)
    dtype = tau.dtype if tau.dtype in (torch.float32, torch.float64) else torch.float64
    device = tau.device
    fields = {k: _tensor(getattr(layers, k), dtype, device) for k in ("tau", "omega", "asymm", "scaling")}
    phase = None if layers.phase is None else _tensor(layers.phase, dtype, device)
    if fields["tau"].dim() == 0:
        raise ValueError("optics tensors must have shape (nlay,) or (rows, nlay)")
    nlay = torch.broadcast_shapes(*(v.shape for v in fields.values()))[-1]
    nlev = nlay + 1

    # Per-row inputs and the row count they broadcast to.
    per_row = {"albedo": _tensor(albedo, dtype, device), "flux_factor": _tensor(flux_factor, dtype, device)}
    if emissivity is not None:
        per_row["emissivity"] = _tensor(emissivity, dtype, device)
    leads = [_leading(k, v, 1) for k, v in fields.items()] + [_leading(k, v, 0) for k, v in per_row.items()]
    if phase is not None:
        leads.append(_leading("phase", phase, 1))
    if thermal:
        # Sources in double precision (or the temperatures' own), rounded once to the model dtype.
        t_levels = _source_tensor(temperature_K, device)
        if t_levels.dim() == 0 or t_levels.shape[-1] != nlev:
            raise ValueError(f"temperature_K must have shape (nlay + 1,) or (rows, nlay + 1) with nlay + 1 = {nlev}, "
                             f"got {tuple(t_levels.shape)}")
        t_surface = t_levels[..., -1] if surface_temperature_K is None else \
            _tensor(surface_temperature_K, t_levels.dtype, device)
        if band_cm is not None:
            low, high = band_cm
            spectral = [_tensor(low, t_levels.dtype, device), _tensor(high, t_levels.dtype, device)]
        else:
            spectral = [_tensor(wavenumber_cm, t_levels.dtype, device)]
        leads += [_leading("temperature_K", t_levels, 1), _leading("surface_temperature_K", t_surface, 0)]
        leads += [_leading("band_cm / wavenumber_cm", s, 0) for s in spectral]
    if pressure_hPa is not None:
        p_levels = _tensor(pressure_hPa, dtype, device)
        if p_levels.dim() == 0 or p_levels.shape[-1] != nlev:
            raise ValueError(f"pressure_hPa must have shape (nlay + 1,) or (rows, nlay + 1) with nlay + 1 = {nlev}, "
                             f"got {tuple(p_levels.shape)}")
        if not (p_levels[..., 1:] > p_levels[..., :-1]).all():
            raise ValueError("pressure_hPa must increase strictly from the top level to the surface")
        leads.append(_leading("pressure_hPa", p_levels, 1))
    rows = torch.broadcast_shapes(*leads)
    rows = rows[0] if rows else 1

    def row_layers(v):
        return v.expand(rows, nlay).contiguous()

    def row_values(v):
        return v.expand(rows).contiguous()

    tau, omega, asymm, scaling = (row_layers(fields[k]) for k in ("tau", "omega", "asymm", "scaling"))
    surface_albedo = row_values(per_row["albedo"])
    x = float(stream_value)
    plane_parallel = heights_km is None
    if not plane_parallel:
        heights = _levels_1d("heights_km", torch.as_tensor(heights_km, dtype=torch.float64), nlev)
    want_radiance = "radiance" in outputs
    want_fluxes = "fluxes" in outputs or "heating_rate" in outputs

    parts = []  # (first-order radiance, two-stream radiance, up, down) per source
    if solar:
        import tarnel  # solar_2s_angles lives in the package's __init__
        sza, vza, raz = float(solar_zenith_deg), float(view_zenith_deg), float(relative_azimuth_deg)
        angles = tarnel.solar_2s_angles(x, sza, vza, raz, dtype=dtype, device=device)
        mu0 = angles["x0"]
        f = row_values(per_row["flux_factor"])
        if plane_parallel:
            chapman = torch.ones(nlay, nlay, dtype=dtype, device=device).triu() / mu0
        else:
            chapman = geometry.chapman_factors(heights, sza, radius_km, dtype=dtype, device=device)
        beam = dict(stream_value=x, x0=mu0, user_stream=angles["user_stream"], user_secant=angles["user_secant"],
                    azmfac=angles["azmfac"], px11=angles["px11"], ulp=angles["ulp"],
                    plane_parallel_chapman=plane_parallel)
        first = second = up = down = None
        if want_radiance:
            if phase is None:
                raise ValueError("the solar radiance needs optics with a phase function value: build them with "
                                 "scattering_cosine=tarnel.geometry.scattering_cosine(solar_zenith_deg, "
                                 "view_zenith_deg, relative_azimuth_deg)")
            exact = row_layers(_optics.exact_scatter(omega, phase, scaling).to(dtype))
            if plane_parallel:
                first = _morvane.solar_fo_plane_parallel(tau, omega, scaling, surface_albedo, f, exact, mu0=mu0,
                                                         user_stream=angles["user_stream"])
            else:
                tables = geometry.solar_fo_geometry(heights, sza, vza, raz, FINE_POINTS, radius_km, dtype=dtype,
                                                    device=device)
                first = _morvane.solar_fo(tau, omega, scaling, surface_albedo, f, exact, **tables)
            second = _morvane.solar_2s(tau, omega, asymm, scaling, surface_albedo, f, chapman, angles["pxsq"],
                                       angles["px0x"], **beam)
        if want_fluxes:
            unused = torch.zeros(rows, 2, dtype=dtype, device=device)  # BRDF and surface-leaving terms: off
            flux = _morvane.solar_2s_flux(tau, omega, asymm, scaling, surface_albedo, f, unused, unused, unused,
                                          unused[:, 0], unused, chapman, angles["pxsq"], angles["px0x"], **beam,
                                          do_upwelling=True, do_dnwelling=True)
            correction = _morvane.solar_fo_flux_correction(tau, omega, scaling, surface_albedo, f, x, mu0)
            up, down = flux[..., 0] + correction[:, 0], flux[..., 1] + correction[:, 1]
        parts.append((first, second, up, down))

    if thermal:
        vza = float(view_zenith_deg)
        mu = 1.0 if vza == 0.0 else math.cos(math.radians(vza))
        if band_cm is not None:
            source = lambda t: _planck.band(t, spectral[0], spectral[1])
            spectral_rows = [s[..., None] for s in spectral]
            level_source = _planck.band(t_levels, *spectral_rows)
        else:
            source = lambda t: _planck.radiance_wavenumber(t, spectral[0])
            level_source = _planck.radiance_wavenumber(t_levels, spectral[0][..., None])
        planck_levels = level_source.to(dtype).expand(rows, nlev).contiguous()
        surfbb = row_values(source(t_surface).to(dtype))
        emiss = row_values(per_row["emissivity"]) if "emissivity" in per_row else 1.0 - surface_albedo
        first = second = up = down = None
        if want_radiance:
            if plane_parallel:
                if vza != 0.0:
                    raise ValueError("a slant thermal view needs heights_km (the line of sight crosses shells)")
                # A nadir view reads the heights only through the quadrature, in which any levels are equivalent.
                pseudo = torch.arange(nlay, -1, -1, dtype=torch.float64)
                tables = geometry.thermal_fo_geometry(pseudo, 0.0, FINE_POINTS, dtype=dtype, device=device)
            else:
                tables = geometry.thermal_fo_geometry(heights, vza, FINE_POINTS, radius_km, dtype=dtype,
                                                      device=device)
            first = _morvane.thermal_fo(tau, omega, scaling, planck_levels, surfbb, emiss, **tables)
            second = _morvane.thermal_2s(tau, omega, asymm, scaling, planck_levels, surfbb, emiss, surface_albedo,
                                         stream_value=x, user_stream=mu, thermal_tcutoff=THERMAL_TCUTOFF)
        if want_fluxes:
            unused = torch.zeros(rows, dtype=dtype, device=device)  # BRDF terms: off
            flux = _morvane.thermal_2s_flux(tau, omega, asymm, scaling, planck_levels, surfbb, emiss,
                                            surface_albedo, unused, unused, stream_value=x, user_stream=mu,
                                            thermal_tcutoff=THERMAL_TCUTOFF, do_upwelling=True, do_dnwelling=True)
            nodes, weights = _flux_quadrature(dtype, device)
            correction = _morvane.thermal_fo_flux_correction(tau, omega, scaling, planck_levels, surfbb, emiss,
                                                             nodes, weights, x)
            up, down = flux[..., 0] + correction[:, 0], flux[..., 1] + correction[:, 1]
        parts.append((first, second, up, down))

    def total(index):
        values = [p[index] for p in parts]
        return values[0] if len(values) == 1 else values[0] + values[1]

    result = {}
    if want_radiance:
        result["radiance_first_order"] = total(0)
        result["radiance_two_stream"] = total(1)
        result["radiance"] = result["radiance_first_order"] + result["radiance_two_stream"]
    if want_fluxes:
        up, down = total(2), total(3)
        net = up - down
        if "fluxes" in outputs:
            result.update(flux_up=up, flux_down=down, flux_net=net)
        if "heating_rate" in outputs:
            dp = (p_levels[..., 1:] - p_levels[..., :-1]) * PASCALS_PER_HECTOPASCAL
            per_second = STANDARD_GRAVITY / DRY_AIR_HEAT_CAPACITY * (net[:, 1:] - net[:, :-1]) / dp
            result["heating_rate"] = per_second * SECONDS_PER_DAY
    return result
