/*
 * Reads processor, memory, swap and process figures of a Linux host and shapes them into records
 * that can be written out as JSON. The constructor reads the facts that are treated as fixed, such
 * as processor counts and boot time, and the collecting methods reuse them. A collecting method
 * fills a plain struct of readings, stamps an empty record, then writes either the named list or
 * the flat map, as useOTelFormat_ says. FormatAsLogMessage looks at that same flag again, so it
 * should not change between collecting a record and formatting it.
 */
#include "agent/plugins/metrics/collector.hpp"

#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "agent/shared/platform/build_target.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/platform/log.hpp"

namespace vembrio::plugins::metrics {

namespace {

// Builds keys for the named form: "gc.count" gives "process.runtime.cpp.gc.count".
std::string RuntimeNamed(std::string_view rest) { return fmt::format("process.runtime.{}.{}", RuntimeTag, rest); }
// Builds keys for the flat form: "alloc_bytes" gives "cpp_alloc_bytes".
std::string RuntimeFlat(std::string_view rest) { return fmt::format("{}_{}", RuntimeTag, rest); }

// Counts the processors this process may run on, so a process pinned to 2 of 8 reports 2. The
// affinity call fails when the kernel's mask does not fit in cpu_set_t, and the count then comes
// from the standard library.
int64_t LogicalCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  // The standard allows 0 here when the count is unknown, so the result is raised to at least 1.
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

using platform::BuildArch;

// The compiler that built this program stands in for a runtime version.
std::string RuntimeVersion() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so its test has to come before the gcc one.
  return fmt::format("clang {}", __clang_version__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}", __VERSION__);
#else
  return "unknown";
#endif
}

// The first value that a JSON writer could not write, described the way the
// error object reports it.
std::optional<std::string> Unwritable(const MetricValue& v) {
  // JSON has no notation for NaN or the infinities. The other alternatives of the variant, whole
  // numbers and texts, can always be described in JSON and give no result.
  if (const double* d = std::get_if<double>(&v); d && !std::isfinite(*d)) {
    return std::isnan(*d) ? "NaN" : (*d > 0 ? "+Inf" : "-Inf");
  }
  return std::nullopt;
}

// Picks the writer call from the stored type at compile time. Unsigned and signed numbers take
// separate paths, so a counter above the int64_t maximum is not forced through a signed type. The
// last branch takes whatever is left, which today is only std::string, so a new alternative in
// MetricValue needs its own branch here.
void WriteValue(platform::JsonWriter& w, const MetricValue& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, uint64_t>) {
          w.Uint(x);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          w.Int(x);
        } else if constexpr (std::is_same_v<T, double>) {
          w.Double(x);
        } else {
          w.String(x);
        }
      },
      v);
}

}  // namespace

// A key that `base` already has gets the new value in the copy; `base` itself is left as it was.
StringMap addAttr(const StringMap& base, const std::string& key, const std::string& value) {
  StringMap out = base;
  out[key] = value;
  return out;
}

// The order of the rules matters, because the search stops at the first match for each key. With
// the cpu rules, "cpu0_user_percent" matches the part "_percent", while "num_cpu" falls through to
// the last rule, which has no parts and matches by exact key. A record without flat fields is left
// untouched.
void nameUnits(Metric& m, std::initializer_list<UnitRule> rules) {
  if (!m.Fields) return;
  for (const auto& [k, v] : *m.Fields) {
    for (const auto& r : rules) {
      auto in_key = [&](std::string_view p) { return k.find(p) != std::string::npos; };
      if (std::ranges::any_of(r.parts, in_key) || std::ranges::find(r.keys, k) != r.keys.end()) {
        m.Units[k] = std::string(r.unit);
        break;
      }
    }
  }
}

size_t FlatFieldCount(const Metric& m) { return m.Fields ? m.Fields->size() : 0; }

