// SQLiteQueue: room on disk and inside the files, the free-space refusal, and giving free pages back.
#include "agent/shared/queue/sqlite_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "agent/shared/queue/db_time.hpp"
#include "agent/shared/queue/frame_write_vfs.hpp"
#include "agent/shared/queue/queue_file.hpp"
#include "agent/shared/queue/sqlite_queue_internal.hpp"

namespace vembrio::queue {

using namespace store;  // NOLINT: the package's own internals

void SQLiteQueue::giveBackFreePagesAtOpen() {
  if (!sql_.AutoVacuum) return;
  if (giveBackLocked(kOpenVacuumFreeMin, "at open") == GiveBack::NoRoom) giveBackPending_ = true;
}

void SQLiteQueue::truncateJournalLocked(std::string_view when) {
  if (!sql_.WALMode || !writer_.IsOpen()) return;
  if (auto st = writer_.CheckpointTruncate(); !st) {
    dbLog_->Warn("cutting back the journal {} failed: {}", when, st.error());
  }
}

SQLiteQueue::InsideRoom SQLiteQueue::roomInsideFiles() {
  std::lock_guard wl(writeMu_);
  return roomInsideFilesLocked();
}

SQLiteQueue::InsideRoom SQLiteQueue::roomInsideFilesLocked() {
  InsideRoom room;
  if (!writer_.IsOpen()) return room;
  if (sql_.WALMode) {
    // The copy runs here, not only in the checkpoint task: a journal whose
    // frames are all copied starts over at the next write, so all of it is
    // room, and one that is not is made so while space is short.
    auto frames = writer_.CheckpointFrames();
    // A copy running in the checkpoint task turns this one away; it ends
    // soon, and with the writer held here no frame can be added meanwhile,
    // so the next try copies the rest.
    for (int i = 0; i < 100 && frames && frames->log < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      frames = writer_.CheckpointFrames();
    }
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(sql_.DatabasePath + "-wal", ec));
    if (frames && frames->log >= 0 && !ec) {
      const int64_t used = frames->copied >= frames->log ? 0 : kWalHeader + frames->log * (pageSize_ + kFrameHeader);
      room.journal = std::max<int64_t>(0, size - used);
    }
  }
  if (auto free = QueryInt(writer_, "PRAGMA freelist_count"); free) room.freePages = *free * pageSize_;
  // Pages past the end of the database file live in the journal only until
  // they are copied back, and the copy grows the file by them.
  if (auto pages = QueryInt(writer_, "PRAGMA page_count"); pages) {
    std::error_code ec;
    const auto size = static_cast<int64_t>(std::filesystem::file_size(sql_.DatabasePath, ec));
    if (!ec) room.growth = std::max<int64_t>(0, *pages * pageSize_ - size);
  }
  return room;
}

