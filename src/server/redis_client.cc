/*
 * Runs Redis commands over a mutex-guarded pool of blocking hiredis connections and tracks whether
 * the server answers. Command takes a connection from Acquire, which reuses an idle one or
 * connects. A success gives the connection back and calls MarkUp; a failure calls MarkDown, which
 * empties the pool and sets next_try_ from a doubling backoff. While the server is down, Acquire
 * lets one caller per interval try a connection and fails the others at once. The constructor
 * starts a watcher thread that sends PING every second while up, or at next_try_ while down, until
 * the destructor sets stop_ and joins it.
 */
#include "server/redis_client.h"

#include <fcntl.h>
#include <hiredis/hiredis.h>
#include <sys/time.h>

#include <algorithm>

#include "server/log.h"

namespace tolvex::server {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Callers get only this text; hiredis's reason goes to the log through MarkDown.
constexpr char kUnreachable[] = "shared store unreachable";
// The backoff runs 100, 200, 400, 800, then 1000 ms on each later failure.
constexpr milliseconds kFirstBackoff{100};
constexpr milliseconds kMaxBackoff{1000};
constexpr std::chrono::seconds kPingInterval{1};
// Error replies (out of memory, no permission) come with every request
// until the server is put right.
constexpr std::chrono::seconds kReplyErrorLogInterval{60};
// Connections kept open between requests; more are opened under load and
// closed when given back.
constexpr size_t kMaxIdle = 32;

struct ReplyFree {
  void operator()(redisReply* r) const { freeReplyObject(r); }
};

// Recurses into arrays; nil and other types leave kind kNil. A top-level error reply puts its text
// in *error, while an error inside an array becomes a kNil element and its text is dropped.
RedisValue Copy(const redisReply& r, std::string* error) {
  RedisValue v;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      v.kind = RedisValue::Kind::kString;
      v.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      v.kind = RedisValue::Kind::kStatus;
      v.text.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      v.kind = RedisValue::Kind::kInteger;
      v.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      v.kind = RedisValue::Kind::kArray;
      for (size_t i = 0; i < r.elements; ++i) {
        std::string ignored;
        v.elements.push_back(Copy(*r.element[i], &ignored));
      }
      break;
    case REDIS_REPLY_ERROR:
      error->assign(r.str, r.len);
      break;
    default:
      break;
  }
  return v;
}

// Sends args on c and reads the reply. False on an I/O error or time-out,
// after which c is unusable, with hiredis's reason in *why; an error reply
// is a success with its text in *error.
bool Send(redisContext* c, const std::vector<std::string>& args,
          RedisValue* value, std::string* error, std::string* why) {
  // argv points into args' strings, which outlive the call; the explicit lengths let arguments
  // hold any bytes, NUL included.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const std::string& a : args) {
    argv.push_back(a.data());
    lengths.push_back(a.size());
  }
  std::unique_ptr<redisReply, ReplyFree> reply(
      static_cast<redisReply*>(redisCommandArgv(
          c, static_cast<int>(argv.size()), argv.data(), lengths.data())));
  // A reply can come back with c->err set, so both are checked.
  if (reply == nullptr || c->err != 0) {
    *why = c->err != 0 ? c->errstr : "no reply";
    return false;
  }
  *value = Copy(*reply, error);
  return true;
}

// For example 1500 ms gives {1, 500000}.
timeval TimeVal(int ms) {
  return timeval{ms / 1000, static_cast<suseconds_t>((ms % 1000) * 1000)};
}

}  // namespace

void RedisContextFree::operator()(redisContext* c) const { redisFree(c); }

RedisClient::RedisClient(RedisEndpoint endpoint, Metrics* metrics)
    : endpoint_(std::move(endpoint)), metrics_(metrics) {
  // Metrics start at down; this PING, sent before the watcher starts, calls MarkUp or MarkDown,
  // which logs the outcome.
  if (metrics_ != nullptr) metrics_->SharedStoreUp(false);
  (void)Command({"PING"});
  watcher_ = std::thread([this] { Watch(); });
}

// stop_ is set under mu_, so Watch cannot test it and then wait past the notify; join waits for
// any PING in flight.
RedisClient::~RedisClient() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  watcher_.join();
}

std::string RedisClient::Name() const {
  if (!endpoint_.unix_path.empty())
    return "redis at unix:" + endpoint_.unix_path;
  // IPv6 literals contain ':' and are bracketed: "::1" on 6379 gives "redis at [::1]:6379".
  std::string host = endpoint_.host.find(':') != std::string::npos
                         ? "[" + endpoint_.host + "]"
                         : endpoint_.host;
  return "redis at " + host + ":" + std::to_string(endpoint_.port);
}

