/*
 * Parses a time-stamp token's GeneralizedTime text into Unix seconds and nanoseconds. It checks
 * the fixed-width digit fields, the calendar date and the optional fraction, and requires that
 * exactly one Z ends the text.
 */
#include "tsp/gen_time.h"

#include <chrono>

namespace tolvex::tsp {

namespace {

// The caller guarantees that at + count lies within text; no bound is checked here.
bool Digits(std::string_view text, size_t at, size_t count, int* out) {
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  *out = value;
  return true;
}

}  // namespace

std::optional<GenTime> ParseGenTime(std::string_view text) {
  // At least 15 characters guarantees that the fourteen digit positions and the character after
  // them exist for the checks below.
  if (text.size() < 15 || text.back() != 'Z') return std::nullopt;
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, &year) || !Digits(text, 4, 2, &month) ||
      !Digits(text, 6, 2, &day) || !Digits(text, 8, 2, &hour) ||
      !Digits(text, 10, 2, &minute) || !Digits(text, 12, 2, &second)) {
    return std::nullopt;
  }
  std::chrono::year_month_day date{std::chrono::year(year),
                                   std::chrono::month(month),
                                   std::chrono::day(day)};
  // No leap second: a certificate's validity cannot be checked at one.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  GenTime out;
  size_t at = 14;
  if (text[at] == '.') {
    ++at;
    size_t first = at;
    // The first fraction digit is worth 10^8 ns; ".25" gives 2*10^8 + 5*10^7 = 250000000 ns. After
    // nine digits scale reaches 0, so later digits are still checked but add nothing.
    int64_t scale = 100'000'000;
    for (; at + 1 < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') return std::nullopt;
      out.fraction += std::chrono::nanoseconds((text[at] - '0') * scale);
      scale /= 10;
    }
    if (at == first) return std::nullopt;
  }
  // Without a fraction, position 14 must already be the final Z.
  if (at + 1 != text.size()) return std::nullopt;
  int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  out.seconds = days * 86400 + hour * 3600 + minute * 60 + second;
  return out;
}

}  // namespace tolvex::tsp
