#ifndef TOLVEX_SERVER_METRICS_H_
#define TOLVEX_SERVER_METRICS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace tolvex::server {

// Counters of the server in Prometheus' text format. Any thread.
class Metrics {
 public:
  // One answered request with its outcome ("signed", "unauthenticated",
  // ...) and its time from the first byte to the audit line.
  void Request(const std::string& outcome, double seconds);
  void KeyError(const std::string& cert_number);
  void KeyReady(const std::string& cert_number, bool ready);
  void QueueRejected();
  // A token our own time-stamp authority made while the system clock was
  // not synchronised.
  void UnsynchronisedStamp();
  // A connection closed as it was accepted: "per_client" (too many from
  // its address) or "too_many" (out of descriptors).
  void ConnectionRefused(const std::string& reason);
  // The shared store's state (shown once a shared store reports) and its
  // failed connections and commands.
  void SharedStoreUp(bool up);
  void SharedStoreError();

  // The exposition text.
  std::string Render() const;

 private:
  static constexpr std::array<double, 12> kBuckets = {
      0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 10};
  mutable std::mutex mu_;
  std::map<std::string, uint64_t> requests_;
  std::array<uint64_t, kBuckets.size() + 1> buckets_{};
  double latency_sum_ = 0;
  uint64_t latency_count_ = 0;
  std::map<std::string, uint64_t> key_errors_;
  std::map<std::string, bool> key_ready_;
  uint64_t queue_rejected_ = 0;
  uint64_t unsynchronised_stamps_ = 0;
  std::map<std::string, uint64_t> connections_refused_;
  std::optional<bool> shared_store_up_;
  uint64_t shared_store_errors_ = 0;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_METRICS_H_
