"""The models as PyTorch operators: ``torch.ops.tarnel.<entry>``.

Every model entry of ``tarnel._morvane`` is registered in the operator
namespace ``tarnel`` with
  * CPU and CUDA kernels that call the entry,
  * a fake kernel giving the result's shape, dtype and device, so that
    ``torch.compile`` keeps the call in its graph and meta tensors work,
  * a batching rule, so that ``torch.func.vmap`` runs one call for the whole
    batch (the batch is folded into the rows),
  * an autograd kernel: reverse-mode gradients (the backward rows run in a
    private operator with its own batching rule, so ``torch.func.jacrev``
    works too). A call-wide table requiring grad is refused by name, and so
    is forward mode, rather than given a silent zero.

``tarnel.ops.<entry>(...)`` takes the entry's own arguments and calls the
operator, as ``tarnel._morvane.<entry>`` does (the kernels call the entries
bound in ``tarnel._morvane._kernels``).
"""
import inspect

import torch
from torch._functorch.utils import enable_single_level_autograd_function
from torch.autograd import forward_ad
from torch.autograd.function import _SingleLevelFunction

from tarnel import _morvane

__all__ = ["DIFFERENTIABLE", "ENTRIES", "ROW_ARGUMENTS", *sorted(_morvane.__entries__)]

# Each entry as the module describes it (its arguments in order with their
# kinds and defaults, its result's layout, how many leading tensors have
# cotangents), from the one list the bindings follow.
_DESCRIBED = _morvane.__entries__

# Tensors whose dimension 0 is the row; every other tensor argument is a
# table shared by all rows of the call (geometry, phase factors, quadrature).
ROW_ARGUMENTS = frozenset({name for entry in _DESCRIBED.values() for name, kind, _ in entry["arguments"]
                           if kind == "row"} | {"grad_out"})

_SCHEMA_TYPES = {"row": "Tensor", "table": "Tensor", "real": "float", "int": "int", "flag": "bool", "switch": "bool"}


def _schema_arguments(arguments):
    return ", ".join(f"{_SCHEMA_TYPES[kind]} {name}" + ("" if default is None else f"={default}")
                     for name, kind, default in arguments)


# Argument lists as the bindings declare them (tests compare names, order and
# defaults with the entries' signatures).
SCHEMAS = {name: f"({_schema_arguments(entry['arguments'])}) -> Tensor" for name, entry in _DESCRIBED.items()}


# ---- result shapes, from tau's (rows, nlay) and the flags, as the entries build them ----

def _radiance(rows, levels, a):
    return (rows, levels) if a["return_profile"] else (rows,)


def _packed(rows, levels, a):
    return (rows, (levels if a["return_profile"] else 1) + (4 * levels if a["return_fluxes"] else 0))


def _level_fluxes(rows, levels, a):
    return (rows, levels, 2)


def _first_order(rows, levels, a):
    blocks = 3 if a["return_components"] else 1
    if a["return_profile"]:
        return (rows, blocks * levels)
    return (rows, 3) if a["return_components"] else (rows,)


def _flux_correction(rows, levels, a):
    return (rows, 4, levels)


_SHAPES = {"radiance": _radiance, "packed": _packed, "level_fluxes": _level_fluxes, "first_order": _first_order,
           "flux_correction": _flux_correction}

ENTRIES = tuple(SCHEMAS)

# Entries with reverse-mode gradients, and the private operator of each that
# gives the cotangents of its leading tensor arguments, in their order, from
# the cotangent of its result (the same arguments after grad_out).
_BACKWARD_SCHEMAS = {
    name: (f"_{name}_backward", f"(Tensor grad_out, {_schema_arguments(entry['arguments'])}) -> "
                                f"({', '.join(['Tensor'] * entry['cotangents'])})")
    for name, entry in _DESCRIBED.items()}
DIFFERENTIABLE = tuple(_BACKWARD_SCHEMAS)

# A Library rather than torch.library.custom_op: custom_op's own autograd kernel
# could only object to an input requiring grad after the model has run.
_lib = torch.library.Library("tarnel", "DEF")


def _complete(schema, args):
    """Appends the defaults that the dispatcher leaves out of a kernel's arguments."""
    rest = schema.arguments[len(args):]
    return tuple(args) + tuple(a.default_value for a in rest)


def _tensors_given(name, schema, args):
    """The dispatcher passes any object for a Tensor argument on to the kernels; the entry refuses it, but a
    batching rule or fake kernel would fail on it first, less clearly."""
    for argument, value in zip(schema.arguments, args):
        if isinstance(argument.type, torch.TensorType) and not isinstance(value, torch.Tensor):
            raise TypeError(f"{name}(): {argument.name} must be a Tensor, got {type(value).__name__}")


