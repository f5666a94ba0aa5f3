#include "base/status_line.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "base/print.h"
#include "testkit/testing.h"

// The status line is process-wide state: each case runs in a child process
// of its own (a death test that is expected to exit with 0), which leaves
// what the two streams received in a file for the test to check.
namespace tolvex {
namespace {

using testkit::TempDir;

// Runs body in a child with standard output and error on one pipe, or with
// standard error on a pipe whose reader is gone when broken_stderr is set
// (standard output then goes to the file alone). The child writes what the
// pipe received, or standard output's text, to out_path.
void RunInChild(const std::string& out_path, bool broken_stderr,
                const std::function<void()>& body) {
  EXPECT_EXIT(
      {
        int p[2];
        if (::pipe(p) != 0) std::_Exit(3);
        int file = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file < 0) std::_Exit(3);
        if (broken_stderr) {
          ::signal(SIGPIPE, SIG_DFL);
          ::close(p[0]);
          ::dup2(p[1], STDERR_FILENO);
          ::dup2(file, STDOUT_FILENO);
          body();
          std::_Exit(0);
        }
        ::dup2(p[1], STDOUT_FILENO);
        ::dup2(p[1], STDERR_FILENO);
        ::close(p[1]);
        body();
        ::close(STDOUT_FILENO);
        ::close(STDERR_FILENO);
        char buf[4096];
        ssize_t n;
        while ((n = ::read(p[0], buf, sizeof buf)) > 0) {
          if (::write(file, buf, static_cast<size_t>(n)) != n) std::_Exit(4);
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(StatusLineTest, OutputOfEitherStreamErasesTheLineFirst) {
  TempDir dir;
  RunInChild(dir / "out", false, [] {
    EnableStatusLine();
    ClearStatusLine();  // nothing shown: nothing written
    DrawStatusLine("abc");
    PrintLine({"x"});
    DrawStatusLine("def");
    DrawStatusLine("gh");
    WriteStderr("e\n");
    DrawStatusLine("");  // nothing shown: nothing written
    DrawStatusLine("ij");
    DrawStatusLine("");
    ClearStatusLine();
  });
  EXPECT_EQ(testkit::ReadText(dir / "out"),
            "\rabc\x1b[K\r\x1b[Kx\n\rdef\x1b[K\rgh\x1b[K\r\x1b[Ke\n"
            "\rij\x1b[K\r\x1b[K");
}

TEST(StatusLineTest, NothingIsDrawnUntilEnabled) {
  TempDir dir;
  RunInChild(dir / "out", false, [] {
    if (!DrawStatusLine("abc")) std::_Exit(5);
    PrintLine({"x"});
    ClearStatusLine();
  });
  EXPECT_EQ(testkit::ReadText(dir / "out"), "x\n");
}

TEST(StatusLineTest, ABrokenStandardErrorEndsTheLineWithoutSigpipe) {
  TempDir dir;
  RunInChild(dir / "out", true, [] {
    EnableStatusLine();
    bool first = DrawStatusLine("abc");
    bool second = DrawStatusLine("def");
    ClearStatusLine();
    PrintLine({"alive", int{first}, int{second}});
  });
  EXPECT_EQ(testkit::ReadText(dir / "out"), "alive 0 0\n");
}

TEST(StatusLineTest, DrawingSkipsAFrameWhileAnotherThreadWrites) {
  TempDir dir;
  RunInChild(dir / "out", false, [] {
    EnableStatusLine();
    std::promise<void> holding;
    std::promise<void> drawn;
    std::thread writer([&] {
      StatusLinePause pause;
      holding.set_value();
      drawn.get_future().wait();
    });
    holding.get_future().wait();
    bool ok = DrawStatusLine("skipped");
    drawn.set_value();
    writer.join();
    ClearStatusLine();
    PrintLine({"ok", int{ok}});
  });
  EXPECT_EQ(testkit::ReadText(dir / "out"), "ok 1\n");
}

TEST(WriteWithoutSigpipeTest, BrokenPipeFailsAndLeavesOtherSignalsPending) {
  TempDir dir;
  RunInChild(dir / "out", true, [] {
    bool failed = !WriteWithoutSigpipe(STDERR_FILENO, "abc");
    bool epipe = errno == EPIPE;
    // A SIGPIPE pending before the write stays pending after it.
    sigset_t pipe_only, pending;
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    ::raise(SIGPIPE);
    bool failed_again = !WriteWithoutSigpipe(STDERR_FILENO, "abc");
    sigpending(&pending);
    bool kept = sigismember(&pending, SIGPIPE) == 1;
    PrintLine({int{failed}, int{epipe}, int{failed_again}, int{kept}});
  });
  EXPECT_EQ(testkit::ReadText(dir / "out"), "1 1 1 1\n");
}

}  // namespace
}  // namespace tolvex
