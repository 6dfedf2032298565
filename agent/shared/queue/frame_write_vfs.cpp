#include "agent/shared/queue/frame_write_vfs.hpp"

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace vembrio::queue {

namespace {

constexpr int kFrameHeader = 24;  // a journal frame's header, before its page

// The outer file of a journal: this record, then the default layer's file.
struct JournalFile {
  sqlite3_file base;  // pMethods: kJournalMethods
  sqlite3_file* real;
  sqlite3_int64 heldAt;   // where the held header goes; -1 when none is held
  sqlite3_int64 lastEnd;  // end of the previous call when it was a write, else -1
  unsigned char held[kFrameHeader];
  unsigned char* frame;  // header + page, reused (sqlite3_malloc)
  int frameRoom;
  FileFaults* faults;  // null outside tests
};

// What pAppData of a layer points to: the default layer below it, and the
// faults of a test's layer.
struct Below {
  sqlite3_vfs* def;
  FileFaults* faults;
};

constexpr int RealOffset() {
  return static_cast<int>((sizeof(JournalFile) + alignof(std::max_align_t) - 1) / alignof(std::max_align_t) *
                          alignof(std::max_align_t));
}

JournalFile* Of(sqlite3_file* f) { return reinterpret_cast<JournalFile*>(f); }
sqlite3_file* Real(sqlite3_file* f) { return Of(f)->real; }
sqlite3_vfs* Default(sqlite3_vfs* vfs) { return static_cast<Below*>(vfs->pAppData)->def; }

// Writes a held header out, alone, where it was asked to go.
int WriteHeld(JournalFile* j) {
  if (j->heldAt < 0) return SQLITE_OK;
  const sqlite3_int64 at = j->heldAt;
  j->heldAt = -1;
  return j->real->pMethods->xWrite(j->real, j->held, kFrameHeader, at);
}

// Every call but a write starts here: nothing held may be passed by it.
int Settle(sqlite3_file* f) {
  JournalFile* j = Of(f);
  j->lastEnd = -1;
  return WriteHeld(j);
}

int Close(sqlite3_file* f) {
  JournalFile* j = Of(f);
  const int held = Settle(f);
  sqlite3_free(j->frame);
  j->frame = nullptr;
  j->frameRoom = 0;
  const int rc = j->real->pMethods->xClose(j->real);
  return held != SQLITE_OK ? held : rc;
}

int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
  JournalFile* j = Of(f);
  sqlite3_file* real = j->real;
  if (j->faults != nullptr) {
    if (const int rc = j->faults->NextWrite(); rc != SQLITE_OK) {
      j->heldAt = -1;  // the frame it began is abandoned with this write
      j->lastEnd = -1;
      return rc;
    }
  }
  if (j->heldAt >= 0 && at == j->heldAt + kFrameHeader && n > 0 && n <= 0x7fffffff - kFrameHeader) {
    // The held header's page: both in one call.
    if (j->frameRoom < kFrameHeader + n) {
      auto* grown = static_cast<unsigned char*>(sqlite3_realloc(j->frame, kFrameHeader + n));
      if (grown == nullptr) {
        if (int rc = WriteHeld(j); rc != SQLITE_OK) return rc;
        const int rc = real->pMethods->xWrite(real, buf, n, at);
        j->lastEnd = rc == SQLITE_OK ? at + n : -1;
        return rc;
      }
      j->frame = grown;
      j->frameRoom = kFrameHeader + n;
    }
    std::memcpy(j->frame, j->held, kFrameHeader);
    std::memcpy(j->frame + kFrameHeader, buf, static_cast<size_t>(n));
    const sqlite3_int64 start = j->heldAt;
    j->heldAt = -1;
    const int rc = real->pMethods->xWrite(real, j->frame, kFrameHeader + n, start);
    j->lastEnd = rc == SQLITE_OK ? at + n : -1;
    return rc;
  }
  if (int rc = WriteHeld(j); rc != SQLITE_OK) {
    j->lastEnd = -1;
    return rc;
  }
  if (n == kFrameHeader && at == j->lastEnd) {
    std::memcpy(j->held, buf, kFrameHeader);
    j->heldAt = at;
    j->lastEnd = -1;  // only the page may follow a held header
    return SQLITE_OK;
  }
  const int rc = real->pMethods->xWrite(real, buf, n, at);
  j->lastEnd = rc == SQLITE_OK ? at + n : -1;
  return rc;
}

// The default layer's call, after a held header went out.
template <auto Method, typename... Args>
int Settled(sqlite3_file* f, Args... args) {
  if (int rc = Settle(f); rc != SQLITE_OK) return rc;
  return (Real(f)->pMethods->*Method)(Real(f), args...);
}

int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }

