"""Argument handling shared by the helper modules."""
import torch


def as_tensors(*values):
    """The arguments as tensors of one floating dtype; numbers go to the first
    tensor's device, tensors stay where they are."""
    tensors = [v for v in values if isinstance(v, torch.Tensor)]
    floating = [t.dtype for t in tensors if t.is_floating_point()]
    dtype = torch.float64
    if floating:
        dtype = floating[0]
        for other in floating[1:]:
            dtype = torch.promote_types(dtype, other)
    device = tensors[0].device if tensors else torch.device("cpu")
    return [v.to(dtype) if isinstance(v, torch.Tensor) else torch.tensor(v, dtype=dtype, device=device)
            for v in values]