def _device_kernel(name, schema):
    # The entry itself: tarnel._morvane.<name> calls this operator.
    entry = getattr(_morvane._kernels if name in ENTRIES else _morvane, name)

    def kernel(*args):
        return entry(*_complete(schema, args))

    return kernel


def _fake_kernel(name, schema):
    shape = _SHAPES[_DESCRIBED[name]["result"]]

    def fake(*args):
        args = _complete(schema, args)
        _tensors_given(name, schema, args)
        tau = args[0]
        if tau.dim() != 2:
            raise RuntimeError(f"tarnel.{name}: tau must be (rows, nlay), got shape {tuple(tau.shape)}")
        named = {a.name: v for a, v in zip(schema.arguments, args)}
        return tau.new_empty(shape(tau.shape[0], tau.shape[1] + 1, named))

    return fake


def _refuse_tangents(name, arguments, args, what="forward-mode gradients"):
    # Forward mode (torch.func.jvp, dual tensors) ignores no_grad and would get a zero tangent.
    for argument, value in zip(arguments, args):
        if isinstance(value, torch.Tensor) and forward_ad.unpack_dual(value).tangent is not None:
            raise RuntimeError(f"tarnel.{name}: {what} are not implemented yet "
                               f"(input '{argument.name}' has a forward-mode tangent)")


def _below_autograd(op, keyset, args):
    with torch._C._AutoDispatchBelowAutograd():
        return op.redispatch(keyset & torch._C._after_autograd_keyset, *args)


def _recorded(function, keyset, args):
    """function.apply when grad mode is on and an input requires grad (the
    node of this level of autograd), else the call below autograd."""
    if torch.is_grad_enabled() and any(isinstance(a, torch.Tensor) and a.requires_grad for a in args):
        with enable_single_level_autograd_function():
            return function.apply(keyset, *args)
    return _below_autograd(function.op, keyset, args)


# The nodes are single-level Functions because their kernels run inside the
# dispatcher: under torch.func.grad the inputs are already that level's
# tensors (a torch.autograd.Function would hand itself to torch.func once
# more), and each level of torch.func below records its own node when the
# forward redispatches with grad mode back on. Under vmap the forward and the
# backward are operators with batching rules.

def _gradient_kernel(name, op, backward_op):
    """The autograd kernel of an entry with backward rows: the forward keeps
    only its inputs; the backward recomputes what it needs from them."""
    schema = op._schema
    differentiable = len(backward_op._schema.returns)

    class Gradient(_SingleLevelFunction):
        @staticmethod
        def forward(keyset, *args):
            with torch.enable_grad():
                return _below_autograd(op, keyset, args)

        @staticmethod
        def setup_context(ctx, inputs, output):
            args = inputs[1:]
            ctx.save_for_backward(*args[:differentiable])
            ctx.rest = args[differentiable:]

        @staticmethod
        def backward(ctx, grad_out):
            grads = backward_op(grad_out, *ctx.saved_tensors, *ctx.rest)
            wanted = ctx.needs_input_grad[1:]
            return (None,) + tuple(g if w else None for g, w in zip(grads, wanted)) + (None,) * len(ctx.rest)

    Gradient.op = op
    Gradient.__name__ = Gradient.__qualname__ = f"{name}_gradient"

    wrt = ", ".join(a.name for a in schema.arguments[:differentiable])

    def kernel(keyset, *args):
        args = _complete(schema, args)
        _refuse_tangents(name, schema.arguments, args)
        if torch.is_grad_enabled():
            # Tables shared by the call (quadrature, geometry) get no gradient: a silent None would pass unnoticed.
            for argument, value in zip(schema.arguments[differentiable:], args[differentiable:]):
                if isinstance(value, torch.Tensor) and value.requires_grad:
                    raise RuntimeError(f"tarnel.{name}: input '{argument.name}' is not differentiable (gradients "
                                       f"are with respect to {wrt}); detach it")
        return _recorded(Gradient, keyset, args)

    return kernel