SQLiteQueue::GiveBack SQLiteQueue::giveBackLocked(int64_t minFree, std::string_view when) {
  auto free = QueryInt(writer_, "PRAGMA freelist_count");
  auto pages = QueryInt(writer_, "PRAGMA page_count");
  if (!free || !pages || *free <= minFree || *free * 2 <= *pages) return GiveBack::NotWorth;
  auto mode = QueryInt(writer_, "PRAGMA auto_vacuum");
  auto pageSize = QueryInt(writer_, "PRAGMA page_size");
  if (!mode || !pageSize || *mode == 1) return GiveBack::NotWorth;  // full auto-vacuum gives pages back itself
  giveBackTriedAt_ = SteadyNanos();
  if (reserve_ > 0 && sql_.WALMode) {
    // The rebuild writes every live page to the journal before the file
    // shrinks; without that room it would fail half-way and leave the
    // journal grown into the last free bytes. Entries are still taken into
    // the free pages meanwhile.
    const int64_t need = (*pages - *free) * (*pageSize + kFrameHeader) + reserve_ / 2;
    auto fs = probe_(dir_);
    const InsideRoom inside = roomInsideFilesLocked();
    const int64_t have = (fs ? fs->Free : 0) - inside.growth + inside.journal;
    if (have < need) {
      if (!giveBackPending_.load()) {
        log_->Info("[Queue] Giving back {} free pages ({}) {} waits for room: the rebuild needs {}, {} free", *free,
                   Mebibytes(*free * *pageSize), when, Mebibytes(need), Mebibytes(have));
      }
      return GiveBack::NoRoom;
    }
  }
  Status st;
  if (*mode == 2) {
    st = writer_.Exec("PRAGMA incremental_vacuum");
  } else {
    // The page size asked for by the open's pragmas must not reach the
    // rebuilt file: its layout stays as it was.
    (void)writer_.Exec(fmt::format("PRAGMA page_size = {}", *pageSize));
    st = writer_.Exec("VACUUM");
  }
  if (!st) {
    errorCount_ += 1;
    dbLog_->Warn("giving back {} free pages {} failed: {}", *free, when, st.error());
    return GiveBack::Failed;
  }
  giveBackPending_ = false;
  spaceWasLow_ = false;
  (void)QueryInt(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
  log_->Info("[Queue] Gave back {} free pages of {} ({}) {}", *free, *pages, Mebibytes(*free * *pageSize), when);
  return GiveBack::Done;
}

void SQLiteQueue::resolveFreeSpaceReserve() {
  auto dir = std::filesystem::path(sql_.DatabasePath).parent_path();
  dir_ = dir.empty() ? std::string(".") : dir.string();
  probe_ = sql_.FreeSpaceProbe ? sql_.FreeSpaceProbe : ReadFreeSpace;
  if (sql_.FreeSpaceReserve < 0) return;
  reserve_ = sql_.FreeSpaceReserve;
  if (reserve_ == 0) {
    auto fs = probe_(dir_);
    reserve_ = DefaultFreeSpaceReserve(fs ? fs->Total : int64_t{1} << 40);
  }
}

Status SQLiteQueue::checkFreeSpace(int64_t incomingBytes) {
  if (reserve_ <= 0) return platform::Ok();
  const int64_t now = SteadyNanos();
  const int64_t written = bytesSinceCheck_.fetch_add(incomingBytes) + incomingBytes;
  const int64_t checkedAt = spaceCheckedAt_.load();
  const bool stale = checkedAt == 0 || now - checkedAt >= std::chrono::nanoseconds(kFreeSpaceLookEvery).count() ||
                     written >= reserve_ / 32;
  if (stale) {
    // One producer looks; the others go by the last look meanwhile.
    std::unique_lock lk(spaceMu_, std::try_to_lock);
    if (lk.owns_lock()) lookAtRoom(now);
  }
  if (!spaceLow_.load()) return platform::Ok();
  return platform::Fail(platform::Error(fmt::format("{}: {} free in {}, below the queue's reserve of {}",
                                                    ErrLowDiskSpace().Message(), Mebibytes(lastFree_.load()), dir_,
                                                    Mebibytes(reserve_)),
                                        ErrLowDiskSpace()));
}

void SQLiteQueue::lookAtRoom(int64_t now) {
  auto fs = probe_(dir_);
  spaceCheckedAt_ = now;
  bytesSinceCheck_ = 0;
  if (!fs) {
    // Better to take entries than to refuse all of them on a failed look.
    if (!probeFailed_) log_->Warn("[Queue] Cannot read the free space in {}: {}", dir_, fs.error());
    probeFailed_ = true;
    spaceLow_ = false;
    spaceTight_ = false;
    return;
  }
  probeFailed_ = false;
  int64_t room = fs->Free;
  // The room inside the files is read (on the writer) only when the file
  // system's own free bytes, less what copying the journal back may still
  // add to the database file, might not be enough.
  if (room - walFramesNow_.load() * pageSize_ < 2 * reserve_) {
    const InsideRoom inside = roomInsideFiles();
    // Pages past the end of the file wait in the journal and take their
    // room when copied back. New rows land in pages that delivered rows
    // left free (at once, without the file growing) or in new pages; every
    // change passes through the journal first, which reuses its whole file
    // once copied back. Both must have room: the journal's is what lets
    // acknowledgements commit.
    const int64_t afterCopy = fs->Free - inside.growth;
    room = std::min(afterCopy + inside.freePages, afterCopy + inside.journal);
  }
  lastFree_ = std::max<int64_t>(room, 0);
  spaceTight_ = room < 2 * reserve_;
  const bool low = room < reserve_;
  if (low) spaceWasLow_ = true;
  if (spaceLow_.exchange(low) != low) {
    if (low) {
      log_->Warn("[Queue] Only {} free in {}, below the reserve of {}: new entries are refused until there "
                 "is room again",
                 Mebibytes(std::max<int64_t>(room, 0)), dir_, Mebibytes(reserve_));
    } else {
      log_->Info("[Queue] {} free in {} again: new entries are taken", Mebibytes(room), dir_);
    }
  }
}


void SQLiteQueue::giveBackFreePages() {
  if (!sql_.AutoVacuum || rows_.load() > kVacuumRowsMax) return;
  // A drained backlog, one that filled the disk however few rows that took,
  // or a give-back that waits for room (tried again at most once a second).
  const bool pending = giveBackPending_.load();
  if (peakRows_.load() < kVacuumBacklogRows && !spaceWasLow_.load() && !pending) return;
  if (pending && SteadyNanos() - giveBackTriedAt_.load() < std::chrono::nanoseconds(kGiveBackRetryEvery).count()) {
    return;
  }
  {
    auto wl = lockWriterForConsumer();
    if (!writer_.IsOpen() || closed_.load() || rows_.load() > kVacuumRowsMax) return;
    // Looked at once per drained backlog, whatever is found.
    peakRows_ = rows_.load();
    // Row ids survive the rebuild (they are the table's primary key), so
    // the take marks held in memory stay valid.
    switch (giveBackLocked(kVacuumFreeMin, "after the queue drained")) {
      case GiveBack::Done:
        break;
      case GiveBack::NoRoom:
      case GiveBack::Failed:
        giveBackPending_ = true;
        return;
      case GiveBack::NotWorth:
        spaceWasLow_ = false;
        giveBackPending_ = false;
        return;
    }
  }
  // The file shrinks only when the journal is copied back in full. Done here
  // with the writer held, so no new frame can keep the copy from reaching
  // the journal's end, and the journal file is cut back to nothing as well.
  // A copy already running in the checkpoint task started before the vacuum
  // and would leave the file at its old size: this one is tried again until
  // it is not turned away.
  for (int attempt = 0; attempt < 100; ++attempt) {
    {
      auto wl = lockWriterForConsumer();
      if (!writer_.IsOpen() || closed_.load()) return;
      auto busy = QueryInt(writer_, "PRAGMA wal_checkpoint(TRUNCATE)");
      if (!busy) {
        dbLog_->Warn("checkpoint after vacuum failed: {}", busy.error());
        return;
      }
      if (*busy == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace vembrio::queue
