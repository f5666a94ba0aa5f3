// The segment pass (the chunk digest alone of a file that can seek). Each
// thread takes whole groups, at most kMaxGroupsInFlight threads, so memory
// never grows with the number of processors. For each segment s of the
// chunk (0, segment, 2 x segment ...) it reads segment s of every chunk of
// its group, lane by lane in chunk order, at the chunk's fixed offset
// (pread), into a step buffer of L x segment bytes, then feeds the segments
// to the lanes. Reads of a chunk go up in offset, reads of one group up in
// (segment, lane), and any number of threads read at once.
// - A thread owns its step buffers (one when buffered); each is rewritten at
//   every step it holds.
// - A lane ends at its first short read (or an error); the lanes after the
//   lowest ended lane of the group are never looked at again: their chunks
//   lie past the end of the file and cannot matter. Steps are looked at in
//   order and their lanes in lane order, whenever the reads themselves were
//   made.
// - Stale tail: the chunk k that ends short is hashed apart, after the
//   group's segments: its length is where the file ends at that moment
//   (fstat), and its bytes are that many of its own followed by chunk k-1's
//   from the same offset on (zeros for chunk 0), read afresh into a buffer
//   of the thread made when first needed; its lane's digest is replaced.
//   If one of these reads comes short the file shrank again, and the same
//   is done once more.
// - Groups whose first chunk lies past a chunk known to end the file or to
//   have failed are abandoned: nothing past that chunk can matter.
// - Results enter the outer state in group order from a ring of group
//   results (2 x threads, twice that with direct reads, where a thread may
//   hold two groups); a thread takes group g only while g is within the
//   ring of the next group to feed.
// - Result step (after every thread has returned): the chunks fed are those
//   up to the first that is not whole; one more read (of one byte) at the
//   end of the last chunk fed tells whether the file grew.
// - Direct reads (see direct_reads.cc): a thread holds D steps of L x
//   segment bytes (D = 2 to 4 within a budget of 24 MiB, at least 2; at
//   most 32 MiB with 8 threads), reads D-1 steps ahead of the one it
//   hashes, in the group it holds and then in the next one it takes (so a
//   thread holds at most two groups), and looks at each step's reads only
//   when it hashes it, as above. Reads made ahead for lanes that end
//   meanwhile are not looked at or counted.
//
// Equivalence with one reused buffer read in order (the definition of the
// chunk digest) for a file that only shrinks while it is read: take the
// moment t of the fstat for the chunk k that ends short. Every chunk before
// k was read whole and lies below the length at t, and bytes below the
// length never change, so reads in order at t would give the same chunks,
// then chunk k with exactly the length found at t, its tail from chunk k-1,
// and then the end. A file that still has bytes past the last chunk fed
// fails as grown, as reads in order would find a chunk more than the size
// allows; a file that shrinks and grows again while read fails so too.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/page_buffer.h"
#include "sha256/digest_pass_internal.h"
#include "sha256/hasher.h"
#include "sha256/multi_hasher.h"

namespace tolvex::sha256::internal {
namespace {

// The segment pass (see the top of this file).
class SegmentPass final : public PassWork {
 public:
  SegmentPass(const PassParts& parts, size_t segment, int threads, int steps)
      : n_(parts.n),
        base_(parts.base),
        file_(parts.file),
        kernel_(parts.kernel),
        lanes_(KernelLanes(parts.kernel)),
        groups_((parts.n + lanes_ - 1) / lanes_),
        segment_(segment),
        steps_(steps),
        ring_(static_cast<size_t>(2 * threads * (steps > 1 ? 2 : 1))),
        counter_(parts.counter),
        observer_(parts.observer),
        direct_(parts.direct) {}

