"""tarnel.solve: the same numbers as the entries combined by hand, and physical
limits it must reach on its own (blackbody columns, transparent columns,
conservative scattering, Beer's-law heating)."""
import math

import numpy as np
import pytest
import scipy.special
import torch

import tarnel
from tarnel import _morvane, geometry, optics, planck

D = torch.float64
HEIGHTS = [40.0, 25.0, 14.0, 6.0, 2.0, 0.0]
PRESSURE = [3.0, 25.0, 140.0, 470.0, 790.0, 1000.0]
TEMPERATURE = [250.0, 222.0, 215.0, 255.0, 280.0, 290.0]
NLAY = len(HEIGHTS) - 1
X = 1 / math.sqrt(3)


def atmosphere(rows=3, cosine=0.3, seed=0):
    """Gas, air and an aerosol layer that differ from row to row."""
    g = torch.Generator().manual_seed(seed)
    rand = lambda: torch.rand(rows, NLAY, generator=g, dtype=D)
    return [optics.absorber(0.3 * rand()),
            optics.rayleigh(0.02 + 0.1 * rand(), depolarization=0.03, scattering_cosine=cosine),
            optics.scatterer(0.5 * rand(), 0.8 + 0.15 * rand(), 0.5 + 0.3 * rand(), scattering_cosine=cosine)]


# ---- the entries combined by hand ----------------------------------------------------------------

def solar_by_hand(layers, albedo, flux, sza, vza, raz, heights=None):
    m = optics.mix(layers)
    rows = m.tau.shape[0]
    tau, omega, asymm, scaling = (v.contiguous() for v in m[:4])
    alb, f = torch.full((rows,), albedo, dtype=D), torch.full((rows,), flux, dtype=D)
    a = tarnel.solar_2s_angles(X, sza, vza, raz)
    exact = optics.exact_scatter(omega, m.phase, scaling)
    if heights is None:
        chapman = torch.ones(NLAY, NLAY, dtype=D).triu() / a["x0"]
        first = _morvane.solar_fo_plane_parallel(tau, omega, scaling, alb, f, exact, mu0=a["x0"],
                                                 user_stream=a["user_stream"])
    else:
        chapman = geometry.chapman_factors(heights, sza)
        first = _morvane.solar_fo(tau, omega, scaling, alb, f, exact,
                                  **geometry.solar_fo_geometry(heights, sza, vza, raz, 8))
    beam = dict(stream_value=X, x0=a["x0"], user_stream=a["user_stream"], user_secant=a["user_secant"],
                azmfac=a["azmfac"], px11=a["px11"], ulp=a["ulp"], plane_parallel_chapman=heights is None)
    second = _morvane.solar_2s(tau, omega, asymm, scaling, alb, f, chapman, a["pxsq"], a["px0x"], **beam)
    z2 = torch.zeros(rows, 2, dtype=D)
    flux2 = _morvane.solar_2s_flux(tau, omega, asymm, scaling, alb, f, z2, z2, z2, z2[:, 0], z2, chapman, a["pxsq"],
                                   a["px0x"], **beam, do_upwelling=True, do_dnwelling=True)
    corr = _morvane.solar_fo_flux_correction(tau, omega, scaling, alb, f, X, a["x0"])
    return first, second, flux2[..., 0] + corr[:, 0], flux2[..., 1] + corr[:, 1]


