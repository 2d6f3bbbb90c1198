#pragma once

namespace corvane {

// Debian's CHOLMOD asks for a fixed team of 4 OpenMP threads in each of the
// many small regions of a supernodal factorization (zeroing and scattering
// into supernodes), whatever the machine has; OMP_NUM_THREADS cannot lower
// it. On a machine with few cores those teams oversubscribe them, and their
// idle spinning takes the cores from the BLAS threads that do the real work.
// While one of these is alive, OpenMP regions started on this thread run on
// this thread alone; the numbers computed are the same (the regions only move
// data). Setting CORVANE_CHOLMOD_OPENMP to a value above 0 keeps CHOLMOD's
// own teams. The thread's previous setting is restored on destruction, so
// nothing changes for the host's own OpenMP code.
class SerialOpenMpRegions {
 public:
  SerialOpenMpRegions();
  ~SerialOpenMpRegions();
  SerialOpenMpRegions(const SerialOpenMpRegions&) = delete;
  SerialOpenMpRegions& operator=(const SerialOpenMpRegions&) = delete;

 private:
  int saved_ = -1;  // -1: nothing to restore
};

// Whether SerialOpenMpRegions acts: an OpenMP runtime is present and
// CORVANE_CHOLMOD_OPENMP (read once) does not ask for CHOLMOD's own teams.
bool serial_openmp_regions_active();

}  // namespace corvane
