import ctypes
import re
import types

import pytest

import corvane
import corvane_cpp

DOC = "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls"

_get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
_get_pointer.restype = ctypes.c_void_p
_get_pointer.argtypes = [ctypes.py_object, ctypes.c_char_p]


def test_docstring():
    assert corvane_cpp.__doc__ == DOC


def test_capsules_are_unnamed_and_point_at_one_entry():
    first, second = corvane_cpp.logdet_f64_capsule(), corvane_cpp.logdet_f64_capsule()
    assert first is not second
    # A null name is part of the contract XLA's registration relies on.
    assert _get_pointer(first, None) == _get_pointer(second, None) != 0


HANDLERS = [
    "solve_f64", "solve_batched_f64", "logdet_f64", "selinv_f64", "updown_solve_f64",
    "factor_solve_f64", "factor_solve_batched_f64", "factor_f64", "solve_factor_f64",
    "solve_factor_batched_f64", "logdet_factor_f64", "logdet_factor_batched_f64",
    "lu_solve_f64", "lu_solve_batched_f64", "lu_factor_f64", "lu_solve_factor_f64",
    "lu_solve_factor_batched_f64", "lu_logdet_f64", "lu_logdet_batched_f64",
    "lu_logdet_factor_f64", "lu_logdet_factor_batched_f64",
    "umf_solve_f64", "umf_solve_batched_f64", "umf_factor_f64", "umf_solve_factor_f64",
    "umf_solve_factor_batched_f64", "umf_logdet_f64", "umf_logdet_batched_f64",
    "umf_logdet_factor_f64", "umf_logdet_factor_batched_f64",
]
CAPSULE = "() -> typing_extensions.CapsuleType"
INT32 = "{ndarray[dtype=int32, shape=(*), order='C', device='cpu', writable=False]}"
F64 = "{ndarray[dtype=float64, order='C', device='cpu', writable=False]}"
REGISTRY = [(h + "_capsule", CAPSULE) for h in HANDLERS] + [
    ("set_lu_cache_size", "({int}) -> None"),
    ("set_umf_cache_size", "({int}) -> None"),
    ("set_token_cache_size", "({int}) -> None"),
    ("set_num_cache_size", "({int}) -> None"),
    ("solve_np", f"({INT32}, {INT32}, {F64}, {F64}, {{int}}) -> numpy.ndarray[dtype=float64]"),
    ("logdet_np", f"({INT32}, {INT32}, {F64}, {{int}}) -> float"),
    ("selinv_np", f"({INT32}, {INT32}, {F64}, {{int}}) -> numpy.ndarray[dtype=float64]"),
    ("factorization_count", "() -> int"),
    ("clear_cache", "() -> None"),
    ("cache_size", "() -> int"),
    ("set_supernodal", "({int}) -> None"),
]


def description(function):
    """The registered signature in the registry's notation: each positional
    parameter's type in braces, then the result type."""
    (rendered, _, _), = function.__nb_signature__
    params, result = re.fullmatch(r"def \w+\((.*)\) -> (.*)", rendered).groups()
    types = [p.split(": ", 1)[1] for p in re.split(r", (?=arg\d*: )", params.removesuffix(", /"))
             if p and p != "/"]
    return "(" + ", ".join("{" + t + "}" for t in types) + ") -> " + result


def test_registry_in_order_with_its_signatures():
    names = [n for n, v in corvane_cpp.__dict__.items()
             if not n.startswith("__") and not isinstance(v, types.ModuleType)]
    assert names == [name for name, _ in REGISTRY]
    for name, signature in REGISTRY:
        function = getattr(corvane_cpp, name)
        assert description(function) == signature, name
        # No docstring beyond the signature nanobind renders.
        assert function.__doc__.count("\n") == 0, name


LU_EXTENDED = ["solve_f64", "solve_batched_f64", "factor_f64", "solve_factor_f64",
               "solve_factor_batched_f64", "logdet_f64", "logdet_batched_f64", "logdet_factor_f64",
               "logdet_factor_batched_f64"]
