#pragma once

#include <klu.h>

namespace corvane {

// The calling thread's KLU context, set to KLU's defaults on first use.
klu_common* thread_klu_common();

}  // namespace corvane
