#pragma once

// A file layer for the store's connections: the platform's default one,
// except that on a write-ahead journal each new frame (its 24-byte header
// and its page) goes to the file in one write call instead of two.
//
// The engine writes a frame as its header, then at once its page, and makes
// a commit visible only after the last page of it is written; so the header
// can wait for its page with nothing else seeing the gap. A header is held
// only when it directly continues the write before it on the same file
// handle (a new frame at the end of the journal); any other call on the
// handle (a read, a sync, a truncation, a close, a write elsewhere) writes a
// held header out first. Rewritten headers (the engine re-chains checksums
// after a page was written twice in one transaction) follow a read of their
// frame, so they are never held and reach the file before the commit is
// visible. What lands in the file is byte for byte what the default layer
// writes, in the same order.
//
// On this kind of host a system call costs as much as copying a page, and a
// batch commit or acknowledgement writes one frame per page it changes.

#include <atomic>
#include <cstdint>
#include <memory>

namespace vembrio::queue {

// Name of the layer, registered (once) on the first call; nullptr when it
// could not be registered, in which case the engine's default is used.
const char* FrameWriteVfsName();

// The same layer with writes to the journal that fail on demand, so tests can
// show what the store does when the engine meets a full disk, an I/O error or
// a failed allocation in the middle of a transaction. Each object registers a
// layer of its own (named by VfsName) for the connections opened with it, and
// must outlive them. Faults reach only write-ahead journal writes: with that
// journal every change of a transaction is written there first.
//
// Thread-safety: Arm, Disarm and Tripped may be called from any thread while
// connections use the layer.
class FileFaults {
 public:
  FileFaults();
  ~FileFaults();
  FileFaults(const FileFaults&) = delete;
  FileFaults& operator=(const FileFaults&) = delete;

  // From now on every `every`-th journal write fails with `code` (an engine
  // result code such as SQLITE_FULL, SQLITE_IOERR_WRITE or SQLITE_IOERR_NOMEM),
  // until `times` writes have failed; every 1 fails each write.
  void Arm(int code, int64_t every, int64_t times);
  void Disarm();
  // Writes failed since the object was made.
  int64_t Tripped() const { return tripped_.load(); }
  // The layer's name; nullptr when it could not be registered.
  const char* VfsName() const;

  // Called by the layer for each journal write: the code to fail it with, or
  // 0 to let it through.
  int NextWrite();

 private:
  struct Layer;
  std::unique_ptr<Layer> layer_;
  std::atomic<int> code_{0};
  std::atomic<int64_t> every_{0};
  std::atomic<int64_t> left_{0};
  std::atomic<int64_t> seen_{0};
  std::atomic<int64_t> tripped_{0};
};

}  // namespace vembrio::queue
