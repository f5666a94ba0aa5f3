#ifndef TOLVEX_SERVER_REDIS_CLIENT_H_
#define TOLVEX_SERVER_REDIS_CLIENT_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "server/metrics.h"

struct redisContext;

// A client of one Redis server on libhiredis: a pool of blocking
// connections with time-outs, AUTH, and reconnection at a bounded rate.
namespace tolvex::server {

// Where the server is and how to log in. The password is never logged.
struct RedisEndpoint {
  std::string host;  // TCP, when unix_path is empty
  int port = 6379;
  std::string unix_path;
  std::string user;  // an ACL user; "": the default user
  std::string password;
  int timeout_ms = 1000;  // connect, and each command
};

// A reply, copied out of hiredis's.
struct RedisValue {
  enum class Kind { kNil, kInteger, kString, kStatus, kArray };
  Kind kind = Kind::kNil;
  int64_t integer = 0;
  std::string text;  // kString, kStatus
  std::vector<RedisValue> elements;
};

struct RedisContextFree {
  void operator()(redisContext* c) const;
};
using RedisContextPtr = std::unique_ptr<redisContext, RedisContextFree>;

class RedisClient {
 public:
  // Tries to connect once before returning (the log says whether it
  // could), then keeps watching the server from a thread of its own: a
  // PING a second while it answers, a new connection at growing intervals
  // (up to 1 s) while it does not. metrics may be null.
  RedisClient(RedisEndpoint endpoint, Metrics* metrics);
  ~RedisClient();
  RedisClient(const RedisClient&) = delete;
  RedisClient& operator=(const RedisClient&) = delete;

  // Runs one command of binary-safe arguments on a pooled connection. A
  // reused connection that fails is replaced and the command sent once
  // more, so a command may run twice. Fails when the server cannot be
  // reached (while it is down, at most one connection is tried per
  // interval; the others fail at once), on an I/O error or time-out, and
  // with the text of an error reply. Any thread.
  [[nodiscard]] StatusOr<RedisValue> Command(
      const std::vector<std::string>& args);

  // Whether the last connection or command reached the server.
  bool up() const { return up_.load(); }

  // "redis at HOST:PORT" or "redis at unix:PATH", for log lines.
  std::string Name() const;

 private:
  [[nodiscard]] StatusOr<RedisContextPtr> Connect();
  // A pooled connection, or a new one; fails without trying while the
  // server is down and its next try is not due.
  [[nodiscard]] StatusOr<RedisContextPtr> Acquire(bool* reused);
  void Give(RedisContextPtr c);
  void MarkUp();
  void MarkDown(const std::string& reason);
  void LogReplyError(const std::string& error);
  void Watch();

  const RedisEndpoint endpoint_;
  Metrics* const metrics_;
  std::atomic<bool> up_{false};
  std::mutex mu_;
  std::vector<RedisContextPtr> idle_;
  bool logged_down_ = false;  // since it was last up
  std::chrono::steady_clock::time_point next_try_{};
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point last_reply_error_log_{};
  bool stop_ = false;
  std::condition_variable wake_;
  std::thread watcher_;
};

}  // namespace tolvex::server

#endif  // TOLVEX_SERVER_REDIS_CLIENT_H_
