#include "parallel/openmp_regions.h"

#include <dlfcn.h>

#include <cstdlib>

namespace corvane {
namespace {

// The runtime's per-thread nesting control, looked up at run time: without an
// OpenMP runtime in the process there is nothing to hold back.
struct OpenMpLevels {
  using Get = int (*)();
  using Set = void (*)(int);
  Get get = reinterpret_cast<Get>(dlsym(RTLD_DEFAULT, "omp_get_max_active_levels"));
  Set set = reinterpret_cast<Set>(dlsym(RTLD_DEFAULT, "omp_set_max_active_levels"));
  bool active = false;

  OpenMpLevels() {
    const char* keep = std::getenv("CORVANE_CHOLMOD_OPENMP");
    const bool keep_teams = keep != nullptr && std::strtol(keep, nullptr, 10) > 0;
    active = get != nullptr && set != nullptr && !keep_teams;
  }
};

const OpenMpLevels& openmp_levels() {
  static const OpenMpLevels levels;
  return levels;
}

}  // namespace

bool serial_openmp_regions_active() { return openmp_levels().active; }

// With no active level allowed, every region is inactive: a team of one, the
// calling thread, and no worker is woken.
SerialOpenMpRegions::SerialOpenMpRegions() {
  const OpenMpLevels& levels = openmp_levels();
  if (!levels.active) return;
  saved_ = levels.get();
  levels.set(0);
}

SerialOpenMpRegions::~SerialOpenMpRegions() {
  if (saved_ >= 0) openmp_levels().set(saved_);
}

}  // namespace corvane
