"""What the bindings accept for floats, ints, bools and tensors."""
import numpy as np
import pytest
import torch

from test_first_order import solar_fo_case
from test_solar_fo_plane_parallel import column


class Floaty:
    def __float__(self):
        return 0.8


class Indexy:
    def __index__(self):
        return 1


def pp(native, mu0=0.6, return_profile=False, **kw):
    return native.solar_fo_plane_parallel(*column().values(), mu0, 0.8, return_profile, **kw)


@pytest.mark.parametrize("value,expected", [(1, 1.0), (True, 1.0), (np.float32(0.5), 0.5), (np.int64(1), 1.0),
                                            (Floaty(), 0.8), (Indexy(), 1.0), (torch.tensor(0.5), 0.5)])
def test_float_parameters_accept_numbers(native, value, expected):
    assert torch.equal(pp(native, value), pp(native, expected))


@pytest.mark.parametrize("value", ["0.6", None, [0.6]])
def test_float_parameters_refuse_non_numbers(native, value):
    with pytest.raises(TypeError):
        pp(native, value)


@pytest.mark.parametrize("value,expected", [(None, False), (0, False), (1, True), (np.bool_(True), True),
                                            (np.float64(0.0), False)])
def test_bool_parameters_accept_truth_values(native, value, expected):
    assert torch.equal(pp(native, return_profile=value), pp(native, return_profile=expected))


@pytest.mark.parametrize("value", ["yes", [True], (True,), {"a": 1}])
def test_bool_parameters_refuse_containers_and_strings(native, value):
    with pytest.raises(TypeError):
        pp(native, return_profile=value)


def solar_fo_call(native, ntrav_nl, do_nadir=True):
    t, s = solar_fo_case()
    return native.solar_fo(**t, mu0=s["mu0"], rayconv=s["rayconv"], ntrav_nl=ntrav_nl, do_nadir=do_nadir)


@pytest.mark.parametrize("value", [2.0, 2**31, -2**31 - 1, "2"])
def test_int_parameter_refuses_floats_and_values_beyond_int32(native, value):
    with pytest.raises(TypeError):
        solar_fo_call(native, value)


@pytest.mark.parametrize("value,expected", [(True, 1), (Indexy(), 1), (np.int32(3), 3)])
def test_int_parameter_accepts_integers(native, value, expected):
    assert torch.equal(solar_fo_call(native, value), solar_fo_call(native, expected))


def test_do_nadir_has_no_default_so_none_is_refused(native):
    # A flag without a default must be given: None would silently pick False.
    with pytest.raises(TypeError):
        solar_fo_call(native, 4, None)
    assert torch.equal(solar_fo_call(native, 4, 0), solar_fo_call(native, 4, False))
    assert torch.equal(solar_fo_call(native, 4, np.bool_(True)), solar_fo_call(native, 4, True))


@pytest.mark.parametrize("value", [[[0.1, 0.2]], np.ones((5, 4)), None, 1.0])
def test_tensor_parameters_accept_only_tensors(native, value):
    inputs = column()
    inputs["tau"] = value
    with pytest.raises(TypeError):
        native.solar_fo_plane_parallel(**inputs, mu0=0.6, user_stream=0.8)


def test_keywords_in_any_order_equal_positional_call(native):
    inputs = column()
    positional = native.solar_fo_plane_parallel(*inputs.values(), 0.6, 0.8, True)
    shuffled = dict(reversed(list({**inputs, "mu0": 0.6, "user_stream": 0.8, "return_profile": True}.items())))
    assert torch.equal(native.solar_fo_plane_parallel(**shuffled), positional)
