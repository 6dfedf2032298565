#include "agent/plugins/filestream/resume.hpp"

#include <algorithm>
#include <optional>

#include "agent/plugins/filestream/tail_reader.hpp"
#include "agent/shared/platform/fnv.hpp"

namespace vembrio::filestream {

std::optional<uint64_t> HashPrefix(const std::string& head, int64_t len) {
  if (len < 0 || static_cast<int64_t>(head.size()) < len) return std::nullopt;
  return platform::Fnv1a64(std::string_view(head).substr(0, static_cast<size_t>(len)));
}

const std::vector<FolderIndex::Entry>& FolderIndex::Get(const std::string& dir) {
  auto it = dirs_.find(dir);
  if (it != dirs_.end()) return it->second;
  std::vector<Entry> entries;
  for (auto& name : fs_.List(dir)) {
    if (auto st = fs_.Stat(JoinPath(dir, name))) entries.push_back({std::move(name), *st});
  }
  return dirs_.emplace(dir, std::move(entries)).first->second;
}

namespace {

bool HeadIs(const FileSystem& fs, const std::string& file, const FilePosition& p) {
  if (p.head_len <= 0) return true;
  const auto head = fs.Head(file, static_cast<size_t>(p.head_len));
  return head && HashPrefix(*head, p.head_len) == p.head_hash;
}

bool Same(const FileStat& st, uint64_t dev, uint64_t ino) { return st.dev == dev && st.ino == ino; }

// The saved file itself, not another on its inode: where both birth times
// are known they must agree (first bytes cannot tell two empty files apart).
bool IsSaved(const FileStat& st, const FilePosition& p) {
  return Same(st, p.dev, p.ino) && (p.born_ns == 0 || st.btime_ns == 0 || st.btime_ns == p.born_ns);
}

}  // namespace

ResumePlan PlanResume(const FileSystem& fs, FolderIndex& index, const std::string& path,
                      const std::vector<FilePosition>& saved, int64_t saved_at_ns) {
  ResumePlan plan;
  const auto at_path = fs.Stat(path);
  // The common case: nothing rotated while stopped.
  if (saved.size() == 1 && saved[0].head_len > 0 && at_path && at_path->regular && IsSaved(*at_path, saved[0]) &&
      at_path->size >= saved[0].offset && HeadIs(fs, path, saved[0])) {
    plan.steps.push_back({path, at_path->dev, at_path->ino, saved[0].offset});
    return plan;
  }
  const std::string dir = FolderOf(path);
  const auto& entries = index.Get(dir);
  auto taken = [&](uint64_t dev, uint64_t ino) {
    return std::any_of(plan.steps.begin(), plan.steps.end(),
                       [&](const ResumeStep& s) { return s.dev == dev && s.ino == ino; });
  };
  // A saved file of which nothing was known (empty when last seen) may have
  // been filled and copied away meanwhile: looked for as if rotated.
  bool rotated = !at_path || saved.empty() || !IsSaved(*at_path, saved.back()) ||
                 std::any_of(saved.begin(), saved.end(), [](const FilePosition& p) { return p.head_len <= 0; });
  // The path's file is the newest: it comes last whatever else is found.
  std::optional<ResumeStep> last;
  // Files made after the newest saved one are the path's later generations.
  int64_t newest_birth = 0;
  for (const auto& p : saved) newest_birth = std::max(newest_birth, p.born_ns);
  for (const auto& p : saved) {
    std::optional<std::string> found;
    FileStat fst;
    if (at_path && at_path->regular && IsSaved(*at_path, p)) {
      found = path;
      fst = *at_path;
    } else {
      for (const auto& e : entries) {
        if (e.st.regular && IsSaved(e.st, p)) {
          found = JoinPath(dir, e.name);
          fst = e.st;
          break;
        }
      }
    }
    if (found && fst.size >= p.offset && HeadIs(fs, *found, p)) {
      newest_birth = std::max(newest_birth, fst.btime_ns);
      if (*found == path) {
        last = ResumeStep{path, fst.dev, fst.ino, p.offset};
      } else if (!taken(fst.dev, fst.ino)) {
        plan.steps.push_back({*found, fst.dev, fst.ino, p.offset});
      }
      continue;
    }
    // Replaced (or gone): the copy of what it held, the newest one.
    rotated = true;
    const FolderIndex::Entry* copy = nullptr;
    for (const auto& e : entries) {
      if (!e.st.regular || Same(e.st, p.dev, p.ino) || e.st.size < p.offset || p.head_len <= 0) continue;
      if (taken(e.st.dev, e.st.ino)) continue;
      if (copy != nullptr && e.st.mtime_ns <= copy->st.mtime_ns) continue;
      if (HeadIs(fs, JoinPath(dir, e.name), p)) copy = &e;
    }
    if (copy != nullptr) {
      plan.steps.push_back({JoinPath(dir, copy->name), copy->st.dev, copy->st.ino, p.offset});
    } else if (!found || p.offset > 0) {
      ++plan.lost;
    }
    // The same file with other content (truncated and written again): that
    // content follows the old one's copy, from its start.
    if (found && *found != path && !taken(fst.dev, fst.ino)) plan.steps.push_back({*found, fst.dev, fst.ino, 0});
  }
  if (rotated && (newest_birth > 0 || saved_at_ns > 0)) {
    const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    std::optional<std::string> now_head;
    if (at_path && at_path->regular) now_head = fs.Head(path, static_cast<size_t>(HeadBytes));
    std::vector<const FolderIndex::Entry*> found;
    for (const auto& e : entries) {
      if (e.name.size() <= base.size() || !e.name.starts_with(base)) continue;
      if (!e.st.regular || e.st.size == 0) continue;
      // By birth where the file system keeps it: a file rotated away before
      // this program ever looked at it was still made after the newest file
      // it knew. Else by change since the save.
      if (newest_birth > 0 && e.st.btime_ns > 0 ? e.st.btime_ns < newest_birth : e.st.mtime_ns < saved_at_ns) {
        continue;
      }
      if (taken(e.st.dev, e.st.ino) || (at_path && Same(e.st, at_path->dev, at_path->ino))) continue;
      const auto head = fs.Head(JoinPath(dir, e.name), static_cast<size_t>(HeadBytes));
      // A compressed generation is no text to read.
      if (!head || head->empty() || head->find('\0') != std::string::npos) continue;
      // A copy of what was saved is read through the saved file.
      const bool known = std::any_of(saved.begin(), saved.end(), [&](const FilePosition& p) {
        return p.head_len > 0 && HashPrefix(*head, p.head_len) == p.head_hash;
      });
      if (known) continue;
      // A copy of the present content is read through the path.
      if (now_head && !now_head->empty() && head->starts_with(*now_head)) continue;
      found.push_back(&e);
    }
    const bool births = std::all_of(found.begin(), found.end(), [](const auto* e) { return e->st.btime_ns > 0; });
    std::sort(found.begin(), found.end(), [&](const auto* a, const auto* b) {
      return births ? a->st.btime_ns < b->st.btime_ns : a->st.mtime_ns < b->st.mtime_ns;
    });
    for (const auto* e : found) plan.steps.push_back({JoinPath(dir, e->name), e->st.dev, e->st.ino, 0});
  }
  if (last) {
    plan.steps.push_back(*last);
  } else if (at_path && at_path->regular && !taken(at_path->dev, at_path->ino)) {
    plan.steps.push_back({path, at_path->dev, at_path->ino, 0});
  }
  return plan;
}

std::vector<ResumeStep> FindMissedGenerations(const FileSystem& fs, const std::string& path, int64_t after_ns,
                                              int64_t before_ns) {
  const std::string dir = FolderOf(path);
  const std::string base = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
  std::vector<std::pair<std::pair<int64_t, int64_t>, ResumeStep>> found;
  for (const auto& name : fs.List(dir)) {
    if (name.size() <= base.size() || !name.starts_with(base)) continue;
    const std::string file = JoinPath(dir, name);
    const auto st = fs.Stat(file);
    // Inclusive: birth times are taken from a clock that ticks every few
    // milliseconds, and a rotation can take less.
    if (!st || !st->regular || st->size == 0 || st->btime_ns < after_ns || st->btime_ns > before_ns) continue;
    const auto head = fs.Head(file, static_cast<size_t>(HeadBytes));
    if (!head || head->empty() || head->find('\0') != std::string::npos) continue;
    found.emplace_back(std::pair{st->btime_ns, st->mtime_ns}, ResumeStep{file, st->dev, st->ino, 0});
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResumeStep> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

}  // namespace vembrio::filestream