def thermal_by_hand(layers, albedo, source, vza, heights=None):
    """``source(temperature)``: the Planck source the call asks for."""
    m = optics.mix(layers)
    rows = m.tau.shape[0]
    tau, omega, asymm, scaling = (v.contiguous() for v in m[:4])
    alb = torch.full((rows,), albedo, dtype=D)
    levels = source(torch.tensor(TEMPERATURE, dtype=D)).expand(rows, NLAY + 1).contiguous()
    surfbb = levels[:, -1].contiguous()
    emissivity = 1 - alb
    tables = geometry.thermal_fo_geometry(heights if heights is not None else list(range(NLAY, -1, -1)), vza, 8)
    first = _morvane.thermal_fo(tau, omega, scaling, levels, surfbb, emissivity, **tables)
    mu = math.cos(math.radians(vza))
    second = _morvane.thermal_2s(tau, omega, asymm, scaling, levels, surfbb, emissivity, alb, stream_value=X,
                                 user_stream=mu, thermal_tcutoff=1e-8)
    z = torch.zeros(rows, dtype=D)
    flux2 = _morvane.thermal_2s_flux(tau, omega, asymm, scaling, levels, surfbb, emissivity, alb, z, z,
                                     stream_value=X, user_stream=mu, thermal_tcutoff=1e-8, do_upwelling=True,
                                     do_dnwelling=True)
    nodes, weights = np.polynomial.legendre.leggauss(8)
    corr = _morvane.thermal_fo_flux_correction(tau, omega, scaling, levels, surfbb, emissivity,
                                               torch.tensor((nodes + 1) / 2), torch.tensor(weights / 2), X)
    return first, second, flux2[..., 0] + corr[:, 0], flux2[..., 1] + corr[:, 1]


def heating_by_hand(up, down):
    p = torch.tensor(PRESSURE, dtype=D)
    net = up - down
    return 9.80665 / 1004.64 * (net[:, 1:] - net[:, :-1]) / ((p[1:] - p[:-1]) * 100.0) * 86400.0  # hPa to Pa


SUN = dict(sza=35.0, vza=25.0, raz=120.0)
BAND = (500.0, 800.0)
WAVENUMBER = torch.tensor([650.0, 900.0, 1200.0], dtype=D)

CASES = {
    "solar spherical": lambda layers: (
        dict(heights_km=HEIGHTS, solar_zenith_deg=SUN["sza"], view_zenith_deg=SUN["vza"],
             relative_azimuth_deg=SUN["raz"], albedo=0.15, flux_factor=1361.0),
        [solar_by_hand(layers, 0.15, 1361.0, **SUN, heights=HEIGHTS)]),
    "solar plane-parallel": lambda layers: (
        dict(solar_zenith_deg=SUN["sza"], view_zenith_deg=SUN["vza"], relative_azimuth_deg=SUN["raz"],
             albedo=0.15, flux_factor=1361.0),
        [solar_by_hand(layers, 0.15, 1361.0, **SUN)]),
    "thermal band, slant": lambda layers: (
        dict(heights_km=HEIGHTS, temperature_K=TEMPERATURE, band_cm=BAND, albedo=0.05, view_zenith_deg=40.0),
        [thermal_by_hand(layers, 0.05, lambda t: planck.band(t, *BAND), 40.0, HEIGHTS)]),
    "thermal per-row wavenumber, plane-parallel nadir": lambda layers: (
        dict(temperature_K=TEMPERATURE, wavenumber_cm=WAVENUMBER, albedo=0.05),
        [thermal_by_hand(layers, 0.05, lambda t: planck.radiance_wavenumber(t, WAVENUMBER[:, None]), 0.0)]),
    "solar and thermal": lambda layers: (
        dict(heights_km=HEIGHTS, temperature_K=TEMPERATURE, band_cm=BAND, solar_zenith_deg=SUN["sza"],
             view_zenith_deg=SUN["vza"], relative_azimuth_deg=SUN["raz"], albedo=0.15, flux_factor=20.0),
        [solar_by_hand(layers, 0.15, 20.0, **SUN, heights=HEIGHTS),
         thermal_by_hand(layers, 0.15, lambda t: planck.band(t, *BAND), SUN["vza"], HEIGHTS)]),
}


@pytest.mark.parametrize("case", CASES)
def test_results_equal_the_entries_combined_by_hand(case):
    layers = atmosphere(cosine=geometry.scattering_cosine(SUN["sza"], SUN["vza"], SUN["raz"]))
    kwargs, parts = CASES[case](layers)
    out = tarnel.solve(layers, pressure_hPa=PRESSURE, **kwargs)
    first, second, up, down = (sum(p[i] for p in parts[1:]) + parts[0][i] if len(parts) > 1 else parts[0][i]
                               for i in range(4))
    assert torch.equal(out["radiance_first_order"], first)
    assert torch.equal(out["radiance_two_stream"], second)
    assert torch.equal(out["radiance"], first + second)
    assert torch.equal(out["flux_up"], up) and torch.equal(out["flux_down"], down)
    assert torch.equal(out["flux_net"], up - down)
    assert out["heating_rate"].shape == (3, NLAY)
    assert torch.equal(out["heating_rate"], heating_by_hand(up, down))


