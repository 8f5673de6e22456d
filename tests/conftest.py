import os
import sys

import pytest
import torch

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "build", "test-helpers"))

from tarnel import _morvane  # noqa: E402


@pytest.fixture(scope="session")
def native():
    return _morvane


@pytest.fixture(scope="session")
def helpers():
    import _tarnel_test_helpers

    return _tarnel_test_helpers


# Every test runs at every CPU capability this machine has (the scalar rows,
# and the vector rows of each instruction set).
@pytest.fixture(scope="session", autouse=True, params=_morvane._cpu_capabilities())
def cpu_capability(request):
    before = _morvane._cpu_capability()
    _morvane._set_cpu_capability(request.param)
    yield request.param
    _morvane._set_cpu_capability(before)


@pytest.fixture
def scalar_rows():
    """The CPU entries run the scalar rows, the very code that the host-run
    CUDA kernels run, so that the two agree to the bit."""
    before = _morvane._cpu_capability()
    _morvane._set_cpu_capability("scalar")
    yield
    _morvane._set_cpu_capability(before)


@pytest.fixture(params=[torch.float64, torch.float32], ids=["double", "float"])
def dtype(request):
    return request.param


@pytest.fixture
def threads():
    """Restores PyTorch's intra-op thread count after a test changes it."""
    before = torch.get_num_threads()
    yield
    torch.set_num_threads(before)
