/*
 * Tests the read queues against real files, once per backend, skipping when the kernel refuses a
 * queue or the temporary file system has no direct I/O. In-flight direct reads must return what
 * one read gives, including short reads at the end of file and empty reads past it. Submission
 * must stop at the queue depth with EAGAIN, and a bad descriptor must fail only its own read. A
 * failed wait must keep reads counted in flight. DirectFile must follow the open inode rather than
 * the path, and must refuse directories, pipes and invalid descriptors.
 */
#include "sha256/direct_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>

#include "base/page_buffer.h"
#include "sha256/testing.h"

namespace tolvex::sha256 {
namespace {

using testing::DirectReadsWork;
using testing::RandomBytes;
using testing::TempDir;
using testing::WriteBytes;

// Records a failure but still returns the negative fd, so the test goes on with it.
int OpenOrDie(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

class DirectReaderTest : public ::testing::TestWithParam<QueueKind> {};

TEST_P(DirectReaderTest, ReadsInFlightGiveWhatOneReadGives) {
  std::unique_ptr<ReadQueue> queue = ReadQueue::New(8, GetParam());
  if (queue == nullptr) {
    GTEST_SKIP() << "the kernel or a sandbox refuses this kind of queue";
  }
  EXPECT_EQ(queue->kind(), GetParam());
  TempDir dir;
  if (!DirectReadsWork(dir.path())) {
    GTEST_SKIP() << dir.path() << " has no direct I/O: set TMPDIR to another "
                 << "file system to run this test";
  }
  // The cases read at 0, 2, 3 and 4 times 65536. With 3*65536+1000 bytes, the read at 3*65536 gets
  // 1000 bytes and the one at 4*65536 starts past the end.
  const size_t size = 3 * 65536 + 1000;  // ends inside a page
  const Bytes content = RandomBytes(size, 1);
  WriteBytes(dir.File("f"), content);
  const int fd = OpenOrDie(dir.File("f"));
  DirectFile direct = DirectFile::Open(fd);
  ASSERT_TRUE(direct.is_open()) << direct.error();
  // Page-aligned buffer, as direct reads need kDirectAlign alignment; read i lands at i*65536.
  PageBuffer buf = PageBuffer::Zeroed(5 * 65536);
  struct Case {
    int64_t offset;
    int64_t want;
    const char* why;
  } cases[] = {
      {0, 65536, "whole"},
      {2 * 65536, 65536, "whole, the last before the end"},
      {3 * 65536, 1000, "across the end: the bytes up to it"},
      {4 * 65536, 0, "past the end"},
  };
  ReadQueue::Read reads[4];
  for (int i = 0; i < 4; ++i) {
    // Tag i matches each completion back to its case, whatever order the completions arrive in.
    reads[i] = {direct.fd(), buf.data() + i * 65536, 65536, cases[i].offset,
                static_cast<uint64_t>(i)};
  }
  int error = 0;
  ASSERT_EQ(queue->Submit(reads, 4, &error), 4) << error;
  EXPECT_EQ(queue->in_flight(), 4);
  std::map<uint64_t, int64_t> results;
  while (queue->in_flight() > 0) {
    ReadQueue::Completion done[4];
    const int got = queue->Reap(1, done, 4);
    ASSERT_GT(got, 0);
    for (int i = 0; i < got; ++i) results[done[i].tag] = done[i].result;
  }
  for (int i = 0; i < 4; ++i) {
    const Case& c = cases[i];
    ASSERT_EQ(results.count(i), 1u) << c.why;
    EXPECT_EQ(results[i], c.want) << c.why;
    // Only the first want bytes are compared, so the past-end case compares nothing.
    EXPECT_TRUE(std::equal(buf.data() + i * 65536,
                           buf.data() + i * 65536 + c.want,
                           content.begin() + c.offset))
        << c.why;
  }
  ReadQueue::Completion none[1];
  EXPECT_EQ(queue->Reap(0, none, 1), 0) << "nothing in flight";
  ::close(fd);
}

// Completes every read in flight; their results by tag.
std::map<uint64_t, int64_t> ReapAll(ReadQueue& queue) {
  // Stops and records a failure when Reap gives nothing or an error, rather than spinning.
  std::map<uint64_t, int64_t> results;
  while (queue.in_flight() > 0) {
    ReadQueue::Completion done[4];
    const int got = queue.Reap(1, done, 4);
    EXPECT_GT(got, 0);
    if (got <= 0) break;
    for (int i = 0; i < got; ++i) results[done[i].tag] = done[i].result;
  }
  return results;
}

TEST_P(DirectReaderTest, TakesNoMoreThanItsDepthAndFailsReadsOneByOne) {
  std::unique_ptr<ReadQueue> queue = ReadQueue::New(2, GetParam());
  if (queue == nullptr) {
    GTEST_SKIP() << "the kernel or a sandbox refuses this kind of queue";
  }
  TempDir dir;
  WriteBytes(dir.File("f"), RandomBytes(3 * 4096, 4));
  const int fd = OpenOrDie(dir.File("f"));
  PageBuffer buf = PageBuffer::Zeroed(3 * 4096);
  // A buffered descriptor takes reads at any offset.
  ReadQueue::Read reads[3] = {{fd, buf.data(), 4096, 1, 0},
                              {fd, buf.data() + 4096, 4096, 0, 1},
                              {fd, buf.data() + 8192, 4096, 0, 2}};
  int error = 0;
  // With depth 2, the third read finds the queue full.
  EXPECT_EQ(queue->Submit(reads, 3, &error), 2);
  EXPECT_EQ(error, EAGAIN);
  std::map<uint64_t, int64_t> results = ReapAll(*queue);
  EXPECT_EQ(results[0], 4096);
  EXPECT_EQ(results[1], 4096);

  // A read of a descriptor that is not open fails alone: refused when it is
  // submitted (Linux AIO) or when it completes (io_uring).
  reads[1].fd = -1;
  // AIO stops at the bad request, so it takes 1; io_uring takes both. The checks below branch on
  // whether tag 1 completed.
  ASSERT_GE(queue->Submit(reads, 2, &error), 1);
  results = ReapAll(*queue);
  EXPECT_EQ(results[0], 4096);
  if (results.count(1) != 0) {
    EXPECT_EQ(results[1], -EBADF);
  } else {
    EXPECT_EQ(error, EBADF);
  }
  ::close(fd);
}

TEST_P(DirectReaderTest, AFailedWaitLeavesTheReadsInFlight) {
  std::unique_ptr<ReadQueue> queue = ReadQueue::New(2, GetParam());
  if (queue == nullptr) {
    GTEST_SKIP() << "the kernel or a sandbox refuses this kind of queue";
  }
  TempDir dir;
  WriteBytes(dir.File("f"), RandomBytes(2 * 4096, 5));
  const int fd = OpenOrDie(dir.File("f"));
  PageBuffer buf = PageBuffer::Zeroed(2 * 4096);
  ReadQueue::Read reads[2] = {{fd, buf.data(), 4096, 0, 0},
                              {fd, buf.data() + 4096, 4096, 4096, 1}};
  int error = 0;
  ASSERT_EQ(queue->Submit(reads, 2, &error), 2) << error;
  // From here on, Drain and Reap report failure without asking the kernel.
  queue->FailWaitsForTesting();
  EXPECT_FALSE(queue->Drain());
  ReadQueue::Completion done[2];
  EXPECT_EQ(queue->Reap(1, done, 2), -1);
  EXPECT_EQ(queue->in_flight(), 2) << "no read may count as awaited";
  // The destructor still awaits them, before buf goes.
  queue.reset();
  ::close(fd);
}

// Names the instances IoUring and Aio so that each backend's results show separately.
INSTANTIATE_TEST_SUITE_P(Queues, DirectReaderTest,
                         ::testing::Values(QueueKind::kUring, QueueKind::kAio),
                         [](const ::testing::TestParamInfo<QueueKind>& info) {
                           return std::string(info.param == QueueKind::kUring
                                                  ? "IoUring"
                                                  : "Aio");
                         });

TEST(DirectFileTest, ReopensTheOpenFileWhateverBecameOfItsPath) {
  TempDir dir;
  const Bytes first = RandomBytes(8192, 2);
  WriteBytes(dir.File("f"), first);
  const int fd = OpenOrDie(dir.File("f"));
  // The path now names another file; the descriptor still names the first.
  WriteBytes(dir.File("g"), RandomBytes(8192, 3));
  ASSERT_EQ(std::rename(dir.File("g").c_str(), dir.File("f").c_str()), 0);
  DirectFile direct = DirectFile::Open(fd);
  if (!direct.is_open()) {
    ASSERT_EQ(direct.error(), EINVAL) << "only a file system without direct "
                                         "I/O may refuse";
    GTEST_SKIP() << dir.path() << " has no direct I/O";
  }
  PageBuffer buf = PageBuffer::Zeroed(8192);
  // Buffer, offset and length are multiples of 4096, as direct reads require; the bytes must be
  // the first file's.
  ASSERT_EQ(::pread(direct.fd(), buf.data(), 8192, 0), 8192);
  EXPECT_TRUE(std::equal(first.begin(), first.end(), buf.data()));
  ::close(fd);
}

TEST(DirectFileTest, RefusesWhatIsNeitherARegularFileNorABlockDevice) {
  TempDir dir;
  const int directory = OpenOrDie(dir.path());
  EXPECT_EQ(DirectFile::Open(directory).error(), ENODEV);
  ::close(directory);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_EQ(DirectFile::Open(pipe_fds[0]).error(), ENODEV);
  // A second Open of the same pipe confirms that the failed result holds no descriptor.
  EXPECT_FALSE(DirectFile::Open(pipe_fds[0]).is_open());
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  // fstat fails first, so its errno comes through unchanged.
  EXPECT_EQ(DirectFile::Open(-1).error(), EBADF);
}

}  // namespace
}  // namespace tolvex::sha256
