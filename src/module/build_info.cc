#include "module/build_info.h"

#include <dlfcn.h>

#include <SuiteSparse_config.h>
#include <nanobind/stl/string.h>

#include <string>

#include "parallel/panel_executor.h"

namespace nb = nanobind;

namespace corvane {

void define_build_info(nb::module_& into) {
  into.def(
      "suitesparse_version",
      []() {
        // The loaded library's, which may be newer than the headers built against.
        int version[3] = {0, 0, 0};
        SuiteSparse_version(version);
        return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." +
               std::to_string(version[2]);
      },
      "The version of the SuiteSparse library loaded (major.minor.patch).");
  into.def(
      "blas_info",
      []() {
        // Through the same lookup as the thread share, so that a BLAS whose
        // controls that lookup misses shows here as one without them.
        using Get = int (*)();
        using Config = char* (*)();
        auto get = reinterpret_cast<Get>(openblas_symbol("openblas_get_num_threads"));
        auto config = reinterpret_cast<Config>(openblas_symbol("openblas_get_config"));
        nb::dict info;
        info["library"] = nb::none();
        info["config"] = config != nullptr ? nb::cast(std::string(config())) : nb::none();
        info["threads"] = get != nullptr ? nb::cast(get()) : nb::none();
        Dl_info where;
        if (get != nullptr && dladdr(reinterpret_cast<void*>(get), &where) != 0 &&
            where.dli_fname != nullptr) {
          info["library"] = std::string(where.dli_fname);
        }
        return info;
      },
      "The OpenBLAS this module runs on: {'library': its file, 'config': its build "
      "configuration, 'threads': its current thread count}, each None without OpenBLAS.");
}

}  // namespace corvane
