"""Random calls of every model entry with damaged arguments, to show that
none crashes the process (an error is fine; a signal is not).

    .venv/bin/python tools/fuzz_entries.py [--calls 14000] [--workers 2] [--seed 0]

Each call starts from a valid call of an entry (the batches of
tests/test_gradients.py) and damages one to three arguments: dtype, shape,
memory layout (non-contiguous, negative, conjugate and expanded views),
tensor kind (meta, sparse), values (NaN, infinities, out of range, counts
at the int32 and int64 limits), None and wrong Python types; some calls run
under torch.func.vmap or with inputs requiring grad and a backward pass.
Calls run in child processes; a child that dies by a signal is reported with
the seed that reproduces it. Prints a summary and exits with 1 on a crash.
"""
import argparse
import multiprocessing
import os
import random
import signal
import sys
import traceback

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
INT_LIMITS = [2**31, -2**31, 2**31 - 1, -2**31 - 1, 2**32, -2**32, 2**63 - 1, -2**63, 0, -1, 1]
FLOAT_VALUES = [float("nan"), float("inf"), float("-inf"), -1.0, 0.0, -0.0, 2.0, 1e308, -1e308, 1e-310, 1e30]


def valid_call(entry, rng):
    import torch
    from test_gradients import SPECS
    rows, nlay = rng.choice([(1, 1), (3, 4), (5, 2), (17, 3)])
    dtype = rng.choice([torch.float32, torch.float64])
    inputs = SPECS[entry][1](rows, nlay, dtype, rng.randrange(1000))
    return dict(inputs), dict(SPECS[entry][2])


def damaged_tensor(t, rng):
    import torch
    kind = rng.randrange(14)
    if kind == 0:
        return t.to(rng.choice([torch.float32, torch.float64, torch.int64, torch.int32, torch.bool,
                                torch.complex128, torch.float16]))
    if kind == 1:
        return t.reshape(-1) if t.dim() > 1 else t.unsqueeze(0)
    if kind == 2:
        return t[:0] if t.dim() else t
    if kind == 3:
        return t[..., :0] if t.dim() > 1 else t
    if kind == 4:
        return torch.cat([t, t[:1]]) if t.dim() else t
    if kind == 5:
        return t.transpose(0, 1) if t.dim() > 1 else t.flip(0)
    if kind == 6:
        return torch.stack([t, t], -1)[..., 0]  # a non-contiguous view
    if kind == 7:
        return t._neg_view() if t.is_floating_point() else t
    if kind == 8:
        return t.conj() if t.is_complex() else torch.view_as_real(t.to(torch.complex128)).select(-1, 0) \
            if t.is_floating_point() else t
    if kind == 9:
        return t[:1].expand_as(t) if t.dim() and len(t) else t
    if kind == 10:
        return t.to("meta")
    if kind == 11:
        return t.to_sparse() if t.dim() else t
    if kind == 12:
        t = t.clone()
        if t.numel():
            flat = t.view(-1)
            value = rng.choice(INT_LIMITS) if not t.is_floating_point() else rng.choice(FLOAT_VALUES)
            try:
                flat[rng.randrange(flat.numel())] = value
            except RuntimeError:  # an int64 limit beyond an int32 tensor
                pass
        return t
    return None


def damaged_scalar(value, rng):
    if isinstance(value, bool):
        return rng.choice([None, 0, 1, 2, "yes", not value])
    if isinstance(value, int):
        return rng.choice(INT_LIMITS + [None, 1.5])
    return rng.choice(FLOAT_VALUES + [None, "0.5", 2**63])


def one_call(entry, rng):
    import torch
    from tarnel import _morvane
    inputs, scalars = valid_call(entry, rng)
    arguments = {**inputs, **scalars}
    for name in rng.sample(sorted(arguments), rng.randint(1, 3)):
        value = arguments[name]
        arguments[name] = damaged_tensor(value, rng) if torch.is_tensor(value) else damaged_scalar(value, rng)
    function = getattr(rng.choice([_morvane, _morvane._kernels, torch.ops.tarnel]), entry)
    mode = rng.randrange(4)
    try:
        if mode == 0 and torch.is_tensor(arguments.get("tau")) and arguments["tau"].dim() == 2:
            tau = arguments.pop("tau")
            torch.func.vmap(lambda t: function(tau=t, **arguments))(torch.stack([tau, tau]))
        elif mode == 1:
            leaves = [v for v in arguments.values() if torch.is_tensor(v) and v.is_floating_point()
                      and v.layout == torch.strided and not v.is_meta]
            for leaf in leaves[:2]:
                leaf.requires_grad_()
            out = function(**arguments)
            if out.requires_grad:
                out.sum().backward()
        else:
            function(**arguments)
        return "ok"
    except (RuntimeError, ValueError, TypeError, NotImplementedError, IndexError):
        return "refused"


def worker(seed, calls, log_path):
    sys.path[:0] = [os.path.join(ROOT, "tests")]
    import warnings
    warnings.filterwarnings("ignore")
    from tarnel import ops
    rng = random.Random(seed)
    counts = {"ok": 0, "refused": 0, "other": 0}
    for k in range(calls):
        entry = rng.choice(ops.ENTRIES)
        call_seed = rng.randrange(2**32)
        with open(log_path, "w") as log:  # the call that was running if the process dies
            log.write(f"{entry} {call_seed}\n")
        try:
            counts[one_call(entry, random.Random(call_seed))] += 1
        except Exception:  # an error type that a caller would not expect
            counts["other"] += 1
            print(f"unexpected error in {entry} (seed {call_seed}):\n{traceback.format_exc()}", flush=True)
    return counts


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--calls", type=int, default=14000)
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--chunk", type=int, default=500, help="calls per child process")
    args = parser.parse_args()
    context = multiprocessing.get_context("spawn")
    totals, crashes = {"ok": 0, "refused": 0, "other": 0}, []
    chunks = [(args.seed * 100003 + i, min(args.chunk, args.calls - i * args.chunk))
              for i in range((args.calls + args.chunk - 1) // args.chunk)]
    for start in range(0, len(chunks), args.workers):
        batch = []
        for seed, calls in chunks[start:start + args.workers]:
            log = f"/tmp/fuzz_entries_{os.getpid()}_{seed}.log"
            queue = context.Queue()
            process = context.Process(target=lambda_target, args=(seed, calls, log, queue))
            process.start()
            batch.append((seed, log, queue, process))
        for seed, log, queue, process in batch:
            process.join()
            if process.exitcode == 0:
                for key, value in queue.get().items():
                    totals[key] += value
            else:
                with open(log) as f:
                    crashes.append((seed, process.exitcode, f.read().strip()))
            if os.path.exists(log):
                os.remove(log)
    print(f"calls: {sum(totals.values())} completed ({totals['ok']} ran, {totals['refused']} refused with an "
          f"error, {totals['other']} unexpected error types); crashed children: {len(crashes)}")
    for seed, code, last in crashes:
        name = signal.Signals(-code).name if code < 0 else f"exit {code}"
        print(f"  child seed {seed}: {name} during '{last}' (entry, call seed)")
    sys.exit(1 if crashes or totals["other"] else 0)


def lambda_target(seed, calls, log, queue):
    queue.put(worker(seed, calls, log))


if __name__ == "__main__":
    main()
