// The slot pass (the whole-file digest too, or a file that cannot seek). The
// file is read in order, one read of up to a chunk at a time, chunk k into
// slot k % S (S = L x buffers_per_worker; for one stream S = threads x
// buffers_per_worker, threads at most kMaxGroupsInFlight). Every thread runs
// Work() and takes, by priority: the next update of the whole-file digest,
// the next read, then the hashing of a group whose chunks are all read (or
// the last ones, after the end of the file).
// - A slot belongs to the one thread reading into it while reading_; after
//   that it is only read (by the whole-file update and by the group
//   hashing, possibly at once) until it is free again.
// - Slot of chunk k is free for chunk k+S once chunk k's digest is in the
//   outer state and, with the whole-file digest, its bytes are in that
//   state too. S >= L, so a group never waits for its own slots.
// - Stale tail: after a short read of chunk k the rest of its slot is
//   copied from chunk k-1's slot, still intact because chunk k-1+S cannot
//   be read before chunk k; a fresh slot is zeros, which is what the first
//   chunk needs. With one slot the buffer simply keeps the old bytes.
// - Equivalence: reads are made one at a time in order, each into a slot
//   that holds what one reused buffer would hold past the bytes read, so
//   every chunk hashed is the bytes of reads in order. A read past chunk
//   n-1 that still finds bytes fails as grown; chunk digests enter the outer
//   state in index order.
// - Direct reads (see direct_reads.cc): the thread holding reading_ submits
//   the reads of every chunk whose slot is free (S >= 2, or a file of one
//   chunk) and polls their completions, waiting for them only when it has
//   nothing else to do; chunks count as read in index order as their reads
//   complete. Chunk k is submitted only once chunk k-S+1 counts as read, so
//   the slot of the chunk before a short chunk is intact when the short
//   chunk is finished. Direct reads stop at the first chunk that is not
//   whole, at a refusal, or after chunk n-1: reads still in flight are
//   awaited and dropped, the descriptor is moved to where reads in order
//   would have left it, and the pass goes on buffered from there, which
//   finds the end of the file (or that it grew) as before.
#include <unistd.h>

#include <algorithm>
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

// Chunks of a slot pass in flight at once.
constexpr int kMaxSlotReads = 32;

// The slot pass (see the top of this file).
class SlotPass final : public PassWork {
 public:
  SlotPass(const PassParts& parts, bool whole, size_t slots)
      : n_(parts.n),
        base_(parts.base),
        file_(parts.file),
        want_whole_(whole),
        kernel_(parts.kernel),
        lanes_(KernelLanes(parts.kernel)),
        memory_(PageBuffer::Zeroed(slots * kChunk)),
        slots_(slots),
        counter_(parts.counter),
        observer_(parts.observer),
        direct_(parts.direct) {
    if (memory_.data() == nullptr) {
      Fail(Error(kHashFailed));
      return;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      slots_[i].buf = memory_.data() + i * kChunk;
    }
    // A short chunk's tail comes from another slot (or is zeros for the
    // first chunk): a direct read may have written past its count.
    if ((slots_.size() >= 2 || n_ == 1) && base_ >= 0) {
      depth_ = static_cast<int>(
          std::min<size_t>(slots_.size(), static_cast<size_t>(kMaxSlotReads)));
      queue_ = direct_ != nullptr ? direct_->NewQueue(depth_) : nullptr;
      direct_on_ = queue_ != nullptr;
    }
  }

  ~SlotPass() override {
    if (queue_) direct_->Close(queue_, memory_);
  }