  void Work() override {
    Thread t;
    t.direct = direct_;
    const size_t step_bytes = static_cast<size_t>(lanes_) * segment_;
    t.segments = PageBuffer::Zeroed(static_cast<size_t>(steps_) * step_bytes);
    if (t.segments.data() == nullptr) {
      std::lock_guard lock(mu_);
      Fail(Error(kHashFailed));
      ready_.notify_all();
      return;
    }
    for (int i = 0; i < steps_; ++i) {
      t.steps[i].buf = t.segments.data() + static_cast<size_t>(i) * step_bytes;
    }
    if (steps_ > 1 && direct_ != nullptr) {
      t.queue = direct_->NewQueue(steps_ * static_cast<int>(lanes_));
    }
    const int steps_per_chunk = static_cast<int>(kChunk / segment_);
    while (true) {
      // Steps are read ahead of the one hashed while there is room, in the
      // group held or in the next one.
      while (t.in_pipe < steps_) {
        GroupWork* group = t.starting;
        if (group == nullptr) {
          group = Take(t, /*wait=*/t.in_pipe == 0);
          if (group == nullptr) break;
          t.starting = group;
        }
        StartStep(t, *group);
        if (group->stopped || group->started == steps_per_chunk) {
          t.starting = nullptr;
        }
        if (group->stopped && group->pending == 0) Finish(t, *group);
      }
      if (t.in_pipe == 0) return;
      Step& head = t.steps[t.head];
      if (!Complete(t, head)) return;
      GroupWork& group = *head.group;
      Look(group, head);
      t.head = (t.head + 1) % steps_;
      --t.in_pipe;
      --group.pending;
      if (group.pending == 0 &&
          (group.stopped || group.started == steps_per_chunk)) {
        Finish(t, group);
      }
    }
  }

  // After every thread has returned from Work. Reads once more to see
  // whether the file goes on past the last chunk fed.
  bool read_failed() const override { return read_failed_; }
  StatusOr<FileDigests> Result() override {
    if (failed_) return error_;
    const int64_t end = ended_ ? end_offset_ : n_ * chunkSize;
    uint8_t probe;
    BeforeRead(observer_, end);
    StatusOr<size_t> more = ReadAt(file_, &probe, 1, base_ + end);
    if (!more.ok()) {
      read_failed_ = true;
      return more.status();
    }
    if (*more > 0) return GrewError(file_);
    // Where one read after another would have left the file.
    (void)::lseek(file_.fd(), base_ + end, SEEK_SET);
    FileDigests out;
    out.bytes_read = counter_.total();
    Digest d;
    if (!outer_.Final(d)) return Error(kHashFailed);
    out.chunk = ToBytes(d);
    return out;
  }

 private:
  // What a thread found for one group.
  struct GroupResult {
    bool done = false;
    bool abandoned = false;
    int lanes = 0;
    int64_t got[kMaxLanes] = {};  // bytes of each chunk; < chunkSize: ends
    int error_lane = -1;          // the lowest lane that failed
    Status error;
    bool read_error = false;  // error is a failed read (printed as such)
    bool hash_failed = false;
    Digest digest[kMaxLanes];
  };

  // A group that a thread holds, from taking it until its result is in the
  // ring.
  struct GroupWork {
    bool held = false;
    int64_t g = 0;
    int count = 0;
    // Lanes up to `last` are looked at; the lanes after it lie past the end.
    int last = 0;
    // The lowest lane whose read came short; -1 for none.
    int short_lane = -1;
    bool open[kMaxLanes] = {};
    int started = 0;       // steps whose reads were started
    int pending = 0;       // of those, steps not yet hashed
    bool stopped = false;  // abandoned: no more steps are started
    std::optional<MultiHasher> hasher;
    GroupResult* result = nullptr;
  };

  // The reads of segment `at` of a group's lanes, into one step buffer.
  struct Step {
    GroupWork* group = nullptr;
    size_t at = 0;
    uint8_t* buf = nullptr;
    int pending = 0;  // direct reads in flight
    int64_t got[kMaxLanes] = {};
    Status error[kMaxLanes];  // not ok: the lane's read failed
  };

  // A thread's own buffers, reads and groups.
  struct Thread {
    ~Thread() {
      if (queue) direct->Close(queue, segments);
    }

    PageBuffer segments;  // the step buffers
    // The chunk that ends the file short (made when needed).
    std::unique_ptr<uint8_t[]> last;
    // Reads in flight into the step buffers; the destructor closes it
    // before they are freed (DirectReads::Close).
    std::unique_ptr<ReadQueue> queue;
    DirectReads* direct = nullptr;
    Step steps[kMaxDirectSteps];
    int head = 0;     // the oldest step held
    int in_pipe = 0;  // steps held
    GroupWork groups[2];
    GroupWork* starting = nullptr;  // the group whose steps are being started
  };