// Members are initialised in the order the class declares them, so options_ must stay declared
// before reader_, which takes its paths from the member because the parameter has been moved from
// by then. The static facts are read in the body, once reader_ and hostname_ are ready.
MetricsCollector::MetricsCollector(std::string hostname, StringMap tags, CollectorOptions options)
    : hostname_(hostname.empty() ? "unknown" : std::move(hostname)),
      tags_(std::move(tags)),
      options_(std::move(options)),
      reader_(options_.Paths) {
  staticMetrics_ = collectStaticMetrics();
}

std::unique_ptr<MetricsCollector> NewMetricsCollector(std::string hostname, StringMap tags,
                                                      CollectorOptions options) {
  return std::make_unique<MetricsCollector>(std::move(hostname), std::move(tags), std::move(options));
}

void MetricsCollector::log(std::string_view message) const {
  if (options_.Log) {
    options_.Log(message);
  } else {
    platform::log::Print(message);
  }
}

// Runs once, from the constructor, so later changes to these facts are not picked up. If the host
// information cannot be read, its texts stay empty and BootTime stays 0, which CollectSystem takes
// to mean unknown.
StaticMetrics MetricsCollector::collectStaticMetrics() {
  StaticMetrics s;
  s.LogicalCPUCount = LogicalCPUs();
  auto phys = reader_.PhysicalCores();
  // Without a physical core count, the logical count stands in for it.
  s.PhysicalCPUCount = phys ? *phys : s.LogicalCPUCount;
  if (auto info = reader_.Info()) {
    s.OSPlatform = info->Platform;
    s.OSFamily = info->OS;
    s.OSVersion = info->PlatformVersion;
    s.KernelVersion = info->KernelVersion;
    s.BootTime = info->BootTime;
  }
  s.KernelArch = std::string(BuildArch());
  s.Hostname = hostname_;
  return s;
}

// Starts a record with neither form filled in; the caller adds one of them. The CPU and memory
// collectors call this after their readings, so the timestamp marks the end of the reading.
Metric MetricsCollector::newMetric(std::string_view type) const {
  Metric m;
  m.Type = std::string(type);
  m.Timestamp = platform::Now();
  m.Host = hostname_;
  m.Tags = tags_;
  return m;
}

std::string MetricsCollector::FormatAsLogMessage(const Metric& m) const {
  // A record with no named entries is written in the flat form even when the named form is
  // switched on, which is what lets an always-flat kind through. A record with neither form
  // becomes an object whose "fields" is null.
  const bool named = useOTelFormat_ && !m.Metrics.empty();
  std::optional<std::string> bad;
  if (named) {
    for (const auto& om : m.Metrics) {
      if (!bad) bad = Unwritable(om.Value);
    }
  } else if (m.Fields) {
    for (const auto& [k, v] : *m.Fields) {
      if (!bad) bad = Unwritable(v);
    }
  }
  std::string out;
  // The values are checked before the writer starts, so a bad number never leaves half an object
  // behind. The whole record is replaced by one error object naming the first bad value, for
  // example "unsupported value: NaN".
  if (bad) {
    out = "{\"error\": ";
    platform::AppendJsonString(out, "Failed to marshal metric: json: unsupported value: " + *bad);
    out += "}";
    return out;
  }
  platform::JsonWriter w(out);
  w.BeginObject();
  if (named) {
    w.Key("metrics");
    w.BeginArray();
    for (const auto& om : m.Metrics) {
      w.BeginObject();
      w.Field("name", om.Name);
      w.Key("value");
      WriteValue(w, om.Value);
      w.Field("unit", om.Unit);
      if (!om.Attributes.empty()) {
        w.Key("attributes");
        w.StringMap(om.Attributes);
      }
      w.EndObject();
    }
    w.EndArray();
  } else {
    w.Key("fields");
    if (!m.Fields) {
      w.Null();
    } else {
      w.BeginObject();
      for (const auto& [k, v] : *m.Fields) {
        w.Key(k);
        WriteValue(w, v);
      }
      w.EndObject();
    }
    // Units are left out altogether when there are none, unlike the fields, which are written as
    // null when absent.
    if (!m.Units.empty()) {
      w.Key("units");
      w.StringMap(m.Units);
    }
  }
  w.EndObject();
  return out;
}

