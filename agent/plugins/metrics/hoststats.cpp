/*
 * Turns Linux kernel text files into plain structs of host figures. Each HostReader method reads
 * its file afresh through ReadFile, cuts it with Lines and Fields, and converts numbers with
 * parsers that refuse partial matches. Failures travel back as a Result with the path in the
 * message, while some absent items, such as IPv6 tables, are tolerated. The one piece of state
 * kept between calls is the last total CPU reading, which the constructor sets and
 * BusySincePrevious replaces. Disk usage is the exception to the text files and comes from
 * statvfs.
 */
#include "agent/plugins/metrics/hoststats.hpp"

#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>

namespace vembrio::plugins::metrics {

using platform::Fail;
using platform::Result;

namespace {

// Kernel tables can be long on busy hosts (one line per socket), but they
// are the kernel's own output; the cap only guards against a runaway file.
constexpr size_t kMaxFileBytes = 256u << 20;

// Reads until the end instead of asking for the size first, because files under /proc report a
// size of 0.
Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(platform::Errorf("open {}: {}", path, std::strerror(errno)));
  std::string out;
  char buf[65536];
  // The final block is usually short: read then fails but gcount is above 0, so its bytes are
  // still added. The next round reads nothing and ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    out.append(buf, static_cast<size_t>(in.gcount()));
    if (out.size() > kMaxFileBytes) return Fail(platform::Errorf("read {}: file too large", path));
  }
  if (in.bad()) return Fail(platform::Errorf("read {}: {}", path, std::strerror(errno)));
  return out;
}

// The views point into the caller's text, which must stay alive and unchanged while they are used.
// Blank lines in the middle are kept, which PhysicalCores relies on, but a newline at the very end
// adds no empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Runs of spaces and tabs count as one separator, so padded columns never yield empty fields. The
// results are views into the line.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The whole text must be digits of the base: empty text, signs, trailing characters and overflow
// all give nullopt. A 0x prefix is refused too, so callers have to strip it.
std::optional<uint64_t> ParseU64(std::string_view s, int base = 10) {
  uint64_t v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseF64(std::string_view s) {
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Times in /proc/stat are counted in these ticks; at 100 per second, 1000 ticks are 10 s. The
// fallback also keeps the divisor above zero.
double ClockTicks() {
  long t = ::sysconf(_SC_CLK_TCK);
  return t > 0 ? static_cast<double>(t) : 100.0;
}

// "cpu  4705 356 584 3699 23 23 0 0 0 0" in clock ticks; older kernels give
// fewer columns, the missing ones stay 0.
std::optional<CPUTimes> ParseCPULine(const std::vector<std::string_view>& f) {
  // The label and the first four columns, up to idle, are required.
  if (f.size() < 5) return std::nullopt;
  double v[10] = {};
  const double hz = ClockTicks();
  // f[0] is the label, so column i goes to v[i - 1]. The upper bound keeps columns added by newer
  // kernels from running past the array.
  for (size_t i = 1; i < f.size() && i <= 10; ++i) {
    auto n = ParseU64(f[i]);
    if (!n) return std::nullopt;
    v[i - 1] = static_cast<double>(*n) / hz;
  }
  CPUTimes t;
  t.User = v[0];
  t.Nice = v[1];
  t.System = v[2];
  t.Idle = v[3];
  t.Iowait = v[4];
  t.Irq = v[5];
  t.Softirq = v[6];
  t.Steal = v[7];
  t.Guest = v[8];
  t.GuestNice = v[9];
  return t;
}

// per_cpu follows the order of the file and drops the label, so a CPU is known by its position
// alone. An all-zero CPU therefore has to stay in the list, or those after it would be renumbered.
struct StatTimes {
  std::optional<CPUTimes> total;
  std::vector<CPUTimes> per_cpu;
};

// One bad cpu line fails the whole read. Success guarantees that total is set, and TotalTimes
// dereferences it on that ground.
Result<StatTimes> ReadStat(const std::string& path) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  StatTimes st;
  for (auto line : Lines(*text)) {
    if (!line.starts_with("cpu")) continue;
    auto f = Fields(line);
    auto t = ParseCPULine(f);
    if (!t) return Fail(platform::Errorf("parse {}: bad line {:?}", path, std::string(line)));
    // The line for the whole machine is labelled exactly cpu; the others carry a number.
    if (f[0] == "cpu") {
      st.total = *t;
    } else {
      st.per_cpu.push_back(*t);
    }
  }
  if (!st.total) return Fail(platform::Errorf("parse {}: no cpu line", path));
  return st;
}

// Serves both meminfo, split at a colon, and vmstat, split at a space. Lines without a separator
// or a readable number are skipped, and for a repeated key the first value is kept.
Result<std::map<std::string, uint64_t, std::less<>>> ReadKeyValues(const std::string& path, char sep) {
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::map<std::string, uint64_t, std::less<>> out;
  for (auto line : Lines(*text)) {
    size_t p = sep == ' ' ? line.find(' ') : line.find(sep);
    if (p == std::string_view::npos) continue;
    auto key = Trim(line.substr(0, p));
    auto f = Fields(line.substr(p + 1));
    if (f.empty()) continue;
    if (auto v = ParseU64(f[0])) {
      // A kB suffix scales to bytes, so 16000000 kB is stored as 16384000000. Figures without a
      // suffix, such as page counts, stay as they are.
      uint64_t scale = (f.size() > 1 && f[1] == "kB") ? 1024 : 1;
      out.emplace(std::string(key), *v * scale);
    }
  }
  return out;
}

// An absent key reads as 0, the same as a true zero; callers that must tell them apart use
// contains first.
uint64_t Get(const std::map<std::string, uint64_t, std::less<>>& m, std::string_view k) {
  auto it = m.find(k);
  return it == m.end() ? 0 : it->second;
}

std::string Unquote(std::string_view v) {
  v = Trim(v);
  // At least two characters are required, so a lone quote is not taken for both ends. The marks
  // must match, and escapes inside them are left alone.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    v = v.substr(1, v.size() - 2);
  }
  return std::string(v);
}

