#ifndef TOLVEX_TSP_CLOCK_H_
#define TOLVEX_TSP_CLOCK_H_

namespace tolvex::tsp {

// True when the kernel counts the system clock as synchronised (adjtimex(2)
// neither returns TIME_ERROR nor reports STA_UNSYNC); false too when the
// call fails. Any thread.
bool ClockSynchronised();

// The same decision from adjtimex's return value and its status word.
bool ClockSynchronisedFrom(int adjtimex_result, int status);

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_CLOCK_H_