  void Work() override {
    std::unique_lock lock(mu_);
    // Whether this thread's last look at the reads in flight found nothing.
    bool idle_poll = false;
    while (!failed_) {
      if (direct_on_ && !reading_ && CanSubmit()) {
        // Cheap and keeps the disk busy: before anything else.
        ReadDirect(lock, /*wait=*/false);
        idle_poll = false;
      } else if (want_whole_ && !whole_busy_ && whole_ < read_) {
        UpdateWhole(lock);
        idle_poll = false;
      } else if (direct_on_ && !reading_ && submitted_ > read_ && !idle_poll) {
        idle_poll = !ReadDirect(lock, /*wait=*/false);
      } else if (!direct_on_ && !reading_ && !eof_ && SlotFree(read_)) {
        ReadNext(lock);
      } else if (GroupReady()) {
        HashGroup(lock);
        idle_poll = false;
      } else if (direct_on_ && !reading_ && submitted_ > read_) {
        // Nothing else to do: wait for the disk.
        ReadDirect(lock, /*wait=*/true);
        idle_poll = false;
      } else if (eof_) {
        // Whatever is left is in the hands of other threads.
        return;
      } else {
        ready_.wait(lock);
      }
    }
  }

  // After every thread has returned from Work.
  bool read_failed() const override { return read_failed_; }
  StatusOr<FileDigests> Result() override {
    if (failed_) return error_;
    FileDigests out;
    out.bytes_read = counter_.total();
    Digest d;
    if (!outer_.Final(d)) return Error(kHashFailed);
    out.chunk = ToBytes(d);
    if (want_whole_) {
      if (!whole_hasher_.Final(d)) return Error(kHashFailed);
      out.whole = ToBytes(d);
    }
    return out;
  }

 private:
  struct Slot {
    uint8_t* buf = nullptr;  // kChunk bytes of memory_
    size_t got = 0;          // bytes read into it, for the whole-file digest
    Digest digest{};
    bool hashed = false;
    // A direct read into it has completed, with this result (bytes or
    // -errno); only the thread holding reading_ looks at these.
    bool arrived = false;
    int64_t result = 0;
  };

  Slot& SlotOf(int64_t index) {
    return slots_[static_cast<size_t>(index) % slots_.size()];
  }

  // Chunk k may be read once the chunk before it in the same slot is done
  // with: its digest fed to the outer state and its bytes to the whole-file
  // digest.
  bool SlotFree(int64_t k) const {
    int64_t previous = k - static_cast<int64_t>(slots_.size());
    return previous < fed_ && (!want_whole_ || previous < whole_);
  }

  // The next chunk's direct read may be submitted: its slot is free, the
  // chunk after the slot's last one counts as read (its tail may come from
  // that slot; one slot serves a file of one chunk), and the queue has room.
  bool CanSubmit() const {
    const int64_t k = submitted_;
    const int64_t slots = static_cast<int64_t>(slots_.size());
    return direct_on_ && k < n_ && SlotFree(k) &&
           (slots < 2 || k - slots + 1 < read_) && k - read_ < depth_;
  }

  // The next group has chunks and all of them are read.
  bool GroupReady() const {
    const int64_t first = grouped_;
    if (first >= read_) return false;
    return eof_ || read_ >= std::min(first + lanes_, n_);
  }

  void Fail(Status error, bool read_failure = false) {
    if (failed_) return;
    failed_ = true;
    error_ = std::move(error);
    read_failed_ = read_failure;
  }

  void UpdateWhole(std::unique_lock<std::mutex>& lock) {
    Slot& s = SlotOf(whole_);
    whole_busy_ = true;
    lock.unlock();
    bool ok = whole_hasher_.Update(s.buf, s.got);
    lock.lock();
    whole_busy_ = false;
    ++whole_;
    if (!ok) Fail(Error(kHashFailed));
    ready_.notify_all();
  }

