# SuiteSparse (CHOLMOD, KLU, UMFPACK and what they need), the BLAS and LAPACK
# that corvane calls itself, as one interface target: corvane_suitesparse.
#
# Looked for, in this order:
#   1. SuiteSparse's own CMake config files (SuiteSparse 7 and later: conda-forge,
#      Homebrew, a user's own build), found through CMAKE_PREFIX_PATH or a hint;
#   2. its pkg-config files (the same installs, where CMake configs are absent);
#   3. the headers and libraries themselves (SuiteSparse 5 and 6: Debian 12's
#      libsuitesparse-dev, whose headers live in include/suitesparse).
# The hint is SUITESPARSE_ROOT (a CMake variable or an environment variable):
# the prefix holding include/ and lib/. CONDA_PREFIX is searched too.

set(SUITESPARSE_ROOT "$ENV{SUITESPARSE_ROOT}" CACHE PATH
    "Prefix of the SuiteSparse installation to use (holding include/ and lib/)")
set(_ss_hints "")
foreach(_prefix "${SUITESPARSE_ROOT}" "$ENV{CONDA_PREFIX}")
  if(_prefix)
    list(APPEND _ss_hints "${_prefix}")
  endif()
endforeach()
list(PREPEND CMAKE_PREFIX_PATH ${_ss_hints})

set(_ss_install_hint
    "corvane needs SuiteSparse (CHOLMOD, KLU, UMFPACK) with its headers. Install it "
    "(Debian/Ubuntu: apt-get install libsuitesparse-dev libopenblas-dev, conda: conda install "
    "-c conda-forge suitesparse, Homebrew: brew install suite-sparse) or point SUITESPARSE_ROOT "
    "at the prefix that holds its include/ and lib/ (SUITESPARSE_ROOT=/path pip install .).")
string(JOIN "" _ss_install_hint ${_ss_install_hint})

add_library(corvane_suitesparse INTERFACE)
set(CORVANE_SUITESPARSE_FOUND_BY "")

# 1. CMake config files.
set(_ss_packages SuiteSparse_config AMD CAMD COLAMD CCOLAMD BTF CHOLMOD KLU UMFPACK)
set(_ss_targets SuiteSparse::SuiteSparseConfig SuiteSparse::AMD SuiteSparse::CAMD
    SuiteSparse::COLAMD SuiteSparse::CCOLAMD SuiteSparse::BTF SuiteSparse::CHOLMOD
    SuiteSparse::KLU SuiteSparse::UMFPACK)
set(_ss_config_ok TRUE)
foreach(_pkg IN LISTS _ss_packages)
  find_package(${_pkg} CONFIG QUIET)
  if(NOT ${_pkg}_FOUND)
    set(_ss_config_ok FALSE)
    break()
  endif()
endforeach()
if(_ss_config_ok)
  foreach(_target IN LISTS _ss_targets)
    if(NOT TARGET ${_target})
      set(_ss_config_ok FALSE)
    endif()
  endforeach()
endif()
if(_ss_config_ok)
  target_link_libraries(corvane_suitesparse INTERFACE ${_ss_targets})
  set(CORVANE_SUITESPARSE_FOUND_BY "CMake config (${CHOLMOD_DIR})")
endif()

# 2. pkg-config files.
if(NOT CORVANE_SUITESPARSE_FOUND_BY)
  find_package(PkgConfig QUIET)
  if(PKG_CONFIG_FOUND)
    foreach(_prefix IN LISTS _ss_hints)
      set(ENV{PKG_CONFIG_PATH} "${_prefix}/lib/pkgconfig:${_prefix}/lib64/pkgconfig:$ENV{PKG_CONFIG_PATH}")
    endforeach()
    pkg_check_modules(CORVANE_SS_PC QUIET IMPORTED_TARGET
                      CHOLMOD KLU UMFPACK AMD CAMD COLAMD CCOLAMD BTF SuiteSparse_config)
    if(CORVANE_SS_PC_FOUND)
      target_link_libraries(corvane_suitesparse INTERFACE PkgConfig::CORVANE_SS_PC)
      set(CORVANE_SUITESPARSE_FOUND_BY "pkg-config (${CORVANE_SS_PC_LIBRARY_DIRS})")
    endif()
  endif()
endif()

# 3. The files themselves.
if(NOT CORVANE_SUITESPARSE_FOUND_BY)
  find_path(SUITESPARSE_INCLUDE_DIR cholmod.h HINTS ${_ss_hints}
            PATH_SUFFIXES include/suitesparse include suitesparse)
  set(_ss_missing "")
  if(NOT SUITESPARSE_INCLUDE_DIR)
    list(APPEND _ss_missing cholmod.h)
  endif()
  set(_ss_libraries "")
  foreach(_lib cholmod klu umfpack amd colamd camd ccolamd btf suitesparseconfig)
    find_library(SUITESPARSE_${_lib}_LIBRARY NAMES ${_lib} HINTS ${_ss_hints}
                 PATH_SUFFIXES lib lib64)
    if(SUITESPARSE_${_lib}_LIBRARY)
      list(APPEND _ss_libraries ${SUITESPARSE_${_lib}_LIBRARY})
    else()
      list(APPEND _ss_missing lib${_lib})
    endif()
  endforeach()
  if(_ss_missing)
    list(JOIN _ss_missing ", " _ss_missing)
    message(FATAL_ERROR "SuiteSparse not found (missing: ${_ss_missing}).\n${_ss_install_hint}")
  endif()
  target_include_directories(corvane_suitesparse SYSTEM INTERFACE ${SUITESPARSE_INCLUDE_DIR})
  target_link_libraries(corvane_suitesparse INTERFACE ${_ss_libraries})
  set(CORVANE_SUITESPARSE_FOUND_BY "headers in ${SUITESPARSE_INCLUDE_DIR}")
endif()

# The BLAS and LAPACK CHOLMOD itself links (Debian's alternatives: OpenBLAS),
# for the dense kernels of the supernodal selected inversion.
foreach(_lib lapack blas)
  find_library(DENSE_${_lib}_LIBRARY NAMES ${_lib} openblas HINTS ${_ss_hints}
               PATH_SUFFIXES lib lib64)
  if(NOT DENSE_${_lib}_LIBRARY)
    message(FATAL_ERROR "No ${_lib} library found (corvane calls LAPACK and the BLAS itself): "
                        "install OpenBLAS (Debian/Ubuntu: apt-get install libopenblas-dev) or "
                        "point SUITESPARSE_ROOT at a prefix whose lib/ holds it.")
  endif()
  target_link_libraries(corvane_suitesparse INTERFACE ${DENSE_${_lib}_LIBRARY})
endforeach()

message(STATUS "SuiteSparse: ${CORVANE_SUITESPARSE_FOUND_BY}")
