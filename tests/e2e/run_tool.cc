/*
 * Runs the tools under test as child processes and holds the file helpers the end-to-end tests
 * share. Run builds the child's environment and argument vector and spawns it with standard input
 * from /dev/null and both output streams on pipes. CollectUntilExit then drains both pipes until
 * they close and returns the exit status. MakeTempDir registers each directory for removal at
 * process exit, and PublishFile and RemoveStaleRoots manage root files in a trust directory that
 * other test processes read meanwhile.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tolvex::e2e {
namespace {

std::vector<std::string>& TempDirs() {
  // The vector is allocated and never freed, so it still exists when RemoveTempDirs runs from
  // atexit, whatever order static objects are destroyed in.
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

void RemoveTempDirs() {
  for (const auto& d : TempDirs()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace

// Drops every inherited variable that options.env overrides or unset_env names, then appends the
// overrides; with TERM=screen inherited and env TERM=xterm, only TERM=xterm reaches the child.
std::vector<std::string> RunEnvironment(const RunOptions& options) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    bool drop = options.env.count(key) > 0;
    for (const auto& u : options.unset_env) drop = drop || u == key;
    if (!drop) env.push_back(kv);
  }
  for (const auto& [k, v] : options.env) env.push_back(k + "=" + v);
  return env;
}

// The pointers point into the strings' own buffers, so strings must outlive the result and stay
// unmodified until the spawn.
std::vector<char*> CStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

int CollectUntilExit(pid_t pid, const int (&fds)[2],
                     std::string* const (&sinks)[2], int timeout_seconds,
                     const std::function<bool(int i)>& close_now) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  pollfd polled[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
  int open_count = 2;
  bool killed = false;
  while (open_count > 0) {
    // Waits at most 100 ms, so the deadline is checked even while the child is silent.
    int n = poll(polled, 2, 100);
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (polled[i].fd < 0 || polled[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = read(polled[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) sinks[i]->append(buf, static_cast<size_t>(got));
      // A stream is closed on end of file, on a read error, or when close_now asks for it after a
      // read; the loop ends only once both are closed.
      if (got <= 0 || (close_now && close_now(i))) {
        close(polled[i].fd);
        polled[i].fd = -1;
        --open_count;
      }
    }
    // SIGKILL is sent once; the loop keeps draining until the pipes close rather than leaving at
    // once.
    if (!killed && std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  for (auto& p : polled) {
    if (p.fd >= 0) close(p.fd);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal, including the timeout kill, yields -1 rather than an exit code.
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

RunResult Run(const std::string& program, const std::vector<std::string>& args,
              const RunOptions& options) {
  int out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the pipe ends out of other children; dup2 onto 1 and 2 in the child clears the
  // flag on the copies it keeps.
  if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> env_store = RunEnvironment(options);
  std::vector<char*> envp = CStrings(env_store);
  std::vector<std::string> argv_store = {program};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv = CStrings(argv_store);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(),
                       envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the read ends would never reach end of file after the
  // child exits.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("spawn failed: " + program);
  }

  RunResult result;
  const int fds[2] = {out_pipe[0], err_pipe[0]};
  std::string* const sinks[2] = {&result.out, &result.err};
  result.status = CollectUntilExit(pid, fds, sinks, options.timeout_seconds);
  return result;
}

RunResult RunTool(const std::vector<std::string>& args,
                  const RunOptions& options) {
  return Run(TOLVEX_TOOL_PATH, args, options);
}

std::string TrustDir() { return TOLVEX_TEST_TRUST_DIR; }

void RemoveStaleRoots(const std::string& trust_dir, const std::string& prefix) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(trust_dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    size_t end = prefix.size();
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    // A name is accepted only as the prefix, one to nine digits, then "-"; the digit cap keeps
    // stol far from overflow.
    if (end == prefix.size() || end == name.size() || name[end] != '-' ||
        end - prefix.size() > 9) {
      continue;
    }
    pid_t pid = static_cast<pid_t>(
        std::stol(name.substr(prefix.size(), end - prefix.size())));
    // Only files of a process that no longer exists are removed; a live process, or one signal 0
    // may not reach, keeps its files.
    if (kill(pid, 0) != 0 && errno == ESRCH) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

std::string MakeTempDir() {
  const char* base = getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp.
  std::string tmpl =
      std::string(base && *base ? base : "/tmp") + "/tolvex-e2e-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  // The exit handler is registered with the first directory only, so it runs once however many
  // directories are made.
  if (TempDirs().empty()) atexit(RemoveTempDirs);
  TempDirs().push_back(tmpl);
  return tmpl;
}

void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + path);
}

void PublishFile(const std::string& path, const std::string& content) {
  // Readers in other processes see either no file or the whole file, since the content is complete
  // before the rename gives it its name.
  WriteFile(path + ".part", content);
  std::filesystem::rename(path + ".part", path);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

RunOptions NoProxy() {
  RunOptions o;
  o.unset_env = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                 "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
  return o;
}

}  // namespace tolvex::e2e
