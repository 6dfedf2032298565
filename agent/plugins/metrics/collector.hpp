// The metrics collector: turns each kind of host statistics (cpu, memory,
// disk, network, system, gpu) into one Metric record, and a record into the
// JSON text that becomes an entry's payload.
//
// Two payload forms: the named form {"metrics":[{"name","value","unit",
// "attributes"}...]} and the flat form {"fields":{...},"units":{...}}. The
// gpu kind is always flat. Statistics that cannot be read are reported
// through the collector's log and the kind is sent with what was read: a
// Collect call never fails.
//
// Runtime keys report this process's own figures under the runtime tag
// "cpp" and the task word "thread". C++ has no garbage collector and the C
// allocator keeps no object counts, so the collection count, the object
// counts and the released bytes are 0; heap figures come from mallinfo2.
//
// Thread-safety: a collector is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent/plugins/metrics/hoststats.hpp"
#include "agent/shared/platform/context.hpp"
#include "agent/shared/platform/duration.hpp"
#include "agent/shared/platform/error.hpp"
#include "agent/shared/platform/time.hpp"

namespace vembrio::plugins::metrics {

using MetricType = std::string;
// Whole numbers, signed whole numbers, floating-point numbers and texts.
using MetricValue = std::variant<uint64_t, int64_t, double, std::string>;
using StringMap = std::map<std::string, std::string>;

inline constexpr std::string_view RuntimeTag = "cpp";
inline constexpr std::string_view TaskWord = "thread";

struct OTelMetric {
  std::string Name;
  MetricValue Value;
  std::string Unit;
  StringMap Attributes;

  bool operator==(const OTelMetric&) const = default;
};

struct Metric {
  MetricType Type;
  platform::Time Timestamp;
  std::string Host;
  StringMap Tags;
  // Flat form; absent (written as null) for a named-form kind.
  std::optional<std::map<std::string, MetricValue>> Fields;
  StringMap Units;
  // Named form.
  std::vector<OTelMetric> Metrics;
};

struct StaticMetrics {
  int64_t LogicalCPUCount = 0;
  int64_t PhysicalCPUCount = 0;
  std::string OSPlatform, OSFamily, OSVersion, KernelVersion, KernelArch, Hostname;
  uint64_t BootTime = 0;
};

struct CPUStats {
  double UserPercent = 0, SystemPercent = 0, IdlePercent = 0, IowaitPercent = 0, IrqPercent = 0,
         NicePercent = 0, StealPercent = 0, GuestPercent = 0;
  double LoadAvg1 = 0, LoadAvg5 = 0, LoadAvg15 = 0;
  struct PerCPU {
    int64_t CPU = 0;
    double UserPercent = 0, SystemPercent = 0, IdlePercent = 0, IowaitPercent = 0;
  };
  std::vector<PerCPU> PerCPUStats;
};

struct MemoryStats {
  uint64_t Total = 0, Available = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0, Active = 0, Inactive = 0, Buffers = 0, Cached = 0, Wired = 0, Shared = 0;
  uint64_t SwapTotal = 0, SwapUsed = 0, SwapFree = 0;
  double SwapUsedPercent = 0;
  uint64_t SwapIn = 0, SwapOut = 0;
};

struct DiskStats {
  std::string Path, Fstype;
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0, InodesUsed = 0, InodesFree = 0;
  double InodesPercent = 0;
};

struct DiskIOStats {
  std::string Name;
  uint64_t ReadCount = 0, WriteCount = 0, ReadBytes = 0, WriteBytes = 0, ReadTime = 0, WriteTime = 0,
           IopsInProgress = 0, IoTime = 0, WeightedIoTime = 0, MergedReadCount = 0, MergedWriteCount = 0;
};

struct NetworkStats {
  std::string Interface;
  uint64_t BytesSent = 0, BytesRecv = 0, PacketsSent = 0, PacketsRecv = 0, Errin = 0, Errout = 0, Dropin = 0,
           Dropout = 0, Fifoin = 0, Fifoout = 0, Speed = 0;
  int64_t MTU = 0;
  std::vector<std::string> Flags;
};

struct NetworkConnectionStats {
  int64_t TCPEstablished = 0, TCPListen = 0, TCPTimeWait = 0, TCPCloseWait = 0, TCPClose = 0, TCPSynSent = 0,
          TCPSynRecv = 0, TCPFinWait1 = 0, TCPFinWait2 = 0, TCPLastAck = 0, TCPClosing = 0, UDPConnections = 0;
};

struct GPUStats {
  int64_t Index = 0;
  std::string Name, UUID;
  double Temperature = 0, PowerDraw = 0, PowerLimit = 0;
  uint64_t MemoryTotal = 0, MemoryUsed = 0, MemoryFree = 0;
  double GPUUtil = 0, MemoryUtil = 0, FanSpeed = 0;
  bool Available = false;
};

// This process's own runtime figures.
struct RuntimeStats {
  uint64_t HeapAlloc = 0, HeapSys = 0, HeapIdle = 0, HeapInuse = 0, HeapReleased = 0, HeapObjects = 0;
  uint64_t Mallocs = 0, Frees = 0, Alloc = 0, TotalAlloc = 0, Sys = 0;
  uint32_t NumGC = 0;
  uint32_t Tasks = 1;
  std::string Version;
};

struct CollectorOptions {
  HostPaths Paths;
  // Where statistics that cannot be read are reported; the process log
  // when empty.
  std::function<void(std::string_view)> Log;
  // Hard deadlines on the GPU tool runs: a tool that hangs, with its output
  // open or closed, is killed with its process group at the deadline
  // instead of holding the collection cycle. ToolTimeout bounds the
  // nvidia-smi query; ProbeTimeout the presence tests ("which", and the AMD
  // and Intel probes, whose output is never read and of which intel_gpu_top
  // samples until it is stopped), so they cost seconds, not the whole bound.
  platform::Duration ToolTimeout = std::chrono::seconds(30);
  platform::Duration ProbeTimeout = std::chrono::seconds(5);
  size_t ToolMaxOutput = 1u << 20;
  // The program's stop request: when it ends, a tool that is running is
  // killed at once, so a stop never waits for a probe.
  platform::Context Stop = platform::Context::Background();
};

class MetricsCollector {
 public:
  MetricsCollector(std::string hostname, StringMap tags, CollectorOptions options);