# ---- physical limits -----------------------------------------------------------------------------

@pytest.mark.parametrize("heights,vza", [(HEIGHTS, 0.0), (HEIGHTS, 50.0), (None, 0.0)],
                         ids=["spherical nadir", "spherical slant", "plane-parallel nadir"])
def test_isothermal_absorbing_column_over_black_surface_is_a_blackbody(heights, vza):
    t, nu, depth = 260.0, 700.0, 1.3
    tau = torch.tensor([[0.1, 0.2, 0.3, 0.4, 0.3]], dtype=D)
    out = tarnel.solve(optics.absorber(tau), heights_km=heights, pressure_hPa=PRESSURE, temperature_K=[t] * 6,
                       wavenumber_cm=nu, view_zenith_deg=vza)
    b = planck.radiance_wavenumber(t, nu).item()
    assert out["radiance_first_order"].item() == pytest.approx(b, rel=1e-10)
    assert abs(out["radiance_two_stream"].item()) < 1e-8 * b
    # Every level sees a blackbody hemisphere below it.
    assert torch.allclose(out["flux_up"], torch.full_like(out["flux_up"], math.pi * b), rtol=1e-12)
    # From above, the column's own emission: pi B (1 - 2 E3(tau)); 8 Gauss directions resolve it to 1e-5.
    assert out["flux_down"][0, -1].item() == pytest.approx(math.pi * b * (1 - 2 * scipy.special.expn(3, depth)),
                                                           rel=1e-5)
    assert out["flux_down"][0, 0].item() == pytest.approx(0.0, abs=1e-12 * b)


def test_transparent_column_shows_the_surface_emission():
    # Whole spectrum: the surface emits emissivity * sigma T^4 whatever the air temperatures.
    ts, emissivity = 301.0, torch.tensor([1.0, 0.85], dtype=D)
    empty = optics.absorber(torch.zeros(2, NLAY, dtype=D))
    out = tarnel.solve(empty, heights_km=HEIGHTS, temperature_K=TEMPERATURE, surface_temperature_K=ts,
                       emissivity=emissivity, albedo=0.0, band_cm=(0.0, math.inf), view_zenith_deg=35.0)
    exitance = emissivity * planck.STEFAN_BOLTZMANN_CONSTANT * ts ** 4
    assert torch.allclose(out["radiance"], exitance / math.pi, rtol=1e-12)
    assert torch.allclose(out["flux_up"], exitance[:, None].expand(2, NLAY + 1), rtol=1e-12)
    assert out["flux_down"].abs().max() < 1e-12 * exitance.max()


@pytest.mark.parametrize("heights,vza,raz", [(HEIGHTS, 0.0, 0.0), (HEIGHTS, 30.0, 150.0), (None, 45.0, 10.0)])
def test_transparent_column_reflects_the_albedo(heights, vza, raz):
    sza, albedo, flux = 40.0, 0.27, 1361.0
    empty = optics.rayleigh(torch.zeros(2, NLAY, dtype=D), scattering_cosine=0.0)
    out = tarnel.solve(empty, heights_km=heights, pressure_hPa=PRESSURE, solar_zenith_deg=sza,
                       view_zenith_deg=vza, relative_azimuth_deg=raz, albedo=albedo, flux_factor=flux)
    mu0_flux = flux * math.cos(math.radians(sza))
    # A slant line of sight meets the curved surface where the sun stands at its own zenith angle.
    local_mu0 = math.cos(math.radians(sza)) if heights is None else \
        geometry.solar_fo_geometry(heights, sza, vza, raz, 1)["mu0"]
    reflectance = math.pi * out["radiance"] / (flux * local_mu0)
    assert torch.allclose(reflectance, torch.full_like(reflectance, albedo), rtol=1e-12)
    assert torch.allclose(out["flux_down"], torch.full_like(out["flux_down"], mu0_flux), rtol=1e-12)
    assert torch.allclose(out["flux_up"], torch.full_like(out["flux_up"], albedo * mu0_flux), rtol=1e-12)
    assert not out["heating_rate"].any()  # no divergence of the net flux