// ---- cpu ----

CPUStats MetricsCollector::getCPUStats() {
  CPUStats s;
  // Idle comes from a different reading than the shares below, so the percentages need not add up
  // to 100.
  if (auto busy = reader_.BusySincePrevious()) s.IdlePercent = 100 - *busy;
  if (auto t = reader_.TotalTimes()) {
    const double total = t->Total();
    // Guards the divisions: a total of 0 would give NaN, and FormatAsLogMessage would then drop
    // the whole record. With User 30 and a total of 120, the user share is 25.
    if (total > 0) {
      s.UserPercent = t->User / total * 100;
      s.SystemPercent = t->System / total * 100;
      s.IowaitPercent = t->Iowait / total * 100;
      s.IrqPercent = (t->Softirq + t->Irq) / total * 100;
      s.NicePercent = t->Nice / total * 100;
      s.StealPercent = t->Steal / total * 100;
      s.GuestPercent = (t->GuestNice + t->Guest) / total * 100;
    }
  }
  if (auto l = reader_.Load()) {
    s.LoadAvg1 = l->Load1;
    s.LoadAvg5 = l->Load5;
    s.LoadAvg15 = l->Load15;
  } else {
    log(fmt::format("Failed to get load averages: {}", l.error()));
  }
  if (auto per = reader_.PerCPUTimes()) {
    for (size_t i = 0; i < per->size(); ++i) {
      const CPUTimes& t = (*per)[i];
      const double total = t.Total();
      // A processor with no recorded time is skipped, but the others keep their position as
      // number: if 1 is skipped, the list holds 0 and 2.
      if (total <= 0) continue;
      s.PerCPUStats.push_back({static_cast<int64_t>(i), t.User / total * 100, t.System / total * 100,
                               t.Idle / total * 100, t.Iowait / total * 100});
    }
  }
  return s;
}

Metric MetricsCollector::CollectCPU() {
  CPUStats s = getCPUStats();
  Metric m = newMetric("cpu");
  if (useOTelFormat_) {
    const std::pair<double, const char*> states[] = {
        {s.UserPercent, "user"},   {s.SystemPercent, "system"}, {s.IdlePercent, "idle"},
        {s.IowaitPercent, "wait"}, {s.IrqPercent, "interrupt"}, {s.NicePercent, "nice"},
        {s.StealPercent, "steal"}};
    for (const auto& [v, state] : states) {
      // The named form carries ratios with unit "1", so 25 percent is sent as 0.25. The guest
      // share is sent only in the flat form.
      m.Metrics.push_back({"system.cpu.utilization", v / 100, "1", {{"state", state}}});
    }
    m.Metrics.push_back({"system.cpu.load_average.1m", s.LoadAvg1, "{processes}", {}});
    m.Metrics.push_back({"system.cpu.load_average.5m", s.LoadAvg5, "{processes}", {}});
    m.Metrics.push_back({"system.cpu.load_average.15m", s.LoadAvg15, "{processes}", {}});
    for (const auto& c : s.PerCPUStats) {
      const std::string cpu = std::to_string(c.CPU);
      const std::pair<double, const char*> per[] = {
          {c.UserPercent, "user"}, {c.SystemPercent, "system"}, {c.IdlePercent, "idle"}, {c.IowaitPercent, "wait"}};
      for (const auto& [v, state] : per) {
        // These entries share their name with the host-wide ones above and differ by the "cpu"
        // attribute, so adding up every entry of that name would count the same time twice.
        m.Metrics.push_back({"system.cpu.utilization", v / 100, "1", {{"state", state}, {"cpu", cpu}}});
      }
    }
    return m;
  }
  auto& f = m.Fields.emplace();
  f["cpu_user_percent"] = s.UserPercent;
  f["cpu_system_percent"] = s.SystemPercent;
  f["cpu_idle_percent"] = s.IdlePercent;
  f["cpu_iowait_percent"] = s.IowaitPercent;
  f["cpu_irq_percent"] = s.IrqPercent;
  f["cpu_nice_percent"] = s.NicePercent;
  f["cpu_steal_percent"] = s.StealPercent;
  f["cpu_guest_percent"] = s.GuestPercent;
  f["load_avg_1"] = s.LoadAvg1;
  f["load_avg_5"] = s.LoadAvg5;
  f["load_avg_15"] = s.LoadAvg15;
  f["num_cpu"] = staticMetrics_.LogicalCPUCount;
  for (const auto& c : s.PerCPUStats) {
    const std::string p = fmt::format("cpu{}", c.CPU);
    f[p + "_user_percent"] = c.UserPercent;
    f[p + "_system_percent"] = c.SystemPercent;
    f[p + "_idle_percent"] = c.IdlePercent;
    f[p + "_iowait_percent"] = c.IowaitPercent;
  }
  nameUnits(m, {{{"_percent"}, "percent"}, {{"load_avg"}, "number"}, {{}, "count", {"num_cpu"}}});
  return m;
}

