"""Sweeps too large for one machine, on a Dask distributed cluster.

A sweep is one call of an entry of ``tarnel._morvane`` over many rows
(wavelengths x columns). ``map_rows`` cuts the per-row tensors into blocks of
``rows_per_task`` rows, scatters the blocks to the workers, calls the entry on
each block there with the call-wide arguments (geometry tables, scalars,
flags) passed whole, and gathers the results in row order, concatenated along
rows. Rows are independent and every entry computes a row the same way in any
batch, so the result equals (``torch.equal``) one call over all rows::

    from distributed import Client
    from tarnel.distributed import map_rows, split_arguments

    client = Client("scheduler-address:8786")
    rows, shared = split_arguments("thermal_2s_flux", arguments)   # arguments: the call's keywords
    flux = map_rows(client, "thermal_2s_flux", rows, shared, rows_per_task=50_000)

Workers need ``tarnel`` importable (the same build, beside the same PyTorch).
Tensors travel through Dask's serialisation, which goes through NumPy: they
must be CPU tensors, and the result is on the CPU. The whole result is
gathered on the caller.

Which arguments are per row, that is of shape (rows, ...) or (rows,), is
listed for each entry in ``ROW_ARGUMENTS``; everything else is call-wide.
``split_arguments`` splits a call's keywords by that list; callers who pass
something else (for example unused BRDF terms of a different shape) build the
two dicts themselves.

A ``ValueError`` or ``RuntimeError`` raised on a worker reaches the caller as
the same type, its message extended by the block's first row in the sweep,
because the entry numbers rows within the block.
"""
import torch

from tarnel import _morvane

__all__ = ["DEFAULT_ROWS_PER_TASK", "ROW_ARGUMENTS", "map_rows", "split_arguments"]

# Large enough that scheduling and transfer overheads are small next to the
# computation of a block, small enough to spread a sweep over many workers.
DEFAULT_ROWS_PER_TASK = 50_000

ROW_ARGUMENTS = {name: tuple(argument for argument, kind, _ in entry["arguments"] if kind == "row")
                 for name, entry in _morvane.__entries__.items()}
"""Per-row arguments of each entry; the others (chapman, pxsq, px0x, the
first-order geometry tables, mu_nodes, mu_weights, scalars, flags) are call-wide."""


def split_arguments(entry, arguments):
    """Splits a call's keyword arguments into (per-row, call-wide) dicts by ``ROW_ARGUMENTS[entry]``."""
    if entry not in ROW_ARGUMENTS:
        raise ValueError(f"no per-row argument list for {entry!r}; known entries: {', '.join(ROW_ARGUMENTS)}; "
                         f"pass row_args and shared_args to map_rows yourself")
    names = ROW_ARGUMENTS[entry]
    rows = {k: v for k, v in arguments.items() if k in names}
    shared = {k: v for k, v in arguments.items() if k not in names}
    return rows, shared


def _call_block(entry, start, block, shared):
    try:
        return getattr(_morvane, entry)(**block, **shared)
    except (ValueError, RuntimeError) as exc:
        raise type(exc)(f"{exc} (rows counted from sweep row {start}, where this block starts)") from None


def _check_rows(entry, row_args, shared_args, rows_per_task):
    if not isinstance(entry, str) or entry.startswith("_") or not callable(getattr(_morvane, entry, None)):
        raise ValueError(f"{entry!r} is not an entry of tarnel._morvane")
    if isinstance(rows_per_task, bool) or not isinstance(rows_per_task, int) or rows_per_task < 1:
        raise ValueError(f"rows_per_task must be a positive int, got {rows_per_task!r}")
    if not row_args:
        raise ValueError(f"{entry}: map_rows needs at least one per-row tensor in row_args")
    both = sorted(set(row_args) & set(shared_args))
    if both:
        raise ValueError(f"{entry}: {', '.join(both)} given both per row and call-wide")
    rows = None
    for name, value in row_args.items():
        if not isinstance(value, torch.Tensor) or value.dim() == 0:
            raise ValueError(f"{entry}: per-row argument {name} must be a tensor of shape (rows, ...), "
                             f"got {type(value).__name__}{'' if not isinstance(value, torch.Tensor) else ' of 0 dims'}")
        if rows is None:
            rows, first = value.shape[0], name
        elif value.shape[0] != rows:
            raise ValueError(f"{entry}: per-row argument {name} has {value.shape[0]} rows, {first} has {rows}")
    for name, value in list(row_args.items()) + list(shared_args.items()):
        if isinstance(value, torch.Tensor) and value.device.type != "cpu":
            raise ValueError(f"{entry}: {name} is on {value.device}; map_rows sends CPU tensors only")
    return rows


def map_rows(client, entry, row_args, shared_args=None, *, rows_per_task=DEFAULT_ROWS_PER_TASK):
    """Calls ``tarnel._morvane.<entry>`` over blocks of rows on the workers of ``client``.

    ``row_args`` maps argument names to per-row tensors, all with the same
    first dimension; they are cut into blocks of ``rows_per_task`` rows.
    ``shared_args`` maps the other arguments (tables, floats, flags) to their
    values, sent once to every worker and passed whole to every block. All
    arguments go by keyword. Returns the blocks' results concatenated along
    the first dimension, in row order: what one call over all rows returns.
    An error of any block is raised here; the remaining blocks are cancelled.
    """
    shared_args = dict(shared_args or {})
    rows = _check_rows(entry, row_args, shared_args, rows_per_task)
    # An empty sweep still goes through the entry once, for its checks and result shape.
    starts = range(0, max(rows, 1), rows_per_task)
    # Copies of the blocks alone, so that only their rows are serialised.
    blocks = [{k: v[s:s + rows_per_task].resolve_neg().contiguous() for k, v in row_args.items()} for s in starts]
    futures = []
    try:
        [shared] = client.scatter([shared_args], broadcast=True, hash=False)
        futures.append(shared)
        block_futures = client.scatter(blocks, hash=False)
        futures += block_futures
        results = [client.submit(_call_block, entry, s, b, shared, pure=False) for s, b in zip(starts, block_futures)]
        futures += results
        return torch.cat(client.gather(results), dim=0)
    finally:
        client.cancel(futures)