  void ReadNext(std::unique_lock<std::mutex>& lock) {
    const int64_t k = read_;
    Slot& s = SlotOf(k);
    reading_ = true;
    lock.unlock();
    BeforeRead(observer_, offset_);
    StatusOr<size_t> got = file_.Read(s.buf, kChunk);
    // Reads are never concurrent, so neither are the counter's updates.
    if (got.ok() && *got > 0) {
      offset_ += static_cast<int64_t>(*got);
      counter_.Add(static_cast<int64_t>(*got));
    }
    // A chunk is always the whole buffer. After a short read the rest of it
    // must hold what one reused read buffer would hold there: the previous
    // chunk's bytes, still intact since no other read runs meanwhile (zeros
    // before the first read, which a fresh buffer holds).
    if (got.ok() && *got > 0 && *got < kChunk && k > 0 && k < n_) {
      Slot& prev = SlotOf(k - 1);
      if (&prev != &s) {
        std::memcpy(s.buf + *got, prev.buf + *got, kChunk - *got);
      }
    }
    lock.lock();
    reading_ = false;
    if (!got.ok()) {
      Fail(got.status(), /*read_failure=*/true);
    } else if (*got == 0) {
      eof_ = true;
    } else if (k >= n_) {
      Fail(GrewError(file_));
    } else {
      s.got = *got;
      s.hashed = false;
      ++read_;
    }
    ready_.notify_all();
  }

  // Submits the direct reads of every chunk that may be read, takes the
  // completed ones (waiting for one when wait is true) and counts the
  // chunks that are now read in order; ends direct reads where they end
  // (see the top of this file). Gives whether anything was submitted or
  // completed.
  bool ReadDirect(std::unique_lock<std::mutex>& lock, bool wait) {
    reading_ = true;
    const int64_t from = submitted_;
    while (CanSubmit()) ++submitted_;
    const int64_t to = submitted_;
    int64_t k = read_;
    lock.unlock();

    // Chunks from `refused` on were never put in flight.
    int64_t refused = to;
    ReadQueue::Read reads[kMaxSlotReads];
    int count = 0;
    for (int64_t c = from; c < to; ++c) {
      const int64_t offset = c * chunkSize;
      BeforeRead(observer_, offset);
      if (direct_->Fault(DirectStep::kSubmit, offset) != 0) {
        refused = c;
        break;
      }
      reads[count++] = {direct_->fd(), SlotOf(c).buf, kChunk, base_ + offset,
                        static_cast<uint64_t>(c)};
    }
    int error = 0;
    const int taken = queue_->Submit(reads, count, &error);
    if (taken < count) refused = from + taken;
    if (refused < to) direct_->Refused();
    bool progress = taken > 0;

    // After a refusal every read in flight is needed: the chunks before the
    // refused one are the last read directly.
    ReadQueue::Completion done[kMaxSlotReads];
    const int got = direct_->Reap(
        *queue_, refused < to ? queue_->in_flight() : (wait ? 1 : 0), done,
        kMaxSlotReads);
    std::optional<Status> failure;
    if (got < 0) failure = Error(kHashFailed);
    for (int i = 0; i < got; ++i) {
      Slot& s = SlotOf(static_cast<int64_t>(done[i].tag));
      s.arrived = true;
      s.result = done[i].result;
      progress = true;
    }

    // Chunks count as read in index order; direct reads end at the first
    // chunk that is not whole, at the first one refused, and after the last.
    bool end = refused < to;
    int64_t position = -1;  // where reads in order go on
    std::optional<Status> read_error;
    const int64_t before = k;
    while (!failure && k < refused && SlotOf(k).arrived) {
      Slot& s = SlotOf(k);
      s.arrived = false;
      const int64_t offset = k * chunkSize;
      StatusOr<size_t> chunk = FinishDirect(file_, *direct_, observer_, s.buf,
                                            kChunk, base_, offset, s.result);
      if (!chunk.ok()) {
        read_error = chunk.status();
        break;
      }
      if (*chunk == 0) {
        // The file ends at this chunk's start; reads in order find that.
        end = true;
        position = offset;
        break;
      }
      if (*chunk < kChunk) {
        if (k == 0) {
          std::memset(s.buf + *chunk, 0, kChunk - *chunk);
        } else {
          const Slot& prev = SlotOf(k - 1);
          std::memcpy(s.buf + *chunk, prev.buf + *chunk, kChunk - *chunk);
        }
      }
      s.got = *chunk;
      counter_.Add(static_cast<int64_t>(*chunk));
      ++k;
      if (*chunk < kChunk || !direct_->on() || k >= n_) {
        end = true;
        position = offset + static_cast<int64_t>(*chunk);
        break;
      }
    }
    if (end && position < 0) position = k * chunkSize;
    if (end || read_error) {
      // Reads still in flight belong to chunks after the end; their slots
      // are free again only once the kernel is done with them.
      if (!direct_->Drain(*queue_)) failure = Error(kHashFailed);
      if (!read_error && !failure) {
        (void)::lseek(file_.fd(), base_ + position, SEEK_SET);
      }
    }

    lock.lock();
    for (int64_t c = before; c < k; ++c) SlotOf(c).hashed = false;
    read_ = k;
    if (read_error) {
      Fail(*read_error, /*read_failure=*/true);
    } else if (failure) {
      Fail(*failure);
    } else if (end) {
      direct_on_ = false;
      submitted_ = read_;
      offset_ = position;
    }
    reading_ = false;
    ready_.notify_all();
    return progress || k > before;
  }

