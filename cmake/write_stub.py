"""Writes the type stub of tarnel._morvane from the entries' argument lists.

The lists are C preprocessor macros in native/csrc/native_dispatch/models.h;
this reads them as text (the build runs it before anything is compiled), so
the stub cannot drift from the bindings. Usage: write_stub.py MODELS_H OUT.
"""
import re
import sys

HEADER = '''"""Types of the native module tarnel._morvane (see help() of each function)."""
from types import ModuleType
from typing import Any

import torch

def backend_info() -> dict[str, str | bool]: ...

# The entries as the operators' kernels call them (no gradients, no batching).
_kernels: ModuleType

'''

FOOTER = '''def _check_values(entry: str, *args: Any, **kwargs: Any) -> None: ...
def _set_row_checks(enabled: bool) -> bool: ...
def _cpu_capabilities() -> list[str]: ...
def _cpu_capability() -> str: ...
def _set_cpu_capability(name: str) -> None: ...
'''

TYPES = {"ROW": "torch.Tensor", "TABLE": "torch.Tensor", "REAL": "float", "INT": "int", "FLAG": "bool",
         "SWITCH": "bool"}
CALL = re.compile(r"(\w+)\(([^()]*)\)")


def read_macros(text):
    """name -> (parameters, body) of every function-like #define."""
    text = text.replace("\\\n", " ")
    found = {}
    for name, params, body in re.findall(r"^#define (\w+)\(([^)]*)\)(.*)$", text, re.M):
        found[name] = ([p.strip() for p in params.split(",")], body)
    return found


def expand(macros, body, binding):
    """The (kind, name, default) items of a list body, its kind parameters bound as given."""
    items = []
    for callee, args in CALL.findall(body):
        args = [a.strip() for a in args.split(",")]
        callee = binding.get(callee, callee)
        if callee in TYPES:
            items.append((callee, args[0], args[1] if len(args) > 1 else None))
        else:
            params, inner = macros[callee]
            items += expand(macros, inner, {p: binding.get(a, a) for p, a in zip(params, args)})
    return items


def listed(macros, name):
    """The items of a list macro such as TARNEL_ENTRIES(E): the arguments of each E(...)."""
    params, body = macros[name]
    return [[a.strip() for a in args.split(",")] for callee, args in CALL.findall(body) if callee == params[0]]


def function(name, arguments, returns):
    lines = [f"def {name}("]
    for kind, argument, default in arguments:
        value = "" if default is None else f" = {default.capitalize()}"
        lines.append(f"    {argument}: {TYPES[kind]}{value},")
    lines.append(f") -> {returns}: ...")
    return "\n".join(lines) + "\n"


def stub(models_text):
    macros = read_macros(models_text)
    kinds = list(TYPES)
    arguments = {}
    cotangents = {}
    for name, _, count in listed(macros, "TARNEL_ENTRIES"):
        params, body = macros[f"TARNEL_ARGS_{name}"]
        arguments[name] = expand(macros, body, dict(zip(params, kinds)))
        cotangents[name] = int(count)
    forward = [function(name, arguments[name], "torch.Tensor") for name in arguments]
    backward = []
    for (name,) in listed(macros, "TARNEL_BACKWARD_ENTRIES"):
        returns = f"tuple[{', '.join(['torch.Tensor'] * cotangents[name])}]"
        backward.append(function(f"_{name}_backward", [("ROW", "grad_out", None)] + arguments[name], returns))
    return HEADER + "\n".join(forward) + "\n" + "".join(backward) + FOOTER


if __name__ == "__main__":
    with open(sys.argv[1]) as source:
        text = stub(source.read())
    with open(sys.argv[2], "w") as out:
        out.write(text)
