#pragma once

#include <cholmod.h>

#include <memory>

namespace corvane {

// The calling thread's CHOLMOD context: started on first use (silent, final
// factor kept as LL'), with `supernodal` refreshed from the global setting on
// every call. Take it right before each analysis, factorization or copy.
cholmod_common* thread_chol_common();

// CHOLMOD's error-handler hook; does nothing so that CHOLMOD never prints.
void silent_error_handler(int status, const char* file, int line, const char* message);

// Frees a factor and nulls the pointer. Uses a temporary context of its own so a
// factor can be released on any thread, also one whose own context is finished.
void free_chol_factor(cholmod_factor*& factor);

struct CholFactorDeleter {
  void operator()(cholmod_factor* factor) const { free_chol_factor(factor); }
};

// Sole owner of a CHOLMOD factor.
using CholFactorPtr = std::unique_ptr<cholmod_factor, CholFactorDeleter>;

}  // namespace corvane
