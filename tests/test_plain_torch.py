"""The plain-PyTorch formulations of benchmarks/plain_torch.py, the benchmark's
speed baseline, against the native entries."""
import math
import os
import sys

import pytest
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "benchmarks"))
import plain_torch  # noqa: E402

import tarnel  # noqa: E402
from tarnel import _morvane  # noqa: E402

ROWS = 40
STREAMS = [0.5, 1 / math.sqrt(3)]


def uniform(gen, lo, hi, *shape):
    return lo + (hi - lo) * torch.rand(*shape, generator=gen, dtype=torch.float64)


def layers(nlay, seed=0, edges=False):
    """Random valid layers; with edges, rows 0-3 hold the special cases the
    models treat apart: thin layers, an empty column, a non-scattering column
    and layers emptied by omega * f = 1."""
    gen = torch.Generator().manual_seed(seed)
    tau = uniform(gen, 0.01, 3.0, ROWS, nlay)
    omega = uniform(gen, 0.0, 0.95, ROWS, nlay)
    asymm = uniform(gen, -0.3, 0.8, ROWS, nlay)
    scaling = asymm ** 2
    if edges:
        tau[0, 0], tau[0, -1] = 1e-4, 0.0
        tau[1] = 0.0
        omega[2] = 0.0
        omega[3, -1], scaling[3, -1] = 1.0, 1.0
    return gen, tau, omega, asymm, scaling


def assert_agree(plain, native, rtol, row_rtol=None):
    # Each value to rtol of itself; values near 0 (the downward flux at the
    # top) to rtol * 1e-3 of their row's largest.
    scale = native.abs().reshape(native.shape[0], -1).amax(1).reshape(-1, *[1] * (native.dim() - 1))
    # An all-zero row (nothing emits, nothing comes down) is measured on the batch.
    scale = torch.where(scale > 0, scale, native.abs().max())
    error = (plain - native).abs()
    allowed = rtol * native.abs() + (1e-3 * rtol if row_rtol is None else row_rtol) * scale
    assert torch.all(error <= allowed), ((error / allowed).max(), (error / scale).max())


@pytest.mark.parametrize("nlay", [1, 6])
@pytest.mark.parametrize("stream_value", STREAMS)
@pytest.mark.parametrize("use_brdf", [False, True])
@pytest.mark.parametrize("streams", [(True, True), (True, False), (False, True)], ids=["both", "up", "down"])
def test_thermal_2s_flux_matches_native(nlay, stream_value, use_brdf, streams):
    gen, tau, omega, asymm, scaling = layers(nlay, seed=nlay, edges=nlay > 1)
    planck = uniform(gen, 1.0, 5.0, ROWS, nlay + 1)
    emissivity = uniform(gen, 0.5, 1.0, ROWS)
    albedo = 1 - emissivity
    args = (tau, omega, asymm, scaling, planck, uniform(gen, 1.0, 5.0, ROWS), emissivity, albedo,
            uniform(gen, 0.0, 0.5, ROWS), albedo)
    # 1e-3 is above the thin layer of row 0 and below every other layer.
    kwargs = dict(stream_value=stream_value, user_stream=0.7, thermal_tcutoff=1e-3, do_upwelling=streams[0],
                  do_dnwelling=streams[1], use_brdf=use_brdf)
    native = _morvane.thermal_2s_flux(*args, **kwargs)
    plain = plain_torch.thermal_2s_flux(*args, **kwargs)
    assert plain.shape == native.shape == (ROWS, nlay + 1, 2)
    assert_agree(plain, native, 1e-9)


SURFACES = {
    "lambertian": {},
    "brdf": dict(use_brdf=True),
    "isotropic leaving": dict(use_surface_leaving=True),
    "fourier leaving": dict(use_surface_leaving=True, sl_isotropic=False),
}