// ---- memory ----

MemoryStats MetricsCollector::getMemoryStats() {
  MemoryStats s;
  if (auto v = reader_.Memory()) {
    s.Total = v->Total;
    s.Available = v->Available;
    s.Used = v->Used;
    s.UsedPercent = v->UsedPercent;
    s.Free = v->Free;
    s.Active = v->Active;
    s.Inactive = v->Inactive;
    s.Buffers = v->Buffers;
    s.Cached = v->Cached;
    s.Wired = v->Wired;
    s.Shared = v->Shared;
  } else {
    log(fmt::format("Failed to get virtual memory stats: {}", v.error()));
  }
  if (auto sw = reader_.Swap()) {
    s.SwapTotal = sw->Total;
    s.SwapUsed = sw->Used;
    s.SwapFree = sw->Free;
    s.SwapUsedPercent = sw->UsedPercent;
    s.SwapIn = sw->Sin;
    s.SwapOut = sw->Sout;
  } else {
    log(fmt::format("Failed to get swap memory stats: {}", sw.error()));
  }
  return s;
}

RuntimeStats MetricsCollector::getRuntimeStats() const {
  RuntimeStats r;
  // In mallinfo2, arena is the heap space that did not come from mmap, split into used (uordblks)
  // and free (fordblks) bytes, and hblkhd is the mmapped space. With arena 1000, uordblks 600,
  // fordblks 400 and hblkhd 500, the heap has 1100 bytes in use out of 1500, with 400 idle.
  struct mallinfo2 mi = ::mallinfo2();
  r.HeapAlloc = mi.uordblks + mi.hblkhd;
  r.HeapSys = mi.arena + mi.hblkhd;
  r.HeapIdle = mi.fordblks;
  r.HeapInuse = mi.uordblks + mi.hblkhd;
  r.Alloc = r.HeapAlloc;
  r.TotalAlloc = r.HeapAlloc;  // no cumulative counter: the live amount is its lower bound
  r.Sys = r.HeapSys;
  // This process's own status, not the (possibly fixture) host's.
  std::ifstream status("/proc/self/status");
  std::string line;
  // If the status file cannot be opened the loop does not run, and Sys keeps the allocator's
  // figure and Tasks its default of 1.
  while (std::getline(status, line)) {
    if (line.starts_with("Threads:")) {
      // Skips the 8 characters of "Threads:"; strtol passes over the blanks and gives 0 when it
      // finds no number, which the lower bound turns into 1.
      r.Tasks = static_cast<uint32_t>(std::max(1L, std::strtol(line.c_str() + 8, nullptr, 10)));
    } else if (line.starts_with("VmRSS:")) {
      // The kernel gives this figure in units of 1024 bytes, so "VmRSS: 2048 kB" becomes 2097152.
      // It replaces the allocator's figure set above.
      r.Sys = static_cast<uint64_t>(std::strtoull(line.c_str() + 6, nullptr, 10)) * 1024;
    }
  }
  r.Version = RuntimeVersion();
  return r;
}