# Without a surface reflection only the clamp of omega below 1 (1e-9 in double) absorbs. The
# first-order correction of the reflected beam trades two-stream transmission for the exact
# unscattered one and is not energy-neutral: a few 1e-4 of the incoming flux.
@pytest.mark.parametrize("albedo,energy_tol,heating_tol", [(0.0, 2e-8, 1e-8), (0.4, 2e-3, 1e-4)])
def test_conservative_scattering_conserves_energy(albedo, energy_tol, heating_tol):
    sza = 55.0
    cosine = geometry.scattering_cosine(sza, 20.0, 60.0)
    g = torch.Generator().manual_seed(3)
    layers = [optics.rayleigh(0.3 * torch.rand(2, NLAY, generator=g, dtype=D), scattering_cosine=cosine),
              optics.scatterer(2.0 * torch.rand(2, NLAY, generator=g, dtype=D), 1.0, 0.75, scattering_cosine=cosine)]
    # Plane-parallel: the pseudo-spherical beam of a spherical atmosphere does not balance exactly.
    out = tarnel.solve(layers, pressure_hPa=PRESSURE, solar_zenith_deg=sza, view_zenith_deg=20.0,
                       relative_azimuth_deg=60.0, albedo=albedo, flux_factor=1.0)
    incoming = math.cos(math.radians(sza))
    absorbed_by_surface = out["flux_down"][:, -1] - out["flux_up"][:, -1]
    assert torch.allclose(out["flux_up"][:, 0] + absorbed_by_surface, torch.full((2,), incoming, dtype=D),
                          rtol=energy_tol, atol=0)
    assert out["heating_rate"].abs().max() < heating_tol  # K/day


def test_absorbing_layer_heats_by_beers_law():
    # One absorbing layer of 100 hPa over a black surface: it takes F mu0 (1 - exp(-tau / mu0)).
    tau, sza, flux = 0.4, 30.0, 1361.0
    mu0 = math.cos(math.radians(sza))
    out = tarnel.solve(optics.absorber(torch.tensor([[tau]], dtype=D)), pressure_hPa=[900.0, 1000.0],
                       solar_zenith_deg=sza, flux_factor=flux, albedo=0.0, outputs=["heating_rate"])
    absorbed = flux * mu0 * (1 - math.exp(-tau / mu0))   # W m^-2
    kelvin_per_day = absorbed * 9.80665 / 1004.64 / 1e4 * 86400.0  # 1e4 Pa of air
    # The two-stream solution leaves about 1e-10 of the beam as a spurious upward flux here.
    assert out["heating_rate"].item() == pytest.approx(kelvin_per_day, rel=1e-8)
    assert list(out) == ["heating_rate"]


@pytest.mark.parametrize("source", ["thermal", "solar"])
def test_results_have_gradients_with_respect_to_the_optics(source):
    # The models are operators with gradients, so what solve derives from them is differentiable too.
    kwargs = (dict(temperature_K=TEMPERATURE, wavenumber_cm=WAVENUMBER) if source == "thermal" else
              dict(solar_zenith_deg=SUN["sza"], view_zenith_deg=SUN["vza"], relative_azimuth_deg=SUN["raz"],
                   albedo=0.15, flux_factor=20.0))

    cosine = None if source == "thermal" else geometry.scattering_cosine(SUN["sza"], SUN["vza"], SUN["raz"])

    def results(tau, ssa):
        layers = optics.scatterer(tau, ssa, 0.5, scattering_cosine=cosine)
        out = tarnel.solve(layers, heights_km=HEIGHTS, pressure_hPa=PRESSURE, **kwargs)
        return out["radiance"], out["flux_up"], out["heating_rate"]

    tau = torch.tensor([0.1, 0.4, 0.2, 0.05, 0.3], dtype=D, requires_grad=True)
    ssa = torch.tensor([0.6, 0.9, 0.3, 0.5, 0.8], dtype=D, requires_grad=True)
    assert torch.autograd.gradcheck(results, (tau, ssa))