  // No chunk after `chunk` can matter.
  void LowerEndBound(int64_t chunk) {
    int64_t now = end_bound_.load();
    while (chunk < now && !end_bound_.compare_exchange_weak(now, chunk)) {
    }
  }

  // The next group for thread t, waiting for room in the ring only when
  // wait is true; null when none is left, the pass failed or t holds two.
  GroupWork* Take(Thread& t, bool wait) {
    GroupWork* group = nullptr;
    for (GroupWork& candidate : t.groups) {
      if (!candidate.held) group = &candidate;
    }
    if (group == nullptr) return nullptr;
    std::unique_lock lock(mu_);
    while (true) {
      if (failed_ || next_group_ >= groups_ ||
          next_group_ * lanes_ > end_bound_.load()) {
        return nullptr;
      }
      if (next_group_ < fed_groups_ + static_cast<int64_t>(ring_.size())) {
        break;
      }
      if (!wait) return nullptr;
      ready_.wait(lock);
    }
    const int64_t g = next_group_++;
    lock.unlock();
    const int64_t first = g * lanes_;
    group->held = true;
    group->g = g;
    group->count = static_cast<int>(std::min<int64_t>(lanes_, n_ - first));
    group->last = group->count - 1;
    group->short_lane = -1;
    std::fill_n(group->open, group->count, true);
    group->started = 0;
    group->pending = 0;
    group->stopped = false;
    group->hasher.emplace(kernel_, group->count);
    GroupResult& r = ring_[static_cast<size_t>(g) % ring_.size()];
    r.abandoned = false;
    r.lanes = group->count;
    r.error_lane = -1;
    r.read_error = false;
    r.hash_failed = false;
    std::fill_n(r.got, group->count, 0);
    group->result = &r;
    if (!(t.queue && direct_->on())) {
      // The group reads several places of the file at once, which the
      // kernel's read-ahead of one sequential stream does not foresee.
      (void)::posix_fadvise(file_.fd(), base_ + first * chunkSize,
                            group->count * chunkSize, POSIX_FADV_WILLNEED);
    }
    return group;
  }

  // Starts the reads of the group's next step: direct ones go in flight,
  // buffered ones are made at once. A group past a chunk that ends the file
  // is stopped instead.
  void StartStep(Thread& t, GroupWork& group) {
    const int64_t first = group.g * lanes_;
    if (first > end_bound_.load()) {
      group.stopped = true;
      group.result->abandoned = true;
      return;
    }
    const int index = (t.head + t.in_pipe) % steps_;
    Step& s = t.steps[index];
    s.group = &group;
    s.at = static_cast<size_t>(group.started) * segment_;
    s.pending = 0;
    ++group.started;
    ++group.pending;
    ++t.in_pipe;
    std::fill_n(s.got, group.count, 0);
    for (int i = 0; i < group.count; ++i) s.error[i] = OkStatus();
    bool direct = t.queue && direct_->on();
    ReadQueue::Read reads[kMaxLanes];
    int lane_of[kMaxLanes];
    int count = 0;
    for (int i = 0; i < group.count; ++i) {
      if (!group.open[i] || i > group.last) continue;
      const int64_t offset =
          (first + i) * chunkSize + static_cast<int64_t>(s.at);
      uint8_t* own = s.buf + static_cast<size_t>(i) * segment_;
      BeforeRead(observer_, offset);
      if (direct) {
        if (direct_->Fault(DirectStep::kSubmit, offset) == 0) {
          reads[count] = {direct_->fd(), own, segment_, base_ + offset,
                          static_cast<uint64_t>(index * kMaxLanes + i)};
          lane_of[count++] = i;
          continue;
        }
        direct_->Refused();
        direct = false;
      }
      StatusOr<size_t> got = ReadAt(file_, own, segment_, base_ + offset);
      if (got.ok()) {
        s.got[i] = static_cast<int64_t>(*got);
        if (*got == segment_) continue;
      } else {
        s.error[i] = got.status();
      }
      // Looked at in lane order, this lane ends the group's reads, so the
      // lanes after it are not needed.
      break;
    }
    if (count == 0) return;
    int error = 0;
    const int taken = t.queue->Submit(reads, count, &error);
    s.pending = taken;
    if (taken == count) return;
    direct_->Refused();
    for (int j = taken; j < count; ++j) {
      const int i = lane_of[j];
      StatusOr<size_t> got =
          ReadAt(file_, reads[j].buf, segment_, reads[j].offset);
      if (got.ok()) {
        s.got[i] = static_cast<int64_t>(*got);
      } else {
        s.error[i] = got.status();
      }
    }
  }

