#include "klu/klu_context.h"

#include "state/thread_workspace.h"

namespace corvane {

klu_common* thread_klu_common() {
  KluWorkspace& ws = thread_workspace().klu;
  if (!ws.started) {
    klu_defaults(&ws.common);
    ws.started = true;
  }
  return &ws.common;
}

}  // namespace corvane
