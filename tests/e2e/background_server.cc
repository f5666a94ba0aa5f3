/*
 * Starts a server program with posix_spawn for one end-to-end test, with standard streams
 * redirected, then polls its port file until a full line appears and reads the ports from it. The
 * constructor throws when the spawn fails, when the child exits first, or after 20 s. Stop, also
 * run by the destructor, sends SIGTERM and reaps the child once, caching the exit status. Log
 * rereads the standard-error file on each call, and WaitForLog polls it.
 */
#include "background_server.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "run_tool.h"

extern char** environ;

namespace tolvex::e2e {

BackgroundServer::BackgroundServer(std::vector<std::string> args,
                                   const std::string& port_file,
                                   const std::string& out_path,
                                   const std::string& log_path,
                                   const std::string& what)
    : log_path_(log_path) {
  unlink(port_file.c_str());
  std::vector<char*> argv;
  // argv points into the strings of args, a by-value parameter, which stays alive through
  // posix_spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // These opens run in the child before exec and replace descriptors 0, 1 and 2.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(
      &fa, 1, out_path.empty() ? "/dev/null" : out_path.c_str(),
      O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, log_path_.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0]);

  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text = ReadFile(port_file);
    // Waits for the trailing newline so a partly written file is not read. All
    // whitespace-separated integers are taken.
    if (!text.empty() && text.back() == '\n') {
      std::istringstream in(text);
      for (int p; in >> p;) ports_.push_back(p);
      return;
    }
    int wstatus = 0;
    // WNOHANG reaps the child only if it has already exited. pid_ is cleared because that process
    // is gone.
    if (waitpid(pid_, &wstatus, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error(what + " ended: " + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Kills and reaps the child before throwing, since the destructor does not run when a
  // constructor throws.
  Stop();
  throw std::runtime_error(what + " wrote no port: " + Log());
}

BackgroundServer::~BackgroundServer() { Stop(); }

void BackgroundServer::Signal(int sig) const {
  if (pid_ > 0) kill(pid_, sig);
}

int BackgroundServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int wstatus = 0;
    // Retries only on EINTR.
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    pid_ = -1;
  }
  return status_;
}

std::string BackgroundServer::Log() const { return ReadFile(log_path_); }

bool BackgroundServer::WaitForLog(const std::string& text) const {
  // 500 polls of 20 ms is about 10 s.
  for (int i = 0; i < 500; ++i) {
    if (Log().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace tolvex::e2e
