"""The solar two-stream angle recipe against geometry done with 3-D vectors."""
import math

import numpy as np
import pytest
import torch

import tarnel


def direction(zenith_deg, azimuth_deg, upward):
    th, ph = math.radians(zenith_deg), math.radians(azimuth_deg)
    return np.array([math.sin(th) * math.cos(ph), math.sin(th) * math.sin(ph),
                     math.cos(th) if upward else -math.cos(th)])


@pytest.mark.parametrize("sza,vza,raz", [(30, 20, 0), (50, 40, 60), (70, 10, 135), (20, 65, 180), (0, 30, 90)])
def test_fourier_factors_reassemble_the_scattering_angles(sza, vza, raz):
    x = 1 / math.sqrt(3)
    a = tarnel.solar_2s_angles(x, sza, vza, raz)
    stream_zenith = math.degrees(math.acos(x))
    # Sunlight travels along azimuth 0 and downward; the sensor receives light
    # travelling upward along the relative azimuth.
    beam = direction(sza, 0.0, upward=False)
    view = direction(vza, raz, upward=True)
    assert a["scattering_cosine"] == pytest.approx(float(beam @ view), abs=1e-14)
    for phi in (0.0, 70.0, 180.0):
        down = direction(stream_zenith, phi, upward=False)
        up = direction(stream_zenith, phi, upward=True)
        c = math.cos(math.radians(phi))
        # Fourier 0 plus twice Fourier 1 times the cosine of the azimuth.
        assert float(beam @ down) == pytest.approx(a["px0x"][0].item() + 2 * a["px0x"][1].item() * c, abs=1e-14)
        up0 = direction(stream_zenith, 0.0, upward=True)
        assert float(up0 @ up) == pytest.approx(a["pxsq"][0].item() + 2 * a["pxsq"][1].item() * c, abs=1e-14)
        view_phi = direction(vza, phi, upward=True)
        assert float(up0 @ view_phi) == pytest.approx(x * a["user_stream"] - 2 * a["px11"] * a["ulp"] * c, abs=1e-14)


def aerosol_layer(g):
    f = lambda v, *s: torch.full(s, v, dtype=torch.float64)
    return dict(tau=f(0.5, 1, 1), omega=f(0.95, 1, 1), asymm=f(g, 1, 1), scaling=f(0.0, 1, 1), albedo=f(0.0, 1),
                flux_factor=f(1.0, 1), chapman=f(1.0, 1, 1))


def radiance(native, g, sza, vza, raz):
    x = 1 / math.sqrt(3)
    a = tarnel.solar_2s_angles(x, sza, vza, raz)
    a.pop("scattering_cosine")
    return native.solar_2s(**aerosol_layer(g), **a, stream_value=x, plane_parallel_chapman=True).item()


def test_forward_scattering_brightens_the_forward_side(native):
    # Light scattered twice by a forward-peaked aerosol keeps travelling onwards.
    forward, side, back = (radiance(native, 0.8, 50, 50, raz) for raz in (0, 90, 180))
    assert forward > side > back


@pytest.mark.parametrize("sza,vza", [(0, 40), (40, 0)])
def test_no_azimuth_dependence_for_overhead_sun_or_nadir_view(native, sza, vza):
    values = [radiance(native, 0.7, sza, vza, raz) for raz in (0, 77, 180)]
    assert values[0] == pytest.approx(values[1], rel=1e-13) == pytest.approx(values[2], rel=1e-13)