@pytest.mark.parametrize("nlay", [1, 6])
@pytest.mark.parametrize("stream_value", STREAMS)
@pytest.mark.parametrize("plane_parallel", [False, True], ids=["chapman", "plane-parallel"])
@pytest.mark.parametrize("surface", list(SURFACES))
def test_solar_2s_flux_matches_native(nlay, stream_value, plane_parallel, surface):
    gen, tau, omega, asymm, scaling = layers(nlay, seed=10 + nlay, edges=nlay > 1)
    angles = tarnel.solar_2s_angles(stream_value, solar_zenith_deg=50, view_zenith_deg=20, relative_azimuth_deg=30)
    # Slant factors growing with depth, as on a sphere.
    chapman = torch.ones(nlay, nlay, dtype=torch.float64).triu() / angles["x0"] * uniform(gen, 1.0, 1.1, nlay, nlay)
    albedo = uniform(gen, 0.0, 0.5, ROWS)
    pair = torch.stack([albedo, 0.3 * albedo], 1)
    kwargs = dict(tau=tau, omega=omega, asymm=asymm, scaling=scaling, albedo=albedo,
                  flux_factor=uniform(gen, 0.5, 2.0, ROWS), brdf_f0=pair, brdf_f=0.7 * pair, ubrdf_f=pair,
                  slterm_isotropic=0.1 * albedo, slterm_f0=0.2 * pair, chapman=chapman, pxsq=angles["pxsq"],
                  px0x=angles["px0x"], stream_value=stream_value,
                  **{k: angles[k] for k in ("x0", "user_stream", "user_secant", "azmfac", "px11", "ulp")},
                  do_upwelling=True, do_dnwelling=True, plane_parallel_chapman=plane_parallel, **SURFACES[surface])
    native = _morvane.solar_2s_flux(**kwargs)
    plain = plain_torch.solar_2s_flux(**kwargs)
    assert plain.shape == native.shape == (ROWS, nlay + 1, 2)
    assert_agree(plain, native, 1e-9)


@pytest.mark.parametrize("streams", [(True, False), (False, True)], ids=["up", "down"])
def test_solar_2s_flux_switches(streams):
    _, tau, omega, asymm, scaling = layers(4)
    angles = tarnel.solar_2s_angles(0.5, solar_zenith_deg=30, view_zenith_deg=0, relative_azimuth_deg=0)
    ones = torch.ones(ROWS, dtype=torch.float64)
    kwargs = dict(tau=tau, omega=omega, asymm=asymm, scaling=scaling, albedo=0.2 * ones, flux_factor=ones,
                  brdf_f0=ones, brdf_f=ones, ubrdf_f=ones, slterm_isotropic=ones, slterm_f0=ones,
                  chapman=torch.eye(4, dtype=torch.float64), pxsq=angles["pxsq"], px0x=angles["px0x"],
                  stream_value=0.5, **{k: angles[k] for k in ("x0", "user_stream", "user_secant", "azmfac", "px11",
                                                               "ulp")},
                  do_upwelling=streams[0], do_dnwelling=streams[1], plane_parallel_chapman=True)
    assert_agree(plain_torch.solar_2s_flux(**kwargs), _morvane.solar_2s_flux(**kwargs), 1e-9)


@pytest.mark.parametrize("nlay", [1, 6])
@pytest.mark.parametrize("user_stream", [0.7, 1.0, 0.0], ids=["slant", "nadir", "horizontal"])
@pytest.mark.parametrize("profile", [False, True])
def test_solar_fo_plane_parallel_matches_native(nlay, user_stream, profile):
    gen, tau, omega, _, scaling = layers(nlay, seed=20 + nlay, edges=nlay > 1)
    args = (tau, omega, scaling, uniform(gen, 0.0, 0.5, ROWS), uniform(gen, 0.5, 2.0, ROWS),
            uniform(gen, 0.0, 1.0, ROWS, nlay))
    native = _morvane.solar_fo_plane_parallel(*args, mu0=0.6, user_stream=user_stream, return_profile=profile)
    plain = plain_torch.solar_fo_plane_parallel(*args, mu0=0.6, user_stream=user_stream, return_profile=profile)
    assert plain.shape == native.shape
    assert_agree(plain, native, 1e-9)