// The codes are the kernel's TCP state numbers, written in hexadecimal in the tables. An unknown
// code gives an empty name, so the socket is still listed.
const char* TCPState(uint64_t st) {
  switch (st) {
    case 0x01: return "ESTABLISHED";
    case 0x02: return "SYN_SENT";
    case 0x03: return "SYN_RECV";
    case 0x04: return "FIN_WAIT1";
    case 0x05: return "FIN_WAIT2";
    case 0x06: return "TIME_WAIT";
    case 0x07: return "CLOSE";
    case 0x08: return "CLOSE_WAIT";
    case 0x09: return "LAST_ACK";
    case 0x0A: return "LISTEN";
    case 0x0B: return "CLOSING";
    default: return "";
  }
}

}  // namespace

// The kernel writes a space in a mount name as \040, since a plain one would split the column;
// octal 40 is 32, the space. A backslash not followed by three octal digits is copied as it is.
std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size()) {
      auto oct = s.substr(i + 1, 3);
      if (oct.size() == 3 && std::all_of(oct.begin(), oct.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        // The digits were checked just above, so the parse cannot come back empty.
        out.push_back(static_cast<char>(*ParseU64(oct, 8)));
        i += 3;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Guest time is left out of the sum because the kernel already includes it in user and nice. If 30
// of 100 new ticks are busy the result is 30; the tick rate cancels out.
double BusyPercent(const CPUTimes& previous, const CPUTimes& current) {
  auto busy_total = [](const CPUTimes& t) {
    // Iowait counts as idle here: it is part of the total but is taken off the busy share.
    double total = t.User + t.System + t.Idle + t.Nice + t.Iowait + t.Irq + t.Softirq + t.Steal;
    return std::pair{total - t.Idle - t.Iowait, total};
  };
  auto [b1, t1] = busy_total(previous);
  auto [b2, t2] = busy_total(current);
  // Two equal readings end here with 0, so the division below is never 0 by 0. This test has to
  // come before the next one, which would report 100 for them.
  if (b2 <= b1) return 0;
  // Busy time grew while the total did not, which can happen when the idle or iowait counter steps
  // back.
  if (t2 <= t1) return 100;
  return std::clamp((b2 - b1) / (t2 - t1) * 100, 0.0, 100.0);
}

// Takes the baseline for the first BusySincePrevious. If the read fails the reader is still
// usable, and the first later reading becomes the baseline.
HostReader::HostReader(HostPaths paths) : paths_(std::move(paths)) {
  if (auto t = TotalTimes()) last_ = *t;
}

Result<CPUTimes> HostReader::TotalTimes() const {
  auto st = ReadStat(paths_.Proc + "/stat");
  if (!st) return Fail(st.error());
  return *st->total;
}

// Reads the file again, so these figures are from a slightly later or earlier moment than those of
// a separate TotalTimes call.
Result<std::vector<CPUTimes>> HostReader::PerCPUTimes() const {
  auto st = ReadStat(paths_.Proc + "/stat");
  if (!st) return Fail(st.error());
  return std::move(st->per_cpu);
}

// Each successful call starts a new span, so two callers sharing one reader would shorten each
// other's. A failed read keeps the old baseline, and the next result then covers the longer time.
Result<double> HostReader::BusySincePrevious() {
  auto now = TotalTimes();
  if (!now) return Fail(now.error());
  // Without an earlier reading the span is empty: nothing grew.
  const CPUTimes prev = last_.value_or(*now);
  // Replaced only after the old value has been copied to prev; the other way round, every result
  // would be 0.
  last_ = *now;
  return BusyPercent(prev, *now);
}

Result<LoadAvg> HostReader::Load() const {
  const std::string path = paths_.Proc + "/loadavg";
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  auto f = Fields(Trim(*text));
  // Only the three averages are used; the run queue and the last process id after them are
  // ignored.
  if (f.size() < 3) return Fail(platform::Errorf("parse {}: too few fields", path));
  auto a = ParseF64(f[0]), b = ParseF64(f[1]), c = ParseF64(f[2]);
  if (!a || !b || !c) return Fail(platform::Errorf("parse {}: bad number", path));
  return LoadAvg{*a, *b, *c};
}

Result<VirtualMemory> HostReader::Memory() const {
  auto kv = ReadKeyValues(paths_.Proc + "/meminfo", ':');
  if (!kv) return Fail(kv.error());
  VirtualMemory m;
  m.Total = Get(*kv, "MemTotal");
  m.Free = Get(*kv, "MemFree");
  m.Buffers = Get(*kv, "Buffers");
  // Reclaimable slab memory is counted as cache: the kernel can release it under pressure much
  // like cached file pages.
  m.Cached = Get(*kv, "Cached") + Get(*kv, "SReclaimable");
  m.Active = Get(*kv, "Active");
  m.Inactive = Get(*kv, "Inactive");
  m.Shared = Get(*kv, "Shmem");
  // Kernels before 3.14 lack MemAvailable; free plus caches is the classic
  // stand-in.
  m.Available = kv->contains("MemAvailable") ? Get(*kv, "MemAvailable") : m.Free + m.Buffers + m.Cached;
  // The values are unsigned, so an available figure above the total would otherwise wrap to a huge
  // number. With 16000000 kB in total and 8000000 kB available, the use is 50 percent.
  m.Used = m.Total > m.Available ? m.Total - m.Available : 0;
  if (m.Total > 0) m.UsedPercent = static_cast<double>(m.Used) / static_cast<double>(m.Total) * 100;
  return m;
}

Result<SwapMemory> HostReader::Swap() const {
  auto kv = ReadKeyValues(paths_.Proc + "/meminfo", ':');
  if (!kv) return Fail(kv.error());
  SwapMemory s;
  s.Total = Get(*kv, "SwapTotal");
  s.Free = Get(*kv, "SwapFree");
  s.Used = s.Total > s.Free ? s.Total - s.Free : 0;
  // A host without swap has a total of 0; the check avoids the division and leaves the percentage
  // at its default.
  if (s.Total > 0) s.UsedPercent = static_cast<double>(s.Used) / static_cast<double>(s.Total) * 100;
  auto vm = ReadKeyValues(paths_.Proc + "/vmstat", ' ');
  // The paging counters are part of the result, so losing vmstat fails the call even though the
  // sizes were already read.
  if (!vm) return Fail(vm.error());
  long page = ::sysconf(_SC_PAGESIZE);
  const uint64_t page_size = page > 0 ? static_cast<uint64_t>(page) : 4096;
  // The kernel counts whole pages swapped since boot. With 4096-byte pages, 10 pages in become
  // 40960 bytes.
  s.Sin = Get(*vm, "pswpin") * page_size;
  s.Sout = Get(*vm, "pswpout") * page_size;
  return s;
}

// Counts distinct pairs of physical id and core id. Threads of one core repeat its pair and
// collapse in the set, while equal core ids on two sockets stay apart.
Result<int> HostReader::PhysicalCores() const {
  const std::string path = paths_.Proc + "/cpuinfo";
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::set<std::pair<std::string, std::string>> cores;
  std::string phys, core;
  auto flush = [&] {
    // A block without a core id adds nothing. Both texts are cleared afterwards so that a value
    // cannot leak into the next processor.
    if (!core.empty()) cores.emplace(phys, core);
    phys.clear();
    core.clear();
  };
  for (auto line : Lines(*text)) {
    if (Trim(line).empty()) {
      flush();
      continue;
    }
    size_t p = line.find(':');
    if (p == std::string_view::npos) continue;
    auto key = Trim(line.substr(0, p));
    auto val = Trim(line.substr(p + 1));
    if (key == "physical id") phys = val;
    if (key == "core id") core = val;
  }
  // The last block may end with the file instead of a blank line.
  flush();
  // Some architectures do not list core ids at all; that is an error, so that the caller does not
  // take 0 for a count.
  if (cores.empty()) return Fail(platform::Errorf("parse {}: no core ids", path));
  return static_cast<int>(cores.size());
}

// Keeps the mounts whose type the kernel lists as backed by a device, so tmpfs, sysfs and overlay
// fall away. Mounts are not checked here; one that cannot be reached shows up in DiskUsage.
Result<std::vector<Partition>> HostReader::Partitions() const {
  auto fs = ReadFile(paths_.Proc + "/filesystems");
  if (!fs) return Fail(fs.error());
  std::set<std::string, std::less<>> physical;
  for (auto line : Lines(*fs)) {
    auto f = Fields(line);
    if (f.size() == 1) physical.emplace(f[0]);  // "nodev <type>" has two fields
  }
  // The mount table of process 1 shows the host's mounts even when this
  // program runs in a mount namespace of its own; fall back to our own.
  auto mounts = ReadFile(paths_.Proc + "/1/mounts");
  if (!mounts) mounts = ReadFile(paths_.Proc + "/self/mounts");
  if (!mounts) return Fail(mounts.error());
  std::vector<Partition> out;
  for (auto line : Lines(*mounts)) {
    auto f = Fields(line);
    if (f.size() < 3) continue;
    if (!physical.contains(f[2])) continue;
    // Device and mount point are decoded so that the path can be given to statvfs as it stands.
    out.push_back(Partition{UnescapeMountField(f[0]), UnescapeMountField(f[1]), std::string(f[2])});
  }
  return out;
}

Result<Usage> HostReader::DiskUsage(const std::string& mountpoint) const {
  struct statvfs st {};
  if (::statvfs(mountpoint.c_str(), &st) != 0) {
    return Fail(platform::Errorf("statvfs {}: {}", mountpoint, std::strerror(errno)));
  }
  Usage u;
  // Block counts are in units of the fragment size; the block size is used only where that is
  // given as 0.
  const uint64_t bs = st.f_frsize ? st.f_frsize : st.f_bsize;
  u.Total = st.f_blocks * bs;
  // Free is what an ordinary user may still write, while Used below is based on all free blocks.
  // Blocks reserved for root are therefore in neither figure.
  u.Free = st.f_bavail * bs;
  u.Used = (st.f_blocks - st.f_bfree) * bs;
  // Measured against Used plus Free, not Total. With 100 blocks, 10 free and 5 of those open to
  // users, it is 90 / 95, or about 94.7 percent; it reaches 100 when users can write no more.
  if (u.Used + u.Free > 0) u.UsedPercent = static_cast<double>(u.Used) / static_cast<double>(u.Used + u.Free) * 100;
  u.InodesTotal = st.f_files;
  u.InodesFree = st.f_ffree;
  u.InodesUsed = st.f_files >= st.f_ffree ? st.f_files - st.f_ffree : 0;
  // Some filesystems create inodes as needed and report a total of 0, which leaves the percentage
  // at its default.
  if (u.InodesTotal > 0) {
    u.InodesUsedPercent = static_cast<double>(u.InodesUsed) / static_cast<double>(u.InodesTotal) * 100;
  }
  return u;
}

Result<std::vector<DiskCounters>> HostReader::DiskIO() const {
  const std::string path = paths_.Proc + "/diskstats";
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::vector<DiskCounters> out;
  for (auto line : Lines(*text)) {
    auto f = Fields(line);
    // Three identifying columns and eleven counters are needed; shorter lines are passed over and
    // the extra counters of newer kernels are ignored.
    if (f.size() < 14) continue;
    uint64_t v[11];
    bool ok = true;
    for (size_t i = 0; i < 11; ++i) {
      auto n = ParseU64(f[3 + i]);
      if (!n) ok = false;
      v[i] = n.value_or(0);
    }
    // A bad number fails the call instead of being reported as 0, which would look like a counter
    // that had been reset.
    if (!ok) return Fail(platform::Errorf("parse {}: bad line {:?}", path, std::string(line)));
    DiskCounters d;
    d.Name = std::string(f[2]);
    d.ReadCount = v[0];
    d.MergedReadCount = v[1];
    d.ReadBytes = v[2] * 512;  // the kernel counts 512-byte sectors whatever the device's block size
    // Times are kept in milliseconds, as the kernel gives them; the callers convert.
    d.ReadTime = v[3];
    d.WriteCount = v[4];
    d.MergedWriteCount = v[5];
    d.WriteBytes = v[6] * 512;
    d.WriteTime = v[7];
    d.IopsInProgress = v[8];
    d.IoTime = v[9];
    d.WeightedIo = v[10];
    out.push_back(std::move(d));
  }
  return out;
}

Result<std::vector<NetCounters>> HostReader::NetIO() const {
  const std::string path = paths_.Proc + "/net/dev";
  auto text = ReadFile(path);
  if (!text) return Fail(text.error());
  std::vector<NetCounters> out;
  for (auto line : Lines(*text)) {
    size_t colon = line.find(':');
    // The two heading lines have no colon and drop out here.
    if (colon == std::string_view::npos) continue;
    auto name = Trim(line.substr(0, colon));
    // Splitting at the colon, not at spaces, matters because some kernels print the first counter
    // directly after it.
    auto f = Fields(line.substr(colon + 1));
    if (name.empty() || f.size() < 16) continue;
    uint64_t v[16];
    for (size_t i = 0; i < 16; ++i) {
      auto n = ParseU64(f[i]);
      if (!n) return Fail(platform::Errorf("parse {}: bad line {:?}", path, std::string(line)));
      v[i] = *n;
    }
    NetCounters n;
    n.Name = std::string(name);
    // Receive counters fill v[0] to v[7] and transmit counters v[8] to v[15]. The columns not
    // stored must still be valid numbers for the line to be accepted.
    n.BytesRecv = v[0];
    n.PacketsRecv = v[1];
    n.Errin = v[2];
    n.Dropin = v[3];
    n.Fifoin = v[4];
    n.BytesSent = v[8];
    n.PacketsSent = v[9];
    n.Errout = v[10];
    n.Dropout = v[11];
    n.Fifoout = v[12];
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<Interface>> HostReader::Interfaces() const {
  // /proc/net/dev lists every interface of this network namespace; /sys
  // gives each one's MTU and flags.
  auto names = NetIO();
  if (!names) return Fail(names.error());
  std::vector<Interface> out;
  for (const auto& n : *names) {
    const std::string dir = paths_.Sys + "/class/net/" + n.Name;
    // An interface can vanish between the two reads; it is then left out.
    auto mtu = ReadFile(dir + "/mtu");
    auto flags = ReadFile(dir + "/flags");
    if (!mtu || !flags) continue;
    Interface i;
    i.Name = n.Name;
    // An unreadable number leaves the MTU at 0 but keeps the interface in the list.
    i.MTU = static_cast<int64_t>(ParseU64(Trim(*mtu)).value_or(0));
    std::string_view fl = Trim(*flags);
    // The base-16 parser does not accept the prefix.
    if (fl.starts_with("0x")) fl.remove_prefix(2);
    const uint64_t bits = ParseU64(fl, 16).value_or(0);
    static constexpr std::pair<uint64_t, const char*> kFlags[] = {
        {0x1, "up"}, {0x2, "broadcast"}, {0x8, "loopback"}, {0x10, "pointtopoint"}, {0x1000, "multicast"}};
    // Names come out in table order, and bits without an entry are ignored: 0x1003 gives up,
    // broadcast and multicast.
    for (const auto& [bit, name] : kFlags) {
      if (bits & bit) i.Flags.emplace_back(name);
    }
    out.push_back(std::move(i));
  }
  return out;
}

// Gathers TCP, UDP and Unix sockets in one list. Unix sockets share the stream and datagram types
// with the network ones, so a count by type alone mixes them.
Result<std::vector<Socket>> HostReader::Sockets() const {
  std::vector<Socket> out;
  // "sl local_address rem_address st ...": the state is the fourth column.
  auto inet = [&](const char* name, SocketType type) -> platform::Status {
    const std::string path = paths_.Proc + "/net/" + name;
    auto text = ReadFile(path);
    if (!text) return Fail(text.error());
    auto lines = Lines(*text);
    // Starts at 1 to pass the heading line; an empty table simply adds nothing.
    for (size_t i = 1; i < lines.size(); ++i) {
      auto f = Fields(lines[i]);
      if (f.size() < 4) continue;
      Socket s;
      s.Type = type;
      // The state column is named for streams only. A UDP line carries 07 there, which would
      // wrongly read as CLOSE.
      if (type == SocketType::kStream) s.Status = TCPState(ParseU64(f[3], 16).value_or(0));
      out.push_back(std::move(s));
    }
    return platform::Ok();
  };
  for (auto [name, type] : {std::pair{"tcp", SocketType::kStream}, std::pair{"tcp6", SocketType::kStream},
                            std::pair{"udp", SocketType::kDatagram}, std::pair{"udp6", SocketType::kDatagram}}) {
    // A host without IPv6 has no tcp6/udp6 tables; that is not a failure.
    if (auto st = inet(name, type); !st && std::string_view(name).back() != '6') return Fail(st.error());
  }
  // "Num RefCount Protocol Flags Type St Inode Path": Type 1 is a stream,
  // 2 a datagram, 5 a sequenced packet socket.
  const std::string upath = paths_.Proc + "/net/unix";
  auto text = ReadFile(upath);
  if (!text) return Fail(text.error());
  auto lines = Lines(*text);
  for (size_t i = 1; i < lines.size(); ++i) {
    auto f = Fields(lines[i]);
    // The path is the eighth column and is missing for unnamed sockets, so no more than the first
    // six are required.
    if (f.size() < 6) continue;
    const uint64_t type = ParseU64(f[4], 16).value_or(0);
    Socket s;
    // A type that cannot be parsed becomes 0 and is listed as other, so the socket is not lost.
    s.Type = type == 1 ? SocketType::kStream : type == 2 ? SocketType::kDatagram : SocketType::kOther;
    out.push_back(std::move(s));
  }
  return out;
}

Result<HostInfo> HostReader::Info() const {
  HostInfo h;
  auto release = ReadFile(paths_.Proc + "/sys/kernel/osrelease");
  // An early return discards everything, so without a kernel release the caller does not get the
  // boot time either.
  if (!release) return Fail(release.error());
  h.KernelVersion = std::string(Trim(*release));
  auto stat = ReadFile(paths_.Proc + "/stat");
  if (!stat) return Fail(stat.error());
  for (auto line : Lines(*stat)) {
    auto f = Fields(line);
    // The line has exactly two columns, such as "btime 1700000000", in seconds since the epoch.
    if (f.size() == 2 && f[0] == "btime") h.BootTime = ParseU64(f[1]).value_or(0);
  }
  // Zero stands for both a missing and an unreadable line. Passing it on would make the uptime
  // span from the epoch to now.
  if (h.BootTime == 0) return Fail(platform::Errorf("parse {}/stat: no btime", paths_.Proc));
  // A missing os-release only leaves the distribution unnamed.
  if (auto os = ReadFile(paths_.Etc + "/os-release")) {
    for (auto line : Lines(*os)) {
      size_t eq = line.find('=');
      if (eq == std::string_view::npos) continue;
      auto key = Trim(line.substr(0, eq));
      // Values may be quoted or bare, so ID=debian and VERSION_ID="12" give debian and 12. If a
      // key is repeated, the last line counts.
      if (key == "ID") h.Platform = Unquote(line.substr(eq + 1));
      if (key == "VERSION_ID") h.PlatformVersion = Unquote(line.substr(eq + 1));
    }
  }
  return h;
}

}  // namespace vembrio::plugins::metrics