  // Waits for the step's direct reads and finishes each as one buffered
  // read (FinishDirect). False when the queue failed, which fails the pass.
  bool Complete(Thread& t, Step& step) {
    while (step.pending > 0) {
      ReadQueue::Completion done[kMaxLanes * kMaxDirectSteps];
      const int got =
          direct_->Reap(*t.queue, 1, done, kMaxLanes * kMaxDirectSteps);
      if (got < 0) {
        std::lock_guard lock(mu_);
        Fail(Error(kHashFailed));
        ready_.notify_all();
        return false;
      }
      for (int j = 0; j < got; ++j) {
        Step& s = t.steps[done[j].tag / kMaxLanes];
        const int lane = static_cast<int>(done[j].tag % kMaxLanes);
        --s.pending;
        const int64_t offset = (s.group->g * lanes_ + lane) * chunkSize +
                               static_cast<int64_t>(s.at);
        StatusOr<size_t> read =
            FinishDirect(file_, *direct_, observer_,
                         s.buf + static_cast<size_t>(lane) * segment_, segment_,
                         base_, offset, done[j].result);
        if (read.ok()) {
          s.got[lane] = static_cast<int64_t>(*read);
        } else {
          s.error[lane] = read.status();
        }
      }
    }
    return true;
  }

  // Looks at a step's reads in lane order and feeds its segments to the
  // lanes.
  void Look(GroupWork& group, const Step& s) {
    GroupResult& r = *group.result;
    int64_t step_bytes = 0;
    const uint8_t* data[kMaxLanes];
    for (int i = 0; i < group.count; ++i) {
      // Lanes that ended or lie past the end hash whatever is there; their
      // digests are never fed as they are.
      data[i] = s.buf + static_cast<size_t>(i) * segment_;
      if (!group.open[i] || i > group.last) continue;
      if (s.error[i].ok()) {
        step_bytes += s.got[i];
        r.got[i] += s.got[i];
        if (s.got[i] == static_cast<int64_t>(segment_)) continue;
        group.short_lane = i;
      } else {
        r.error_lane = i;
        r.error = s.error[i];
        r.read_error = true;
      }
      // The chunk ends here, and the file with it.
      group.open[i] = false;
      group.last = i;
      LowerEndBound(group.g * lanes_ + i);
    }
    if (step_bytes > 0) counter_.Add(step_bytes);
    if (!group.hasher->Update(data, segment_)) r.hash_failed = true;
  }

  // The group's last step was hashed (or it was abandoned): ends its lanes,
  // puts its result in the ring and feeds what can be fed.
  void Finish(Thread& t, GroupWork& group) {
    GroupResult& r = *group.result;
    if (!group.stopped) {
      if (!group.hasher->Final(r.digest)) r.hash_failed = true;
      const int last = group.last;
      if (group.short_lane >= 0 && group.short_lane == last &&
          r.error_lane != last) {
        bool read_error = true;
        Status end = EndChunk(group.g * lanes_ + last, t.last, r.got[last],
                              r.digest[last], read_error);
        if (!end.ok()) {
          r.error_lane = last;
          r.error = std::move(end);
          r.read_error = read_error;
        }
      }
    }
    group.hasher.reset();
    group.held = false;
    std::lock_guard lock(mu_);
    r.done = true;
    while (fed_groups_ < next_group_) {
      GroupResult& next =
          ring_[static_cast<size_t>(fed_groups_) % ring_.size()];
      if (!next.done) break;
      Feed(fed_groups_, next);
      next.done = false;
      ++fed_groups_;
    }
    ready_.notify_all();
  }