Metric MetricsCollector::CollectMemory() {
  MemoryStats s = getMemoryStats();
  RuntimeStats r = getRuntimeStats();
  Metric m = newMetric("memory");
  if (useOTelFormat_) {
    auto& v = m.Metrics;
    v.push_back({"system.memory.limit", s.Total, "By", {}});
    const std::pair<uint64_t, const char*> usage[] = {
        {s.Used, "used"},         {s.Free, "free"},       {s.Available, "available"},
        {s.Active, "active"},     {s.Inactive, "inactive"}, {s.Buffers, "buffered"},
        {s.Cached, "cached"},     {s.Wired, "wired"},     {s.Shared, "shared"}};
    // The states can overlap, as free memory normally also counts as available, so they are not
    // parts that add up to the limit.
    for (const auto& [x, state] : usage) v.push_back({"system.memory.usage", x, "By", {{"state", state}}});
    v.push_back({"system.memory.utilization", s.UsedPercent / 100, "1", {}});
    v.push_back({"system.paging.limit", s.SwapTotal, "By", {}});
    v.push_back({"system.paging.usage", s.SwapUsed, "By", {{"state", "used"}}});
    v.push_back({"system.paging.usage", s.SwapFree, "By", {{"state", "free"}}});
    v.push_back({"system.paging.utilization", s.SwapUsedPercent / 100, "1", {}});
    v.push_back({"system.paging.operations", s.SwapIn, "{operations}", {{"direction", "page_in"}}});
    v.push_back({"system.paging.operations", s.SwapOut, "{operations}", {{"direction", "page_out"}}});
    v.push_back({RuntimeNamed("mem.heap_alloc"), r.HeapAlloc, "By", {}});
    v.push_back({RuntimeNamed("mem.heap_sys"), r.HeapSys, "By", {}});
    v.push_back({RuntimeNamed("mem.heap_idle"), r.HeapIdle, "By", {}});
    v.push_back({RuntimeNamed("mem.heap_inuse"), r.HeapInuse, "By", {}});
    v.push_back({RuntimeNamed("mem.heap_released"), r.HeapReleased, "By", {}});
    v.push_back({RuntimeNamed("mem.heap_objects"), r.HeapObjects, "{objects}", {}});
    v.push_back({RuntimeNamed("mem.live_objects"), r.Mallocs - r.Frees, "{objects}", {}});
    // The cast is needed: a uint32_t converts equally well to both integer types of MetricValue,
    // and the compiler would reject the choice as ambiguous.
    v.push_back({RuntimeNamed("gc.count"), static_cast<uint64_t>(r.NumGC), "{collections}", {}});
    return m;
  }
  auto& f = m.Fields.emplace();
  f["memory_total_bytes"] = s.Total;
  f["memory_available_bytes"] = s.Available;
  f["memory_used_bytes"] = s.Used;
  f["memory_used_percent"] = s.UsedPercent;
  f["memory_free_bytes"] = s.Free;
  f["memory_active_bytes"] = s.Active;
  f["memory_inactive_bytes"] = s.Inactive;
  f["memory_buffers_bytes"] = s.Buffers;
  f["memory_cached_bytes"] = s.Cached;
  f["memory_wired_bytes"] = s.Wired;
  f["memory_shared_bytes"] = s.Shared;
  f["swap_total_bytes"] = s.SwapTotal;
  f["swap_used_bytes"] = s.SwapUsed;
  f["swap_free_bytes"] = s.SwapFree;
  f["swap_used_percent"] = s.SwapUsedPercent;
  f["swap_in_bytes"] = s.SwapIn;
  f["swap_out_bytes"] = s.SwapOut;
  // These three names are kept in variables because they are used twice, as field keys and as
  // exact keys in the unit rules, and both uses must agree. They contain neither "_bytes" nor
  // "_percent", so no part would match them.
  const std::string num_gc = RuntimeFlat("num_gc");
  const std::string num_tasks = RuntimeFlat(fmt::format("num_{}", TaskWord));
  const std::string heap_objects = RuntimeFlat("heap_objects");
  f[RuntimeFlat("alloc_bytes")] = r.Alloc;
  f[RuntimeFlat("total_alloc_bytes")] = r.TotalAlloc;
  f[RuntimeFlat("sys_bytes")] = r.Sys;
  f[num_gc] = static_cast<uint64_t>(r.NumGC);
  f[num_tasks] = static_cast<uint64_t>(std::max<uint32_t>(r.Tasks, 1));
  f[RuntimeFlat("heap_alloc_bytes")] = r.HeapAlloc;
  f[RuntimeFlat("heap_sys_bytes")] = r.HeapSys;
  f[RuntimeFlat("heap_idle_bytes")] = r.HeapIdle;
  f[RuntimeFlat("heap_inuse_bytes")] = r.HeapInuse;
  f[RuntimeFlat("heap_released")] = r.HeapReleased;
  f[heap_objects] = r.HeapObjects;
  nameUnits(m, {{{"_bytes"}, "bytes"}, {{"_percent"}, "percent"}, {{}, "count", {num_gc, num_tasks, heap_objects}}});
  return m;
}