int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }

// Journals are not shared-memory files nor mapped; these only pass on what
// the default layer would answer.
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 2 || m->xShmMap == nullptr) return SQLITE_IOERR_SHMMAP;
  return m->xShmMap(Real(f), region, size, extend, out);
}

int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 2 || m->xShmLock == nullptr) return SQLITE_IOERR_SHMLOCK;
  return m->xShmLock(Real(f), offset, n, flags);
}

void ShmBarrier(sqlite3_file* f) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion >= 2 && m->xShmBarrier != nullptr) m->xShmBarrier(Real(f));
}

int ShmUnmap(sqlite3_file* f, int del) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 2 || m->xShmUnmap == nullptr) return SQLITE_OK;
  return m->xShmUnmap(Real(f), del);
}

int Fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  *out = nullptr;
  if (int rc = Settle(f); rc != SQLITE_OK) return rc;
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 3 || m->xFetch == nullptr) return SQLITE_OK;
  return m->xFetch(Real(f), at, n, out);
}

int Unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  const sqlite3_io_methods* m = Real(f)->pMethods;
  if (m->iVersion < 3 || m->xUnfetch == nullptr) return SQLITE_OK;
  return m->xUnfetch(Real(f), at, p);
}

const sqlite3_io_methods kJournalMethods = {
    3,
    Close,
    Settled<&sqlite3_io_methods::xRead, void*, int, sqlite3_int64>,
    Write,
    Settled<&sqlite3_io_methods::xTruncate, sqlite3_int64>,
    Settled<&sqlite3_io_methods::xSync, int>,
    Settled<&sqlite3_io_methods::xFileSize, sqlite3_int64*>,
    Settled<&sqlite3_io_methods::xLock, int>,
    Settled<&sqlite3_io_methods::xUnlock, int>,
    Settled<&sqlite3_io_methods::xCheckReservedLock, int*>,
    Settled<&sqlite3_io_methods::xFileControl, int, void*>,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  sqlite3_vfs* def = Default(vfs);
  if ((flags & SQLITE_OPEN_WAL) == 0) {
    // Everything but journals is the default layer's file, at the same place.
    return def->xOpen(def, name, f, flags, outFlags);
  }
  JournalFile* j = Of(f);
  j->base.pMethods = nullptr;
  j->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset());
  j->real->pMethods = nullptr;
  j->heldAt = -1;
  j->lastEnd = -1;
  j->frame = nullptr;
  j->frameRoom = 0;
  j->faults = static_cast<Below*>(vfs->pAppData)->faults;
  const int rc = def->xOpen(def, name, j->real, flags, outFlags);
  // The engine closes a file whose methods are set even when the open
  // failed; ours close the inner one.
  if (j->real->pMethods != nullptr) j->base.pMethods = &kJournalMethods;
  return rc;
}