StatusOr<RedisContextPtr> RedisClient::Connect() {
  const timeval tv = TimeVal(endpoint_.timeout_ms);
  const bool tcp = endpoint_.unix_path.empty();
  RedisContextPtr c(
      tcp ? redisConnectWithTimeout(endpoint_.host.c_str(), endpoint_.port, tv)
          : redisConnectUnixWithTimeout(endpoint_.unix_path.c_str(), tv));
  if (c == nullptr) return Error("cannot allocate a connection");
  if (c->err != 0) return Error(c->errstr);
  // hiredis opens its sockets without close-on-exec.
  ::fcntl(c->fd, F_SETFD, FD_CLOEXEC);
  // The same timeout then bounds every command on the connection.
  if (redisSetTimeout(c.get(), tv) != REDIS_OK) return Error(c->errstr);
  if (tcp) (void)redisEnableKeepAlive(c.get());
  if (!endpoint_.password.empty()) {
    std::vector<std::string> auth = {"AUTH"};
    // AUTH with a user is the ACL form; without one the default user is logged in.
    if (!endpoint_.user.empty()) auth.push_back(endpoint_.user);
    auth.push_back(endpoint_.password);
    RedisValue v;
    std::string error, why;
    if (!Send(c.get(), auth, &v, &error, &why)) return Error(why);
    // The reply's text is left out: it might echo what was sent.
    if (!error.empty()) {
      return Error(
          "authentication refused (check shared_store.password_file and user)");
    }
  }
  return c;
}

// Idle connections are reused last-in first-out, whether or not the server is marked up. A new
// connection does not set up_ here: Command's MarkUp does that after a command succeeds.
StatusOr<RedisContextPtr> RedisClient::Acquire(bool* reused) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!idle_.empty()) {
      RedisContextPtr c = std::move(idle_.back());
      idle_.pop_back();
      *reused = true;
      return c;
    }
    if (!up_.load()) {
      const Clock::time_point now = Clock::now();
      if (now < next_try_) return Error(kUnreachable);
      // This caller's try: the others fail at once until it is over.
      next_try_ = now + std::max(backoff_, kFirstBackoff);
    }
  }
  *reused = false;
  StatusOr<RedisContextPtr> c = Connect();
  if (!c.ok()) {
    if (metrics_ != nullptr) metrics_->SharedStoreError();
    MarkDown(c.status().message());
    return Error(kUnreachable);
  }
  return c;
}

void RedisClient::Give(RedisContextPtr c) {
  std::lock_guard<std::mutex> lock(mu_);
  // Connections beyond kMaxIdle, or given back after stop_, are freed when c goes out of scope.
  if (idle_.size() < kMaxIdle && !stop_) idle_.push_back(std::move(c));
}

void RedisClient::MarkUp() {
  std::lock_guard<std::mutex> lock(mu_);
  // exchange lets only the change from down to up reset the backoff, log and report; while already
  // up it returns at once.
  if (up_.exchange(true)) return;
  backoff_ = milliseconds(0);
  logged_down_ = false;
  if (metrics_ != nullptr) metrics_->SharedStoreUp(true);
  LogInfo("shared store " + Name() + " reachable");
}

void RedisClient::MarkDown(const std::string& reason) {
  std::lock_guard<std::mutex> lock(mu_);
  // Connections opened before the failure are most likely broken too.
  idle_.clear();
  backoff_ = std::min(std::max(backoff_ * 2, kFirstBackoff), kMaxBackoff);
  next_try_ = Clock::now() + backoff_;
  up_.store(false);
  if (metrics_ != nullptr) metrics_->SharedStoreUp(false);
  // Only the first failure since the server was last up is logged; MarkUp clears the flag.
  if (logged_down_) return;
  logged_down_ = true;
  LogError("shared store " + Name() + " unreachable: " + reason +
           "; signing requests are refused until it answers");
}

StatusOr<RedisValue> RedisClient::Command(
    const std::vector<std::string>& args) {
  std::string why = "connection lost";
  // A pooled connection may have died with a server that restarted since,
  // and the others with it: one more try, on a new connection.
  for (int attempt = 0; attempt < 2; ++attempt) {
    bool reused = false;
    StatusOr<RedisContextPtr> c = Acquire(&reused);
    if (!c.ok()) return c.status();
    RedisValue value;
    std::string error;
    if (!Send(c->get(), args, &value, &error, &why)) {
      if (metrics_ != nullptr) metrics_->SharedStoreError();
      if (reused) {
        std::lock_guard<std::mutex> lock(mu_);
        idle_.clear();
        continue;
      }
      break;
    }
    // An error reply still proves the server answered, so the connection goes back and the server
    // is marked up before the error is returned.
    Give(std::move(*c));
    MarkUp();
    if (!error.empty()) {
      if (metrics_ != nullptr) metrics_->SharedStoreError();
      LogReplyError(error);
      return Error("shared store: " + error);
    }
    return value;
  }
  MarkDown(why);
  return Error(kUnreachable);
}

void RedisClient::LogReplyError(const std::string& error) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    const Clock::time_point now = Clock::now();
    // The default time_point means never logged, so the first error is logged at once and later
    // ones within 60 s are dropped.
    if (last_reply_error_log_ != Clock::time_point{} &&
        now - last_reply_error_log_ < kReplyErrorLogInterval) {
      return;
    }
    last_reply_error_log_ = now;
  }
  LogError("shared store " + Name() + " refused a command: " + error +
           " (logged at most once a minute)");
}

void RedisClient::Watch() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stop_) {
    Clock::time_point due =
        up_.load() ? Clock::now() + kPingInterval : next_try_;
    wake_.wait_until(lock, due, [this] { return stop_; });
    if (stop_) break;
    // Command locks mu_ in Acquire, Give, MarkUp and MarkDown, and std::mutex is not recursive, so
    // the lock must be released around it.
    lock.unlock();
    (void)Command({"PING"});
    lock.lock();
  }
}

}  // namespace tolvex::server
