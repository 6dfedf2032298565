// The host statistics reader: CPU time counters, load, memory and swap,
// filesystems, block devices, network interfaces, sockets and host facts,
// read straight from the kernel's text files under /proc and /sys (and
// /etc/os-release).
//
// Every path is taken under the roots of HostPaths, so tests can point the
// reader at fixture files in a temporary folder. Each reading returns an
// error (naming the file) when its source cannot be read or parsed; nothing
// here logs.
//
// Thread-safety: a HostReader is used by one thread at a time (its CPU busy
// reading keeps the previous counters).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent/shared/platform/error.hpp"

namespace vembrio::plugins::metrics {

struct HostPaths {
  std::string Proc = "/proc";
  std::string Sys = "/sys";
  std::string Etc = "/etc";
};

// Cumulative CPU time in seconds since boot.
struct CPUTimes {
  double User = 0, System = 0, Idle = 0, Nice = 0, Iowait = 0, Irq = 0, Softirq = 0, Steal = 0, Guest = 0,
         GuestNice = 0;
  // All ten counters.
  double Total() const { return User + System + Idle + Nice + Iowait + Irq + Softirq + Steal + Guest + GuestNice; }
};

struct LoadAvg {
  double Load1 = 0, Load5 = 0, Load15 = 0;
};

struct VirtualMemory {
  uint64_t Total = 0, Available = 0, Used = 0, Free = 0, Active = 0, Inactive = 0, Buffers = 0, Cached = 0,
           Wired = 0, Shared = 0;
  double UsedPercent = 0;
};

struct SwapMemory {
  uint64_t Total = 0, Used = 0, Free = 0, Sin = 0, Sout = 0;
  double UsedPercent = 0;
};

struct Partition {
  std::string Device, Mountpoint, Fstype;
};

struct Usage {
  uint64_t Total = 0, Free = 0, Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0, InodesUsed = 0, InodesFree = 0;
  double InodesUsedPercent = 0;
};

struct DiskCounters {
  std::string Name;
  uint64_t ReadCount = 0, MergedReadCount = 0, WriteCount = 0, MergedWriteCount = 0, ReadBytes = 0,
           WriteBytes = 0, ReadTime = 0, WriteTime = 0, IopsInProgress = 0, IoTime = 0, WeightedIo = 0;
};

struct NetCounters {
  std::string Name;
  uint64_t BytesSent = 0, BytesRecv = 0, PacketsSent = 0, PacketsRecv = 0, Errin = 0, Errout = 0, Dropin = 0,
           Dropout = 0, Fifoin = 0, Fifoout = 0;
};

struct Interface {
  std::string Name;
  int64_t MTU = 0;
  std::vector<std::string> Flags;  // "up", "broadcast", "loopback", "pointtopoint", "multicast"
};

enum class SocketType { kStream, kDatagram, kOther };

struct Socket {
  SocketType Type = SocketType::kOther;
  std::string Status;  // TCP state text ("ESTABLISHED", "LISTEN", ...); empty for others
};

struct HostInfo {
  std::string Platform;         // distribution id ("debian")
  std::string OS = "linux";
  std::string PlatformVersion;  // distribution version ("12")
  std::string KernelVersion;    // "6.1.0-18-amd64"
  uint64_t BootTime = 0;        // seconds since the Unix epoch
};

// The share of busy time between two readings, as the CPU collector reports
// it: busy growth over total growth (guest times left out, being counted in
// user already), held to 0..100; 0 when busy time did not grow, else 100
// when the total did not grow.
double BusyPercent(const CPUTimes& previous, const CPUTimes& current);

class HostReader {
 public:
  // Takes the first CPU reading at once, so the first busy percentage
  // covers the span since the reader was made.
  explicit HostReader(HostPaths paths = {});

  // All CPUs together (index 0 of the result is the sum) or each CPU.
  platform::Result<CPUTimes> TotalTimes() const;
  platform::Result<std::vector<CPUTimes>> PerCPUTimes() const;
  // Busy percentage of all CPUs since the previous call (or construction).
  platform::Result<double> BusySincePrevious();
  platform::Result<LoadAvg> Load() const;
  platform::Result<VirtualMemory> Memory() const;
  platform::Result<SwapMemory> Swap() const;
  // Distinct (physical id, core id) pairs of /proc/cpuinfo.
  platform::Result<int> PhysicalCores() const;
  // Mounts of filesystem types that need a device (not "nodev" in
  // /proc/filesystems), in the mount table's order.
  platform::Result<std::vector<Partition>> Partitions() const;
  platform::Result<Usage> DiskUsage(const std::string& mountpoint) const;
  platform::Result<std::vector<DiskCounters>> DiskIO() const;
  platform::Result<std::vector<NetCounters>> NetIO() const;
  platform::Result<std::vector<Interface>> Interfaces() const;
  // TCP and UDP over IPv4 and IPv6, and Unix-domain sockets.
  platform::Result<std::vector<Socket>> Sockets() const;
  platform::Result<HostInfo> Info() const;

  const HostPaths& Paths() const { return paths_; }

 private:
  HostPaths paths_;
  std::optional<CPUTimes> last_;
};

// Decodes the octal escapes (\040 for a blank) of the mount table.
std::string UnescapeMountField(std::string_view s);

}  // namespace vembrio::plugins::metrics