def float32_cases():
    """(name, plain, native, arguments) of the three models on float inputs."""
    gen, tau, omega, asymm, scaling = (t.float() if torch.is_tensor(t) else t for t in layers(6, seed=30))
    planck = uniform(gen, 1.0, 5.0, ROWS, 7).float()
    ones = torch.ones(ROWS)
    thermal = dict(tau=tau, omega=omega, asymm=asymm, scaling=scaling, planck=planck, surfbb=3 * ones,
                   emissivity=0.9 * ones, albedo=0.1 * ones, brdf_f=0.1 * ones, ubrdf_f=0.1 * ones, stream_value=0.5,
                   user_stream=0.7, thermal_tcutoff=1e-3, do_dnwelling=True)
    angles = tarnel.solar_2s_angles(0.5, solar_zenith_deg=50, view_zenith_deg=20, relative_azimuth_deg=30)
    solar = dict(tau=tau, omega=omega, asymm=asymm, scaling=scaling, albedo=0.1 * ones, flux_factor=ones,
                 brdf_f0=ones, brdf_f=ones, ubrdf_f=ones, slterm_isotropic=ones, slterm_f0=ones,
                 chapman=(torch.ones(6, 6).triu() / angles["x0"]), pxsq=angles["pxsq"].float(),
                 px0x=angles["px0x"].float(), stream_value=0.5,
                 **{k: angles[k] for k in ("x0", "user_stream", "user_secant", "azmfac", "px11", "ulp")},
                 do_dnwelling=True)
    fo = dict(tau=tau, omega=omega, scaling=scaling, surface_reflectance=0.1 * ones, flux_factor=ones,
              exact_scatter=omega * 0.5, mu0=0.6, user_stream=0.7)
    return [("thermal_2s_flux", plain_torch.thermal_2s_flux, _morvane.thermal_2s_flux, thermal),
            ("solar_2s_flux", plain_torch.solar_2s_flux, _morvane.solar_2s_flux, solar),
            ("solar_fo_plane_parallel", plain_torch.solar_fo_plane_parallel, _morvane.solar_fo_plane_parallel, fo)]


@pytest.mark.parametrize("case", range(3), ids=["thermal_2s_flux", "solar_2s_flux", "solar_fo_plane_parallel"])
def test_float32_follows_native(case):
    # Both float formulations against the native rows in double on the same
    # (float) inputs. The native float rows keep float's precision (measured
    # within 8e-7 of each value); the plain ones solve in the modes' basis with
    # float exponentials, which loses up to about 2e-4 of a value (1e-5 of its
    # row) in the solar rows, by how much depends on the CPU's float kernels.
    _, plain, native, arguments = float32_cases()[case]
    wide = {k: (v.double() if torch.is_tensor(v) else v) for k, v in arguments.items()}
    reference = native(**wide)
    assert_agree(native(**arguments).double(), reference, 1e-5, 1e-6)
    assert_agree(plain(**arguments).double(), reference, 1e-3, 1e-4)


@pytest.mark.parametrize("nlay", [1, 6])
def test_conservative_layer_is_kept_finite_by_the_clamp(nlay):
    # omega = 1 without scaling: only the clamp of the scaled albedo below 1
    # gives a finite eigenvector. Both formulations then difference
    # 1 - omega' = 1e-9, so they agree to about 1e-9 of the row's largest
    # value, not of each value.
    gen, tau, omega, asymm, scaling = layers(nlay, seed=40 + nlay)
    omega[:, 0], scaling[:, 0] = 1.0, 0.0
    ones = torch.ones(ROWS, dtype=torch.float64)
    thermal = (tau, omega, asymm, scaling, uniform(gen, 1.0, 5.0, ROWS, nlay + 1), 3 * ones, 0.8 * ones,
               0.2 * ones, 0.2 * ones, 0.2 * ones)
    kwargs = dict(stream_value=0.5, user_stream=0.7, thermal_tcutoff=1e-3, do_dnwelling=True)
    assert_agree(plain_torch.thermal_2s_flux(*thermal, **kwargs), _morvane.thermal_2s_flux(*thermal, **kwargs),
                 0.0, 1e-8)
    angles = tarnel.solar_2s_angles(0.5, solar_zenith_deg=50, view_zenith_deg=20, relative_azimuth_deg=30)
    solar = dict(tau=tau, omega=omega, asymm=asymm, scaling=scaling, albedo=0.1 * ones, flux_factor=ones,
                 brdf_f0=ones, brdf_f=ones, ubrdf_f=ones, slterm_isotropic=ones, slterm_f0=ones,
                 chapman=torch.ones(nlay, nlay, dtype=torch.float64).triu() / angles["x0"], pxsq=angles["pxsq"],
                 px0x=angles["px0x"], stream_value=0.5,
                 **{k: angles[k] for k in ("x0", "user_stream", "user_secant", "azmfac", "px11", "ulp")},
                 do_dnwelling=True)
    plain = plain_torch.solar_2s_flux(**solar)
    assert torch.isfinite(plain).all()
    assert_agree(plain, _morvane.solar_2s_flux(**solar), 0.0, 1e-8)