  Metric CollectCPU();
  Metric CollectMemory();
  Metric CollectDisk();
  Metric CollectNetwork();
  Metric CollectSystem();
  // Nothing when no GPU was read.
  std::optional<Metric> CollectGPU();

  std::string FormatAsLogMessage(const Metric& m) const;
  void SetOTelFormat(bool on) { useOTelFormat_ = on; }
  bool OTelFormat() const { return useOTelFormat_; }

  const std::string& Hostname() const { return hostname_; }
  const StaticMetrics& Static() const { return staticMetrics_; }

  // The single readings, for tests.
  CPUStats getCPUStats();
  MemoryStats getMemoryStats();
  std::vector<DiskStats> getDiskStats();
  std::vector<DiskIOStats> getDiskIOStats();
  std::vector<NetworkStats> getNetworkStats();
  NetworkConnectionStats getNetworkConnectionStats();
  bool isNvidiaSMIAvailable();
  std::vector<GPUStats> getGPUStats();
  RuntimeStats getRuntimeStats() const;

 private:
  StaticMetrics collectStaticMetrics();
  platform::Result<std::string> runTool(std::string_view name, const std::vector<std::string>& args,
                                        platform::Duration timeout);
  Metric newMetric(std::string_view type) const;
  void log(std::string_view message) const;

  std::string hostname_;
  StringMap tags_;
  CollectorOptions options_;
  HostReader reader_;
  StaticMetrics staticMetrics_;
  bool useOTelFormat_ = true;
};

// An empty host name becomes "unknown"; the static facts are read at once.
std::unique_ptr<MetricsCollector> NewMetricsCollector(std::string hostname, StringMap tags,
                                                      CollectorOptions options = {});

// Each character that is not an ASCII letter or digit becomes one "_"
// (a byte that is not valid UTF-8 counts as one character); empty -> "root".
std::string sanitizePath(std::string_view path);
// The same rule; an empty name stays empty.
std::string sanitizeInterface(std::string_view name);
// A copy of `base` with one attribute added.
StringMap addAttr(const StringMap& base, const std::string& key, const std::string& value);
// One rule for the units of a flat-form record: a key that contains one of
// `parts`, or is one of `keys`, has `unit`.
struct UnitRule {
  std::vector<std::string_view> parts;
  std::string_view unit;
  std::vector<std::string_view> keys = {};
};
// Gives each flat field the unit of the first rule its key matches; a key
// that no rule matches gets none.
void nameUnits(Metric& m, std::initializer_list<UnitRule> rules);
// The nvidia-smi CSV rows: lines of at least twelve ", "-separated fields.
std::vector<GPUStats> ParseNvidiaSMI(std::string_view output);
// The number of flat-form fields of a record (0 for the named form).
size_t FlatFieldCount(const Metric& m);

}  // namespace vembrio::plugins::metrics
