"""The retrieval example recovers its truth, and its Jacobian is the
derivative of the forward model (central differences, independent of the
backward rows)."""
import os
import sys

import pytest
import torch

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "examples"))
import retrieval  # noqa: E402


@pytest.fixture(scope="module")
def result(tmp_path_factory):
    plot = tmp_path_factory.mktemp("retrieval") / "jacobian.png"
    out = retrieval.main(["--plot", str(plot)])
    out["plot"] = plot
    return out


def test_retrieval_recovers_the_truth(result):
    assert result["tau"] == pytest.approx(retrieval.TRUTH["aerosol_tau"], rel=0.01)
    assert result["omega"] == pytest.approx(retrieval.TRUTH["aerosol_omega"], rel=0.01)
    assert result["history"][-1] < 1e-3 * result["history"][0]
    assert result["plot"].read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_jacobian_is_the_derivative_of_the_forward_model(result):
    mu0 = retrieval.math.cos(retrieval.math.radians(retrieval.SUN_ZENITH_DEG))
    cos_scatter = retrieval.scattering_cosine(mu0, 1.0, 0.0)
    tau, omega, exact = retrieval.layer_optics(torch.tensor(retrieval.TRUTH["aerosol_tau"], dtype=torch.float64),
                                               torch.tensor(retrieval.TRUTH["aerosol_omega"], dtype=torch.float64),
                                               cos_scatter)
    phase = exact / omega
    h = 1e-6
    for layer in (0, 12, 20, retrieval.NLAY - 1):
        step = torch.zeros_like(tau)
        step[:, layer] = h
        # Central differences in tau; omega is 1 in the Rayleigh layers, where
        # only the step down stays valid (the radiance is linear in omega here).
        for name, expected, signs in (("tau", result["d_tau"], (1, -1)), ("omega", result["d_omega"], (0, -1))):
            top = {}
            for sign in signs:
                t = tau + sign * step if name == "tau" else tau
                w = omega + sign * step if name == "omega" else omega
                top[sign] = retrieval.radiances(t, w, w * phase, mu0, 1.0)
            difference = (top[signs[0]] - top[signs[1]]) / ((signs[0] - signs[1]) * h)
            torch.testing.assert_close(expected[:, layer], difference, rtol=1e-6, atol=1e-12)
