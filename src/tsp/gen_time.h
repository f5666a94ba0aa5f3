#ifndef TOLVEX_TSP_GEN_TIME_H_
#define TOLVEX_TSP_GEN_TIME_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvex::tsp {

// A point in time as a token states it: Unix seconds and the fraction that
// follows them.
struct GenTime {
  int64_t seconds = 0;
  std::chrono::nanoseconds fraction{0};
};

// The time of a GeneralizedTime's text as a time-stamp token writes it,
// "YYYYMMDDhhmmss[.f...]Z" (UTC, fraction digits beyond nanoseconds
// dropped), or nullopt for any other text or an impossible date.
std::optional<GenTime> ParseGenTime(std::string_view text);

}  // namespace tolvex::tsp

#endif  // TOLVEX_TSP_GEN_TIME_H_
