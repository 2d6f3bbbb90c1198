import ctypes

import pytest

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


def test_capsule_getter_signature():
    assert corvane_cpp.logdet_f64_capsule.__doc__ == "logdet_f64_capsule() -> typing_extensions.CapsuleType"


@pytest.mark.parametrize("bad", [2**31, -(2**31) - 1, 1.5])
def test_set_supernodal_rejects_what_int32_cannot_hold(bad):
    with pytest.raises(TypeError):
        corvane_cpp.set_supernodal(bad)