  // The chunk k that ended the file with a short read: its length is where
  // the file ends now, and its bytes are that many of its own followed by
  // chunk k-1's from the same offset on (zeros for chunk 0), read afresh
  // into `last` (made when first needed) and hashed in one stream. Reads
  // that come short mean the file shrank again; then the same once more.
  // Sets got and digest; fails with the read error, or (read_error false)
  // as grown when the file reaches past the chunk again.
  Status EndChunk(int64_t k, std::unique_ptr<uint8_t[]>& last, int64_t& got,
                  Digest& digest, bool& read_error) {
    if (!last) last = std::make_unique<uint8_t[]>(kChunk);
    uint8_t* buf = last.get();
    while (true) {
      StatusOr<int64_t> size = file_.Size();
      if (!size.ok()) return size.status();
      const int64_t length = *size - base_ - k * chunkSize;
      if (length <= 0) {
        got = 0;
        return OkStatus();
      }
      if (length >= chunkSize) {
        read_error = false;
        return GrewError(file_);
      }
      const size_t own = static_cast<size_t>(length);
      BeforeRead(observer_, k * chunkSize);
      StatusOr<size_t> read = ReadAt(file_, buf, own, base_ + k * chunkSize);
      if (!read.ok()) return read.status();
      if (*read < own) continue;
      if (k == 0) {
        std::memset(buf + own, 0, kChunk - own);
      } else {
        const int64_t at = (k - 1) * chunkSize + length;
        BeforeRead(observer_, at);
        read = ReadAt(file_, buf + own, kChunk - own, base_ + at);
        if (!read.ok()) return read.status();
        if (*read < kChunk - own) continue;
      }
      if (!DigestOf(buf, kChunk, digest)) return Error(kHashFailed);
      got = length;
      return OkStatus();
    }
  }

  // Feeds group g's chunk digests to the outer state in order, up to the
  // chunk that ends the file.
  void Feed(int64_t g, const GroupResult& r) {
    if (ended_ || failed_) return;
    if (r.abandoned || r.hash_failed) {
      // An abandoned group lies past a chunk that ended the file or failed,
      // which was fed first.
      Fail(Error(kHashFailed));
      return;
    }
    for (int i = 0; i < r.lanes; ++i) {
      const int64_t k = g * lanes_ + i;
      if (i == r.error_lane) {
        Fail(r.error, r.read_error);
        return;
      }
      if (r.got[i] > 0 &&
          !outer_.Update(r.digest[i].data(), r.digest[i].size())) {
        Fail(Error(kHashFailed));
        return;
      }
      if (r.got[i] < chunkSize) {
        ended_ = true;
        end_offset_ = k * chunkSize + r.got[i];
        return;
      }
    }
  }

  void Fail(Status error, bool read_failure = false) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
    read_failed_ = read_failure;
  }

  const int64_t n_;
  const int64_t base_;  // the file's offset where the pass began
  File& file_;
  const Kernel kernel_;
  const int64_t lanes_;
  const int64_t groups_;
  const size_t segment_;
  const int steps_;  // step buffers of each thread
  std::vector<GroupResult> ring_;
  Hasher outer_;
  ReadCounter& counter_;
  PassObserver* const observer_;
  DirectReads* const direct_;
  // The lowest chunk known to end the file or to have failed.
  std::atomic<int64_t> end_bound_{INT64_MAX};

  std::mutex mu_;
  std::condition_variable ready_;
  int64_t next_group_ = 0;  // groups taken by a thread
  int64_t fed_groups_ = 0;  // groups fed to outer_
  bool ended_ = false;      // a chunk that ends the file was fed
  int64_t end_offset_ = 0;  // where it ends
  bool failed_ = false;
  bool read_failed_ = false;
  Status error_;
};

}  // namespace

std::unique_ptr<PassWork> NewSegmentPass(const PassParts& parts, size_t segment,
                                         int threads, int steps) {
  return std::make_unique<SegmentPass>(parts, segment, threads, steps);
}

}  // namespace tolvex::sha256::internal
