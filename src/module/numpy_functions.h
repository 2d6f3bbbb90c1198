#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

namespace corvane {

namespace nb = nanobind;

// The Cholesky path for NumPy arrays, outside XLA, through the same caches and
// counters as the handlers. Failures raise RuntimeError with the handlers' texts.

using IndexArray = nb::ndarray<const int32_t, nb::shape<-1>, nb::c_contig, nb::device::cpu>;
using ValueArray = nb::ndarray<const double, nb::c_contig, nb::device::cpu>;
using ResultArray = nb::ndarray<nb::numpy, double>;

// x with the shape of b (n taken from b); `mode` is a CHOLMOD solve mode.
ResultArray solve_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, ValueArray b, int64_t mode);

// log det A.
double logdet_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);

// A^-1 at every COO position, in input order.
ResultArray selinv_np(IndexArray Ai, IndexArray Aj, ValueArray Ax, int64_t n);

}  // namespace corvane
