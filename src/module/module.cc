// The corvane_cpp extension module: the docstring and the Python functions,
// defined in registry order (capsule getters first, in catalogue order), then
// the submodule `extended` with the extended rows' capsule getters.

#include <nanobind/nanobind.h>

#include <string>
#include <type_traits>

#include "control/cache_control.h"
#include "ffi/handlers.h"
#include "ffi/index_handlers.h"
#include "module/build_info.h"
#include "module/numpy_functions.h"

namespace nb = nanobind;

namespace {

// A capsule over a handler entry: no name, no destructor, owns nothing.
template <typename T>
nb::capsule encapsulate(T* fn) {
  static_assert(std::is_invocable_r_v<XLA_FFI_Error*, T, XLA_FFI_CallFrame*>,
                "only an XLA FFI handler entry can be encapsulated");
  return nb::capsule(reinterpret_cast<void*>(fn));
}

}  // namespace

NB_MODULE(corvane_cpp, m) {
  m.attr("__doc__") = "SuiteSparse sparse direct solvers (CHOLMOD, KLU, UMFPACK) as XLA FFI custom calls";

  auto define_capsule_getters = [](nb::module_& into, bool extended) {
    for (int i = 0; i < corvane::entries::kCatalogueSize; ++i) {
      const corvane::entries::CatalogueRow& row = corvane::entries::kCatalogue[i];
      if (row.extended != extended) continue;
      into.def((std::string(row.name) + "_capsule").c_str(),
               [entry = row.entry]() { return encapsulate(entry); });
    }
  };
  define_capsule_getters(m, false);

  m.def("set_lu_cache_size", [](uint64_t c) { corvane::set_lu_cache_size(c); });
  m.def("set_umf_cache_size", [](uint64_t c) { corvane::set_umf_cache_size(c); });
  m.def("set_token_cache_size", [](uint64_t c) { corvane::set_token_cache_size(c); });
  m.def("set_num_cache_size", [](uint64_t c) { corvane::set_num_cache_size(c); });
  m.def("solve_np", &corvane::solve_np);
  m.def("logdet_np", &corvane::logdet_np);
  m.def("selinv_np", &corvane::selinv_np);
  m.def("factorization_count", []() { return static_cast<int64_t>(corvane::factorization_count()); });
  m.def("clear_cache", []() { corvane::clear_cache(); });
  m.def("cache_size", []() { return corvane::cache_size(); });
  m.def("set_supernodal", [](int32_t mode) { corvane::set_supernodal(mode); });

  // Handlers added after the first thirty, so that the top level keeps its
  // functions and their order.
  nb::module_ extended = m.def_submodule(
      "extended",
      "Further corvane handlers (the reporting try_ twins, LU slogdet, kept LU factors' slogdet "
      "and rcond) and the LU accuracy controls");
  define_capsule_getters(extended, true);
  extended.attr("SYMMETRY_ADVICE") = corvane::kSymmetryAdvice;
  extended.def("set_lu_pivot_tolerance",
               [](double tolerance) { corvane::set_lu_pivot_tolerance(tolerance); });
  extended.def("lu_pivot_tolerance", []() { return corvane::lu_pivot_tolerance_value(); });
  extended.def("refinement_count",
               []() { return static_cast<int64_t>(corvane::refinement_step_count()); });
  corvane::define_build_info(extended);
}