int Delete(sqlite3_vfs* vfs, const char* name, int syncDir) {
  return Default(vfs)->xDelete(Default(vfs), name, syncDir);
}
int Access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
  return Default(vfs)->xAccess(Default(vfs), name, flags, out);
}
int FullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
  return Default(vfs)->xFullPathname(Default(vfs), name, n, out);
}
void* DlOpen(sqlite3_vfs* vfs, const char* name) { return Default(vfs)->xDlOpen(Default(vfs), name); }
void DlError(sqlite3_vfs* vfs, int n, char* out) { Default(vfs)->xDlError(Default(vfs), n, out); }
void (*DlSym(sqlite3_vfs* vfs, void* lib, const char* sym))(void) {
  return Default(vfs)->xDlSym(Default(vfs), lib, sym);
}
void DlClose(sqlite3_vfs* vfs, void* lib) { Default(vfs)->xDlClose(Default(vfs), lib); }
int Randomness(sqlite3_vfs* vfs, int n, char* out) { return Default(vfs)->xRandomness(Default(vfs), n, out); }
int Sleep(sqlite3_vfs* vfs, int us) { return Default(vfs)->xSleep(Default(vfs), us); }
int CurrentTime(sqlite3_vfs* vfs, double* out) { return Default(vfs)->xCurrentTime(Default(vfs), out); }
int GetLastError(sqlite3_vfs* vfs, int n, char* out) { return Default(vfs)->xGetLastError(Default(vfs), n, out); }
int CurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) {
  sqlite3_vfs* def = Default(vfs);
  if (def->iVersion >= 2 && def->xCurrentTimeInt64 != nullptr) return def->xCurrentTimeInt64(def, out);
  double days = 0;
  const int rc = def->xCurrentTime(def, &days);
  *out = static_cast<sqlite3_int64>(days * 86400000.0);
  return rc;
}

// Fills `vfs` as the layer over `below->def`, named `name`.
void MakeLayer(sqlite3_vfs& vfs, Below* below, const char* name) {
  sqlite3_vfs* def = below->def;
  vfs = sqlite3_vfs{};
  vfs.iVersion = 2;
  vfs.szOsFile = RealOffset() + def->szOsFile;
  vfs.mxPathname = def->mxPathname;
  vfs.zName = name;
  vfs.pAppData = below;
  vfs.xOpen = Open;
  vfs.xDelete = Delete;
  vfs.xAccess = Access;
  vfs.xFullPathname = FullPathname;
  vfs.xDlOpen = DlOpen;
  vfs.xDlError = DlError;
  vfs.xDlSym = DlSym;
  vfs.xDlClose = DlClose;
  vfs.xRandomness = Randomness;
  vfs.xSleep = Sleep;
  vfs.xCurrentTime = CurrentTime;
  vfs.xGetLastError = GetLastError;
  vfs.xCurrentTimeInt64 = CurrentTimeInt64;
}

}  // namespace

const char* FrameWriteVfsName() {
  static const char* const name = []() -> const char* {
    sqlite3_vfs* def = sqlite3_vfs_find(nullptr);
    if (def == nullptr || def->xOpen == nullptr) return nullptr;
    // Lives as long as the process: the engine keeps a pointer to it.
    static Below below{def, nullptr};
    static sqlite3_vfs vfs{};
    MakeLayer(vfs, &below, "vembrio-frames");
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return vfs.zName;
  }();
  return name;
}

struct FileFaults::Layer {
  Below below{};
  sqlite3_vfs vfs{};
  std::string name;
  bool registered = false;
};

FileFaults::FileFaults() : layer_(std::make_unique<Layer>()) {
  // The default layer must be known before the engine's own first use.
  if (FrameWriteVfsName() == nullptr) return;
  sqlite3_vfs* def = sqlite3_vfs_find(nullptr);
  if (def == nullptr) return;
  layer_->below = Below{def, this};
  layer_->name = "vembrio-frames-faults-" + std::to_string(reinterpret_cast<std::uintptr_t>(this));
  MakeLayer(layer_->vfs, &layer_->below, layer_->name.c_str());
  layer_->registered = sqlite3_vfs_register(&layer_->vfs, 0) == SQLITE_OK;
}

FileFaults::~FileFaults() {
  if (layer_->registered) sqlite3_vfs_unregister(&layer_->vfs);
}

const char* FileFaults::VfsName() const { return layer_->registered ? layer_->name.c_str() : nullptr; }

void FileFaults::Arm(int code, int64_t every, int64_t times) {
  left_ = 0;
  seen_ = 0;
  every_ = every < 1 ? 1 : every;
  code_ = code;
  left_ = times;
}

void FileFaults::Disarm() { left_ = 0; }

int FileFaults::NextWrite() {
  if (left_.load() <= 0) return SQLITE_OK;
  if ((seen_.fetch_add(1) + 1) % every_.load() != 0) return SQLITE_OK;
  if (left_.fetch_sub(1) <= 0) return SQLITE_OK;
  tripped_ += 1;
  return code_.load();
}

}  // namespace vembrio::queue