EXTENDED = (
    ["try_solve_f64", "try_solve_batched_f64", "try_logdet_f64", "try_logdet_batched_f64",
     "try_selinv_f64", "try_factor_f64", "try_solve_factor_f64", "try_solve_factor_batched_f64",
     "try_logdet_factor_f64", "try_logdet_factor_batched_f64"]
    + [name for lib in ("lu_", "umf_")
       for name in [lib + "slogdet_f64"] + ["try_" + lib + h for h in LU_EXTENDED]
       + ["try_" + lib + "slogdet_f64"]]
    + ["triangle_sides_s32", "selinv_blocked_f64", "try_selinv_blocked_f64", "triangle_check_f64"]
    + ["explained_" + h for h in ("solve_f64", "solve_batched_f64", "logdet_f64",
                                  "logdet_batched_f64", "selinv_blocked_f64", "factor_f64")]
    + ["explained_" + lib + h for lib in ("lu_", "umf_")
       for h in ("solve_batched_f64", "logdet_batched_f64", "slogdet_f64")]
    + [f"dist_{kind}_{op}_f64" for kind in ("chol", "lu") for op in ("solve", "logdet", "factor")]
    + ["dist_solve_factor_f64", "dist_logdet_factor_f64"]
    + [twin + lib + what + "_factor_f64" for lib in ("lu_", "umf_") for what in ("slogdet", "rcond")
       for twin in ("", "try_")]
    + ["explained_selinv_f64"]
    # The distributed rows over complex128 values: rows of their own, after the others.
    + [f"dist_{kind}_{op}_c128" for kind in ("chol", "lu") for op in ("solve", "logdet", "factor")]
    + ["dist_solve_factor_c128", "dist_logdet_factor_c128"])
# Every row but the distributed ones and the index scan has a float32 twin,
# after all of them.
EXTENDED += [h[:-len("_f64")] + "_f32" for h in HANDLERS + EXTENDED
             if h.endswith("_f64") and not h.startswith("dist_")]
# Then the complex twins, _c128 and after them _c64, of every row with values
# but the distributed ones, the chained solves, update/downdate and the blocked
# selected inversion, for the back ends that take complex values.
REAL_ONLY = {"updown_solve_f64", "factor_solve_f64", "factor_solve_batched_f64",
             "selinv_blocked_f64", "try_selinv_blocked_f64", "explained_selinv_blocked_f64",
             "triangle_check_f64"}
COMPLEX_BACKENDS = {"cholmod", "klu", "umfpack"}


def _backend(handler: str) -> str:
    bare = handler.removeprefix("try_").removeprefix("explained_")
    return "klu" if bare.startswith("lu_") else "umfpack" if bare.startswith("umf_") else "cholmod"


_COMPLEX = [h[:-len("_f64")] for h in HANDLERS + EXTENDED
            if h.endswith("_f64") and not h.startswith("dist_") and h not in REAL_ONLY
            and _backend(h) in COMPLEX_BACKENDS]
EXTENDED += [h + "_c128" for h in _COMPLEX] + [h + "_c64" for h in _COMPLEX]
# The extended submodule's functions, after its capsule getters.
EXTENDED_FUNCTIONS = ["set_lu_pivot_tolerance", "lu_pivot_tolerance", "refinement_count"]


def test_the_extended_submodule_holds_the_further_capsule_getters_in_order():
    assert [n for n, v in corvane_cpp.__dict__.items() if isinstance(v, types.ModuleType)] == [
        "extended"]
    names = [n for n in corvane_cpp.extended.__dict__ if not n.startswith("__")]
    # Beside the capsule getters: the symmetry advice, the LU accuracy controls
    # and what show_config asks the module.
    assert names == ([h + "_capsule" for h in EXTENDED] + ["SYMMETRY_ADVICE"] + EXTENDED_FUNCTIONS
                     + ["suitesparse_version", "blas_info"])
    names = names[:len(EXTENDED)]
    for name in names:
        assert description(getattr(corvane_cpp.extended, name)) == CAPSULE, name
    assert corvane.handler_names() == HANDLERS + EXTENDED
    # Each getter hands out its own entry.
    pointers = {_get_pointer(getattr(corvane_cpp.extended, n)(), None) for n in names}
    assert len(pointers) == len(names) and 0 not in pointers


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 1.5])
def test_set_supernodal_rejects_what_int32_cannot_hold(bad):
    with pytest.raises(TypeError):
        corvane_cpp.set_supernodal(bad)
