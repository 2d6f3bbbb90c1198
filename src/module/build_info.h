#pragma once

#include <nanobind/nanobind.h>

namespace corvane {

// Defines suitesparse_version() and blas_info() in `into`: what a bug report
// needs to know of the libraries this module actually runs on.
void define_build_info(nanobind::module_& into);

}  // namespace corvane
