"""Batched one-dimensional atmospheric radiative transfer for PyTorch.

The models live in the native module: ``from tarnel import _morvane``.
"""

# The module converts torch.Tensor arguments, so torch must be initialised first.
import torch  # noqa: F401