// ---- system ----

Metric MetricsCollector::CollectSystem() {
  const RuntimeStats r = getRuntimeStats();
  Metric m = newMetric("system");
  const StaticMetrics& s = staticMetrics_;
  const uint64_t tasks = std::max<uint32_t>(r.Tasks, 1);
  std::optional<int64_t> uptime;
  // Boot time 0 means unknown, and uptime is then left out instead of being counted from 1970. The
  // subtraction is signed, so a clock set back before the boot time gives a negative number, not a
  // huge one.
  if (s.BootTime != 0) uptime = platform::UnixSeconds(m.Timestamp) - static_cast<int64_t>(s.BootTime);
  if (useOTelFormat_) {
    auto& v = m.Metrics;
    v.push_back({"system.cpu.logical.count", s.LogicalCPUCount, "{cpu}", {}});
    v.push_back({"system.cpu.physical.count", s.PhysicalCPUCount, "{cpu}", {}});
    v.push_back({"system.os.type", s.OSFamily, "", {}});
    v.push_back({"system.os.version", s.OSVersion, "", {}});
    v.push_back({"system.os.platform", s.OSPlatform, "", {}});
    v.push_back({"system.kernel.version", s.KernelVersion, "", {}});
    if (uptime) v.push_back({"system.uptime", *uptime, "s", {}});
    // The doubled braces print as literal ones, so the entry is named
    // "process.runtime.cpp.threads" and its unit is "{threads}".
    v.push_back({RuntimeNamed(fmt::format("{}s", TaskWord)), tasks, fmt::format("{{{}s}}", TaskWord), {}});
    v.push_back({RuntimeNamed("version"), r.Version, "", {}});
    return m;
  }
  auto& f = m.Fields.emplace();
  // This key has no runtime tag, giving "num_thread", whereas the memory record uses
  // "cpp_num_thread" for the same count.
  const std::string num_tasks = fmt::format("num_{}", TaskWord);
  f[RuntimeFlat("version")] = r.Version;
  f[RuntimeFlat("os")] = std::string("linux");
  f[RuntimeFlat("arch")] = s.KernelArch;
  f["num_cpu"] = s.LogicalCPUCount;
  f[num_tasks] = tasks;
  f["physical_cpu_count"] = s.PhysicalCPUCount;
  f["os_platform"] = s.OSPlatform;
  f["os_version"] = s.OSVersion;
  f["kernel_version"] = s.KernelVersion;
  if (uptime) f["uptime_seconds"] = *uptime;
  // The units are listed by hand here, so a new field needs its own entry. "uptime_seconds" keeps
  // its unit even when the field is left out, so a unit does not prove that its field is present.
  m.Units = {{RuntimeFlat("version"), "string"}, {RuntimeFlat("os"), "string"}, {RuntimeFlat("arch"), "string"},
             {"num_cpu", "count"},               {num_tasks, "count"},          {"physical_cpu_count", "count"},
             {"uptime_seconds", "seconds"}};
  return m;
}

}  // namespace vembrio::plugins::metrics