def test_float_agrees_with_double():
    cosine = geometry.scattering_cosine(SUN["sza"], SUN["vza"], SUN["raz"])
    layers = atmosphere(cosine=cosine)
    single = [optics.Optics(*(v.float() for v in c)) for c in layers]
    kwargs = dict(heights_km=HEIGHTS, pressure_hPa=PRESSURE, temperature_K=TEMPERATURE, band_cm=BAND,
                  solar_zenith_deg=SUN["sza"], view_zenith_deg=SUN["vza"], relative_azimuth_deg=SUN["raz"],
                  albedo=0.15, flux_factor=20.0)
    exact, rounded = tarnel.solve(layers, **kwargs), tarnel.solve(single, **kwargs)
    for key, value in exact.items():
        assert rounded[key].dtype == torch.float32
        scale = value.abs().max()
        assert (rounded[key].double() - value).abs().max() <= 2e-4 * scale, key


def test_rows_broadcast_and_are_independent():
    # One column (nlay,) seen at three wavenumbers: three rows, each as if alone.
    layer = optics.scatterer(torch.tensor([0.1, 0.4, 0.2, 0.0, 0.3], dtype=D), 0.6, 0.5)
    together = tarnel.solve(layer, heights_km=HEIGHTS, temperature_K=TEMPERATURE, wavenumber_cm=WAVENUMBER,
                            albedo=torch.tensor([0.0, 0.1, 0.2], dtype=D))
    for row in range(3):
        alone = tarnel.solve(layer, heights_km=HEIGHTS, temperature_K=TEMPERATURE, wavenumber_cm=WAVENUMBER[row],
                             albedo=0.1 * row)
        for key in ("radiance", "flux_up", "flux_down"):
            assert torch.allclose(together[key][row], alone[key][0], rtol=1e-14, atol=0), key
    assert together["radiance"].shape == (3,) and together["flux_net"].shape == (3, NLAY + 1)
    assert "heating_rate" not in together  # no pressures, so not asked by default


BAD = [
    (dict(), "no source"),
    (dict(solar_zenith_deg=30.0, outputs=["heating_rate"], pressure_hPa=None), "heating_rate needs pressure_hPa"),
    (dict(temperature_K=TEMPERATURE), "exactly one of wavenumber_cm and band_cm"),
    (dict(temperature_K=TEMPERATURE, wavenumber_cm=700.0, band_cm=BAND), "exactly one of wavenumber_cm and band_cm"),
    (dict(temperature_K=TEMPERATURE[:-1], wavenumber_cm=700.0), "temperature_K must have shape"),
    (dict(temperature_K=TEMPERATURE, wavenumber_cm=700.0, heights_km=None, view_zenith_deg=30.0),
     "a slant thermal view needs heights_km"),
    (dict(solar_zenith_deg=30.0, phase=None), "needs optics with a phase function value"),
    (dict(solar_zenith_deg=30.0, heights_km=HEIGHTS[:-1]), "heights_km must have shape"),
    (dict(solar_zenith_deg=30.0, pressure_hPa=PRESSURE[::-1]), "pressure_hPa must increase"),
    (dict(solar_zenith_deg=30.0, outputs=["radiances"]), "unknown outputs"),
    (dict(solar_zenith_deg=30.0, heights_km=None, pressure_hPa=None, outputs=["radiance"]),
     "give heights_km (spherical shells) or pressure_hPa"),
]


@pytest.mark.parametrize("change,message", BAD, ids=[m for _, m in BAD])
def test_invalid_arguments(change, message):
    change = dict(change)
    layer = optics.rayleigh(torch.full((NLAY,), 0.1, dtype=D), scattering_cosine=0.2)
    if "phase" in change:
        layer = layer._replace(phase=change.pop("phase"))
    kwargs = {"heights_km": HEIGHTS, "pressure_hPa": PRESSURE, **change}
    with pytest.raises(ValueError) as error:
        tarnel.solve(layer, **kwargs)
    assert message in str(error.value)
