/*
 * Function-local thread_local storage gives each thread one workspace until it exits.
 */
#include "klu/klu_context.h"

namespace corvane {

KluWorkspace& klu_workspace() {
  thread_local KluWorkspace workspace;
  return workspace;
}

}  // namespace corvane
