#include "klu/klu_context.h"

namespace corvane {

KluWorkspace& klu_workspace() {
  thread_local KluWorkspace workspace;
  return workspace;
}

klu_common* thread_klu_common() {
  KluWorkspace& ws = klu_workspace();
  if (!ws.started) {
    klu_defaults(&ws.common);
    ws.started = true;
  }
  return &ws.common;
}

}  // namespace corvane
