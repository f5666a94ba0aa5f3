#include "tsp/clock.h"

#include <sys/timex.h>

namespace tolvex::tsp {

bool ClockSynchronisedFrom(int adjtimex_result, int status) {
  return adjtimex_result >= 0 && adjtimex_result != TIME_ERROR &&
         (status & STA_UNSYNC) == 0;
}

bool ClockSynchronised() {
  // modes 0 only reads the kernel's state, which needs no privilege.
  struct timex state = {};
  int result = ::adjtimex(&state);
  return ClockSynchronisedFrom(result, state.status);
}

}  // namespace tolvex::tsp