def _backward_kernel(name, entry, backward_op):
    """The autograd kernel of an entry's backward operator. Under create_graph
    (and always under torch.func.grad) its inputs require grad; its results
    then carry a node that raises if a second derivative reaches it, rather
    than contributing a silent zero."""
    schema = backward_op._schema

    class FirstDerivative(_SingleLevelFunction):
        @staticmethod
        def forward(keyset, *args):
            with torch.enable_grad():
                return _below_autograd(backward_op, keyset, args)

        @staticmethod
        def setup_context(ctx, inputs, output):
            pass

        @staticmethod
        def backward(ctx, *grads):
            raise RuntimeError(f"tarnel.{entry}: second derivatives are not implemented yet")

    FirstDerivative.op = backward_op
    FirstDerivative.__name__ = FirstDerivative.__qualname__ = f"{name}_node"

    def kernel(keyset, *args):
        args = _complete(schema, args)
        # Forward mode over the gradient (torch.func.hessian) asks for a second derivative too.
        _refuse_tangents(entry, schema.arguments, args, "second derivatives")
        return _recorded(FirstDerivative, keyset, args)

    return kernel


def _vmap_rule(name, op):
    arguments = op._schema.arguments

    def rule(info, in_dims, *args):
        args = _complete(op._schema, args)
        _tensors_given(name, op._schema, args)
        in_dims = tuple(in_dims) + (None,) * (len(args) - len(in_dims))
        size = info.batch_size
        if any(d is not None and a.name not in ROW_ARGUMENTS for a, d in zip(arguments, in_dims)):
            # A table differs between batch entries and a call takes one: a call per entry.
            results = [op(*(v if d is None else v.select(d, i) for v, d in zip(args, in_dims)))
                       for i in range(size)]
            if isinstance(results[0], tuple):
                return tuple(torch.stack(r) for r in zip(*results)), (0,) * len(results[0])
            return torch.stack(results), 0
        tau, tau_dim = args[0], in_dims[0]
        rows = tau.shape[0] if tau_dim is None else tau.movedim(tau_dim, 0).shape[1]
        folded = []
        for argument, value, d in zip(arguments, args, in_dims):
            if argument.name in ROW_ARGUMENTS:
                value = value.expand(size, *value.shape) if d is None else value.movedim(d, 0)
                value = value.reshape(size * rows, *value.shape[2:])
            folded.append(value)
        result = op(*folded)
        unfold = lambda r: r.reshape(size, rows, *r.shape[1:])  # noqa: E731
        if isinstance(result, tuple):
            return tuple(unfold(r) for r in result), (0,) * len(result)
        return unfold(result), 0

    return rule


def _python_signature(schema):
    parameters = []
    for argument in schema.arguments:
        default = inspect.Parameter.empty if argument.default_value is None else argument.default_value
        parameters.append(inspect.Parameter(argument.name, inspect.Parameter.POSITIONAL_OR_KEYWORD,
                                            default=default))
    return inspect.Signature(parameters)


def _function(name, op):
    def call(*args, **kwargs):
        return op(*args, **kwargs)

    entry_doc = getattr(_morvane, name).__doc__ or ""
    call.__name__ = call.__qualname__ = name
    call.__module__ = __name__
    call.__signature__ = _python_signature(op._schema)
    call.__doc__ = f"torch.ops.tarnel.{name}: the operator form of tarnel._morvane.{name}.\n\n{entry_doc}"
    return call


def _backward_fake_kernel(name, schema):
    def fake(*args):
        _tensors_given(name, schema, _complete(schema, args))
        tau = _complete(schema, args)[1]
        if tau.dim() != 2:
            raise RuntimeError(f"tarnel.{name}: tau must be (rows, nlay), got shape {tuple(tau.shape)}")
        # Each cotangent has its argument's shape.
        return tuple(a.new_empty(a.shape) for a in _complete(schema, args)[1:len(schema.returns) + 1])

    return fake


def _define(name, schema, fake):
    _lib.define(name + schema, tags=(torch.Tag.pt2_compliant_tag,))
    op = getattr(torch.ops.tarnel, name).default
    kernel = _device_kernel(name, op._schema)
    _lib.impl(name, kernel, "CPU")
    _lib.impl(name, kernel, "CUDA")
    torch.library.register_fake(f"tarnel::{name}", fake(name, op._schema), lib=_lib)
    torch.library.register_vmap(f"tarnel::{name}", _vmap_rule(name, op), lib=_lib)
    return op


def _register(name):
    op = _define(name, SCHEMAS[name], _fake_kernel)
    backward_name, backward_schema = _BACKWARD_SCHEMAS[name]
    backward_op = _define(backward_name, backward_schema, _backward_fake_kernel)
    _lib.impl(backward_name, _backward_kernel(backward_name, name, backward_op), "Autograd", with_keyset=True)
    _lib.impl(name, _gradient_kernel(name, op, backward_op), "Autograd", with_keyset=True)
    return _function(name, op)


for _name in ENTRIES:
    globals()[_name] = _register(_name)
del _name
