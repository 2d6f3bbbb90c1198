#include "parallel/panel_executor.h"

#include <dlfcn.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace corvane {

uint32_t thread_budget_from(const char* env_value, unsigned hardware) {
  if (env_value != nullptr) {
    const long parsed = std::strtol(env_value, nullptr, 10);
    if (parsed > 0) return static_cast<uint32_t>(std::min<long>(parsed, UINT32_MAX));
  }
  return hardware > 0 ? hardware : 1;
}

uint32_t panel_thread_budget() {
  static const uint32_t budget =
      thread_budget_from(std::getenv("CORVANE_NUM_THREADS"), std::thread::hardware_concurrency());
  return budget;
}

uint32_t local_device_count() {
  static const uint32_t devices = thread_budget_from(std::getenv("CORVANE_LOCAL_DEVICES"), 1);
  return devices;
}

uint32_t device_share(uint32_t threads, uint32_t devices) {
  return std::max<uint32_t>(1, threads / std::max<uint32_t>(devices, 1));
}

uint32_t panel_workers(int64_t ncols, uint32_t budget) {
  const int64_t full_panels = ncols / kPanelWidth;
  const int64_t workers = std::min<int64_t>(budget, full_panels);
  return workers <= 0 ? 1 : static_cast<uint32_t>(workers);
}

// A symbol of OpenBLAS, wherever it was loaded: in the global scope (a
// program linked against it), or only in the scope of the module that
// brought it in (Python loads extension modules RTLD_LOCAL, so their
// libraries' symbols are not global). The library is found among the loaded
// objects by name rather than as libopenblas.so.0: a wheel carries its own
// OpenBLAS under a renamed file (libopenblasp-r0-<hash>.3.21.so), and another
// OpenBLAS in the process (NumPy's) exports its symbols under other names.
void* openblas_symbol(const char* name) {
  if (void* symbol = dlsym(RTLD_DEFAULT, name)) return symbol;
  struct Search {
    const char* name;
    void* symbol = nullptr;
  } search{name};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* search = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || std::strstr(info->dlpi_name, "openblas") == nullptr) {
          return 0;
        }
        // Already loaded: RTLD_NOLOAD never loads a library. The handle is
        // kept, so that the symbol stays valid whoever else unloads it.
        void* library = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        if (library == nullptr) return 0;
        search->symbol = dlsym(library, search->name);
        return search->symbol != nullptr ? 1 : 0;
      },
      &search);
  return search.symbol;
}

void share_cores_among_devices() {
  static const bool done = [] {
    // Looked up at run time, so that any other BLAS (which has no such
    // controls) leaves this a no-op.
    using Get = int (*)();
    using Set = void (*)(int);
    const auto get = reinterpret_cast<Get>(openblas_symbol("openblas_get_num_threads"));
    const auto set = reinterpret_cast<Set>(openblas_symbol("openblas_set_num_threads"));
    if (get == nullptr || set == nullptr) return true;
    const int threads = std::max(get(), 1);
    const int fixed = call_thread_budget() > 1
                          ? 1
                          : static_cast<int>(device_share(static_cast<uint32_t>(threads),
                                                          local_device_count()));
    if (fixed != threads) set(fixed);
    return true;
  }();
  (void)done;
}

}  // namespace corvane
