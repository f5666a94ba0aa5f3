#ifndef TOLVEX_SERVER_REDIS_TESTING_H_
#define TOLVEX_SERVER_REDIS_TESTING_H_

// A redis-server of the test's own (test code only): in the foreground on
// a free loopback port and a Unix socket, its configuration (password
// included), log and socket in a temporary directory, nothing saved.
// Stop kills it as a crash would; Start brings it back on the same port.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "testkit/testing.h"

extern char** environ;

namespace tolvex::server::testing {

inline constexpr char kRedisServer[] = "/usr/bin/redis-server";
inline constexpr char kRedisCli[] = "/usr/bin/redis-cli";
inline constexpr char kNoRedis[] =
    "redis-server is not installed (Debian package redis-server; "
    "scripts/install-deps.sh server)";

inline bool HaveRedis() {
  return ::access(kRedisServer, X_OK) == 0 && ::access(kRedisCli, X_OK) == 0;
}

class RedisServer {
 public:
  // dir holds redis.conf, redis.password (mode 0600), redis.log and
  // redis.sock. Starts the server and waits until it answers.
  RedisServer(const std::string& dir, const std::string& password)
      : dir_(dir), password_(password) {
    port_ = FreePort();
    ::tolvex::testkit::WriteText(password_file(), password + "\n");
    ::chmod(password_file().c_str(), 0600);
    ::tolvex::testkit::WriteText(
        dir + "/redis.conf",
        "port " + std::to_string(port_) +
            "\nbind 127.0.0.1\nprotected-mode yes\nsave \"\"\n"
            "appendonly no\ndaemonize no\ndir " +
            dir + "\nlogfile " + dir + "/redis.log\nunixsocket " +
            socket_path() + "\nunixsocketperm 700\nrequirepass " + password +
            "\n");
    ::chmod((dir + "/redis.conf").c_str(), 0600);
    Start();
  }
  ~RedisServer() { Stop(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  void Start() {
    std::string conf = dir_ + "/redis.conf";
    char* argv[] = {const_cast<char*>(kRedisServer), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/redis.stderr").c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    int rc = posix_spawn(&pid_, kRedisServer, &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ASSERT_EQ(rc, 0) << "posix_spawn " << kRedisServer;
    for (int i = 0; i < 500; ++i) {
      if (Cli("PING") == "PONG\n") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "redis-server did not answer; see " << dir_
                  << "/redis.log";
  }

  // SIGKILL: no goodbye to the clients.
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  // redis-cli with args (shell words) against this server; its output.
  std::string Cli(const std::string& args) const {
    std::string command = "REDISCLI_AUTH='" + password_ + "' " + kRedisCli +
                          " -h 127.0.0.1 -p " + std::to_string(port_) + " " +
                          args + " 2>/dev/null";
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
  }

  int port() const { return port_; }
  std::string password_file() const { return dir_ + "/redis.password"; }
  std::string socket_path() const { return dir_ + "/redis.sock"; }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
  }

  std::string dir_;
  std::string password_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tolvex::server::testing

#endif  // TOLVEX_SERVER_REDIS_TESTING_H_
