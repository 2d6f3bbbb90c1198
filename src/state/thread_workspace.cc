#include "state/thread_workspace.h"

namespace corvane {

CholWorkspace::~CholWorkspace() {
  if (started) cholmod_finish(&common);
}

ThreadWorkspace& thread_workspace() {
  thread_local ThreadWorkspace workspace;
  return workspace;
}

}  // namespace corvane