  void HashGroup(std::unique_lock<std::mutex>& lock) {
    const int64_t first = grouped_;
    const int count =
        static_cast<int>(std::min<int64_t>(read_ - first, lanes_));
    grouped_ += count;
    lock.unlock();
    const uint8_t* data[kMaxLanes];
    for (int i = 0; i < count; ++i) data[i] = SlotOf(first + i).buf;
    Digest digests[kMaxLanes];
    MultiHasher hasher(kernel_, count);
    bool ok = hasher.Update(data, kChunk) && hasher.Final(digests);
    lock.lock();
    for (int i = 0; i < count; ++i) {
      SlotOf(first + i).digest = digests[i];
      SlotOf(first + i).hashed = true;
    }
    if (!ok) Fail(Error(kHashFailed));
    // Chunk digests enter the outer state in index order.
    while (fed_ < read_ && SlotOf(fed_).hashed) {
      const Digest& next = SlotOf(fed_).digest;
      if (!outer_.Update(next.data(), next.size())) Fail(Error(kHashFailed));
      ++fed_;
    }
    ready_.notify_all();
  }

  const int64_t n_;
  const int64_t base_;  // the file's offset where the pass began; -1: none
  File& file_;
  const bool want_whole_;
  const Kernel kernel_;
  const int64_t lanes_;
  PageBuffer memory_;  // the slots' buffers, in one mapping
  std::vector<Slot> slots_;
  Hasher outer_;
  Hasher whole_hasher_;
  ReadCounter& counter_;
  PassObserver* const observer_;
  DirectReads* const direct_;
  int depth_ = 0;
  // Reads in flight into the slots; the destructor closes it before memory_
  // is freed (DirectReads::Close).
  std::unique_ptr<ReadQueue> queue_;
  // Written only by the one thread reading at the time.
  int64_t offset_ = 0;

  std::mutex mu_;
  std::condition_variable ready_;
  int64_t read_ = 0;     // chunks read
  int64_t grouped_ = 0;  // chunks whose hashing a thread has taken
  int64_t fed_ = 0;      // chunk digests fed to outer_
  int64_t whole_ = 0;    // chunks fed to whole_hasher_
  bool reading_ = false;
  bool whole_busy_ = false;
  bool eof_ = false;
  bool failed_ = false;
  bool read_failed_ = false;
  // Direct reads are on; chunks below submitted_ were submitted.
  bool direct_on_ = false;
  int64_t submitted_ = 0;
  Status error_;
};

}  // namespace

std::unique_ptr<PassWork> NewSlotPass(const PassParts& parts, bool whole,
                                      size_t slots) {
  return std::make_unique<SlotPass>(parts, whole, slots);
}

}  // namespace tolvex::sha256::internal
