// A fake host for tests: /proc, /sys and /etc files in a temporary folder,
// with known figures, and fake GPU tools on a PATH of their own.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "agent/plugins/metrics/hoststats.hpp"
#include "tests/support/temp_dir.hpp"

namespace vembrio::plugins::metrics::testing {

// Makes the parent folders first, as opening a stream does not. Old content is replaced whole, so
// a test that changes one figure has to supply the entire file.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// An executable shell script.
inline void WriteScript(const std::string& path, const std::string& body) {
  // The interpreter is given by absolute path, so the script starts even when PATH holds nothing
  // but the fake tools' folder.
  WriteFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// The figures are inputs to exact expectations in the tests; changing one, or adding a line,
// shifts values and entry counts there.
class FakeHost {
 public:
  FakeHost() {
    // cpu1 is all zero on purpose, to show that a CPU without counted time is skipped while cpu2
    // keeps its number.
    Write("proc/stat",
          "cpu  1000 200 300 8000 100 50 50 10 5 5\n"
          "cpu0 500 100 150 4000 50 25 25 5 0 0\n"
          "cpu1 0 0 0 0 0 0 0 0 0 0\n"
          "cpu2 500 100 150 4000 50 25 25 5 5 5\n"
          "intr 12345\n"
          "btime 1700000000\n");
    Write("proc/loadavg", "0.50 0.75 1.25 1/123 4567\n");
    // Memory in use comes to 16000000 - 8000000 kB, or 50 percent; swap in use to 1000000 - 750000
    // kB, or 25 percent.
    Write("proc/meminfo",
          "MemTotal:       16000000 kB\nMemFree:         2000000 kB\nMemAvailable:    8000000 kB\n"
          "Buffers:          500000 kB\nCached:          4000000 kB\nSReclaimable:     500000 kB\n"
          "Shmem:            100000 kB\nActive:          6000000 kB\nInactive:        3000000 kB\n"
          "SwapTotal:       1000000 kB\nSwapFree:         750000 kB\n");
    Write("proc/vmstat", "nr_free_pages 1\npswpin 10\npswpout 20\n");
    // Four processors on two cores, like a chip with two threads per core. The last block has no
    // blank line after it, so the reader must also count a block that the end of the file closes.
    Write("proc/cpuinfo",
          "processor\t: 0\nphysical id\t: 0\ncore id\t\t: 0\n\n"
          "processor\t: 1\nphysical id\t: 0\ncore id\t\t: 1\n\n"
          "processor\t: 2\nphysical id\t: 0\ncore id\t\t: 0\n\n"
          "processor\t: 3\nphysical id\t: 0\ncore id\t\t: 1\n");
    // Lines without nodev name types backed by a device: here ext4 and xfs.
    Write("proc/filesystems", "nodev\tsysfs\nnodev\ttmpfs\n\text4\n\txfs\nnodev\toverlay\n");
    // Two mounts pass the type filter. The first is this real folder, so it can be measured; the
    // second has an escaped space in its name and does not exist.
    Write("proc/1/mounts",
          "/dev/sda1 " + root_ + " ext4 rw 0 0\n"
          "/dev/sdb1 /nonexistent\\040dir xfs rw 0 0\n"
          "tmpfs /run tmpfs rw 0 0\n"
          "overlay / overlay rw 0 0\n"
          "sysfs /sys sysfs rw 0 0\n");
    // The dm-0 line has exactly the 14 columns the reader needs, while sda has extra ones it must
    // ignore. dm-0 has no read or busy time, so its rates have no divisor.
    Write("proc/diskstats",
          "   8       0 sda 100 10 2000 500 50 5 1000 250 2 600 750 0 0 0 0\n"
          " 253       0 dm-0 0 0 0 0 10 0 80 0 0 0 0\n");
    // Neither heading line contains a colon, which is how the reader tells them from interfaces.
    Write("proc/net/dev",
          "Inter-|   Receive                                                |  Transmit\n"
          " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
          "carrier compressed\n"
          "    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0\n"
          "  eth0: 5000 100 2 1 3 0 0 0 4000 50 1 0 4 0 0 0\n"
          " wlan0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n");
    // No such files are written for wlan0, which makes it an interface with counters but no
    // details.
    Write("sys/class/net/lo/mtu", "65536\n");
    // 0x9 is up (0x1) plus loopback (0x8).
    Write("sys/class/net/lo/flags", "0x9\n");
    Write("sys/class/net/eth0/mtu", "1500\n");
    // 0x1003 is up, broadcast and multicast.
    Write("sys/class/net/eth0/flags", "0x1003\n");
    const std::string tcp_head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // States 0A, 01 and 06: one listening, one established and one in TIME_WAIT.
    Write("proc/net/tcp", tcp_head +
                              "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1\n"
                              "   1: 0100007F:0016 0100007F:9C40 01 00000000:00000000 00:00000000 00000000 0 0 2\n"
                              "   2: 0100007F:0016 0100007F:9C41 06 00000000:00000000 00:00000000 00000000 0 0 0\n");
    // Adds the second listener. There is no udp6 file, so the reader's tolerance for a missing
    // IPv6 table is used in each socket test.
    Write("proc/net/tcp6", tcp_head +
                               "   0: 00000000000000000000000000000000:0016 00000000000000000000000000000000:0000 "
                               "0A 00000000:00000000 00:00000000 00000000 0 0 3\n");
    Write("proc/net/udp", tcp_head +
                              "   0: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 4\n");
    // One stream, one datagram and one sequenced packet socket; the last two have no path, so
    // their lines are one column shorter.
    Write("proc/net/unix",
          "Num       RefCount Protocol Flags    Type St Inode Path\n"
          "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/x.sock\n"
          "0000000000000000: 00000002 00000000 00000000 0002 01 12346\n"
          "0000000000000000: 00000002 00000000 00000000 0005 01 12347\n");
    Write("proc/sys/kernel/osrelease", "6.1.0-test\n");
    Write("etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12\"\nID=debian\nVERSION_ID=\"12\"\n");
  }
  void Write(const std::string& rel, const std::string& text) const { WriteFile(root_ + "/" + rel, text); }
  void Remove(const std::string& rel) const { std::filesystem::remove(root_ + "/" + rel); }
  HostPaths Paths() const { return {root_ + "/proc", root_ + "/sys", root_ + "/etc"}; }
  const std::string& Root() const { return root_; }
  // A folder for tools, to be put on PATH alone.
  std::string Bin() const { return root_ + "/bin"; }

 private:
  // Must stay ahead of the reference below, because members are initialized in the order they are
  // declared.
  testsupport::TempDir dir_{"vb-metrics"};
  const std::string& root_ = dir_.Path();
};

// Puts `dir` alone on PATH for the lifetime of the object.
class ScopedPath {
 public:
  // PATH belongs to the whole process and setenv is not thread-safe, so create this before
  // starting threads that may read the environment.
  explicit ScopedPath(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    std::filesystem::create_directories(dir);
    ::setenv("PATH", dir.c_str(), 1);
  }
  ~ScopedPath() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

}  // namespace vembrio::plugins::metrics::testing
