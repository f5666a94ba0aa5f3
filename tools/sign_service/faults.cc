/*
 * Maps command-line fault names to Fault values by a linear search over a fixed table. FaultNames
 * returns the same names joined by "|" for the usage text, and the two lists must be kept in step
 * by hand.
 */
#include "sign_service/faults.h"

#include <utility>

namespace tolvex::signservice {
namespace {

constexpr std::pair<std::string_view, Fault> kFaults[] = {
    {"refuse", Fault::kRefuse},
    {"slow", Fault::kSlow},
    {"http500", Fault::kHttp500},
    {"html", Fault::kHtml},
    {"empty", Fault::kEmpty},
    {"already-signed", Fault::kAlreadySigned},
    {"linebreaks", Fault::kLineBreaks},
    {"badbase64", Fault::kBadBase64},
    {"redirect", Fault::kRedirect},
    {"gzip", Fault::kGzip},
    {"emptyjson", Fault::kEmptyJson},
    {"nul-bytes", Fault::kNulBytes},
    {"plain-text", Fault::kPlainText},
    {"other-digest", Fault::kOtherDigest},
};

}  // namespace

std::optional<Fault> ParseFault(std::string_view name) {
  for (const auto& [n, f] : kFaults) {
    // The first exact, case-sensitive match wins. kNone has no name, so it cannot be chosen this
    // way.
    if (n == name) return f;
  }
  return std::nullopt;
}

std::string_view FaultNames() {
  return "refuse|slow|http500|html|empty|already-signed|linebreaks|"
         "badbase64|redirect|gzip|emptyjson|nul-bytes|plain-text|"
         "other-digest";
}

}  // namespace tolvex::signservice
