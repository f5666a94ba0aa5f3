/*
 * Collects the server's counters under one mutex and writes them out in Prometheus text
 * exposition. Each recording method takes the lock and bumps a map entry or a field. Render takes
 * the same lock, so one scrape sees all counters at a single moment. Labelled counters come out in
 * their std::map key order and only for labels already recorded, except the refused-connection
 * reasons, which are always shown.
 */
#include "server/metrics.h"

#include <cstdio>

namespace tolvex::server {
namespace {

// %.9g gives up to nine significant digits with no trailing zeros, so bounds print as 0.001,
// 0.0025 or 10 rather than as fixed decimals.
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

}  // namespace

void Metrics::Request(const std::string& outcome, double seconds) {
  std::lock_guard<std::mutex> lock(mu_);
  ++requests_[outcome];
  // Finds the first bucket whose bound is at least seconds. Example: 0.003 passes 0.001 and 0.0025
  // and lands at index 2, the 0.005 bucket; exactly 0.005 lands there too, since the comparison is
  // strict. A time above 10 falls into the extra last slot of buckets_.
  size_t i = 0;
  while (i < kBuckets.size() && seconds > kBuckets[i]) ++i;
  ++buckets_[i];
  latency_sum_ += seconds;
  ++latency_count_;
}

// A new cert number starts at zero and stays listed from then on.
void Metrics::KeyError(const std::string& cert_number) {
  std::lock_guard<std::mutex> lock(mu_);
  ++key_errors_[cert_number];
}

void Metrics::KeyReady(const std::string& cert_number, bool ready) {
  std::lock_guard<std::mutex> lock(mu_);
  // The last report wins; a key once reported stays listed until the process ends.
  key_ready_[cert_number] = ready;
}

void Metrics::QueueRejected() {
  std::lock_guard<std::mutex> lock(mu_);
  ++queue_rejected_;
}

void Metrics::UnsynchronisedStamp() {
  std::lock_guard<std::mutex> lock(mu_);
  ++unsynchronised_stamps_;
}

void Metrics::ConnectionRefused(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  ++connections_refused_[reason];
}

void Metrics::SharedStoreUp(bool up) {
  std::lock_guard<std::mutex> lock(mu_);
  shared_store_up_ = up;
}

void Metrics::SharedStoreError() {
  std::lock_guard<std::mutex> lock(mu_);
  ++shared_store_errors_;
}

std::string Metrics::Render() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::string out;
  out += "# HELP tolvex_sign_requests_total Signing requests by outcome.\n";
  out += "# TYPE tolvex_sign_requests_total counter\n";
  for (const auto& [outcome, n] : requests_) {
    out += "tolvex_sign_requests_total{outcome=\"" + outcome + "\"} " +
           std::to_string(n) + "\n";
  }
  out +=
      "# HELP tolvex_sign_request_seconds Time from a request's arrival "
      "to its audit line.\n";
  out += "# TYPE tolvex_sign_request_seconds histogram\n";
  // Histogram buckets are cumulative: each le line counts every request at or below its bound, so
  // the running total is added before printing.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < kBuckets.size(); ++i) {
    cumulative += buckets_[i];
    out += "tolvex_sign_request_seconds_bucket{le=\"" + Number(kBuckets[i]) +
           "\"} " + std::to_string(cumulative) + "\n";
  }
  // The slot beyond 10 seconds joins only the +Inf line, which then equals latency_count_.
  cumulative += buckets_.back();
  out += "tolvex_sign_request_seconds_bucket{le=\"+Inf\"} " +
         std::to_string(cumulative) + "\n";
  out += "tolvex_sign_request_seconds_sum " + Number(latency_sum_) + "\n";
  out += "tolvex_sign_request_seconds_count " + std::to_string(latency_count_) +
         "\n";
  out += "# HELP tolvex_sign_key_errors_total Failed signatures by key.\n";
  out += "# TYPE tolvex_sign_key_errors_total counter\n";
  for (const auto& [cert, n] : key_errors_) {
    out += "tolvex_sign_key_errors_total{cert_number=\"" + cert + "\"} " +
           std::to_string(n) + "\n";
  }
  out +=
      "# HELP tolvex_sign_key_ready Whether the key's last test signature "
      "verified.\n";
  out += "# TYPE tolvex_sign_key_ready gauge\n";
  for (const auto& [cert, ready] : key_ready_) {
    out += "tolvex_sign_key_ready{cert_number=\"" + cert + "\"} " +
           (ready ? "1" : "0") + "\n";
  }
  out +=
      "# HELP tolvex_sign_queue_rejected_total Connections refused because "
      "the queue was full.\n";
  out += "# TYPE tolvex_sign_queue_rejected_total counter\n";
  out += "tolvex_sign_queue_rejected_total " + std::to_string(queue_rejected_) +
         "\n";
  out +=
      "# HELP tolvex_sign_tsa_unsynchronised_stamps_total Tokens our own "
      "time-stamp authority made while the system clock was not "
      "synchronised.\n";
  out += "# TYPE tolvex_sign_tsa_unsynchronised_stamps_total counter\n";
  out += "tolvex_sign_tsa_unsynchronised_stamps_total " +
         std::to_string(unsynchronised_stamps_) + "\n";
  out +=
      "# HELP tolvex_sign_connections_refused_total Connections closed as "
      "they were accepted, by reason.\n";
  out += "# TYPE tolvex_sign_connections_refused_total counter\n";
  // Both reasons are printed even at zero, so the series exist before the first refusal. A reason
  // other than these two is counted but never shown.
  for (const char* reason : {"per_client", "too_many"}) {
    auto it = connections_refused_.find(reason);
    out += std::string("tolvex_sign_connections_refused_total{reason=\"") +
           reason + "\"} " +
           std::to_string(it == connections_refused_.end() ? 0 : it->second) +
           "\n";
  }
  // The shared-store lines appear only once SharedStoreUp has been called; errors counted before
  // that are kept and shown from then on.
  if (shared_store_up_) {
    out +=
        "# HELP tolvex_sign_shared_store_up Whether the shared store answered "
        "its last command.\n";
    out += "# TYPE tolvex_sign_shared_store_up gauge\n";
    out += std::string("tolvex_sign_shared_store_up ") +
           (*shared_store_up_ ? "1" : "0") + "\n";
    out +=
        "# HELP tolvex_sign_shared_store_errors_total Failed connections and "
        "commands of the shared store.\n";
    out += "# TYPE tolvex_sign_shared_store_errors_total counter\n";
    out += "tolvex_sign_shared_store_errors_total " +
           std::to_string(shared_store_errors_) + "\n";
  }
  return out;
}

}  // namespace tolvex::server
