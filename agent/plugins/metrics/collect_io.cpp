// The disk and network kinds.
#include <fmt/format.h>

#include "agent/plugins/metrics/collector.hpp"

namespace vembrio::plugins::metrics {

namespace {

// Types left out of the capacity figures, compared by exact name: kernel and in-memory
// filesystems, overlay layers, and read-only image formats, which are full by nature.
constexpr std::string_view kExcludedFs[] = {"autofs", "tmpfs",   "devtmpfs", "devfs",    "proc",   "sysfs",
                                            "cgroup", "cgroup2", "overlay",  "squashfs", "iso9660"};

// One "_" per character that is not an ASCII letter or digit, decoding UTF-8
// so a multi-byte character counts once (a byte that does not decode counts
// as one character).
std::string Sanitize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // isalnum depends on the locale and may accept bytes above 0x7F. The second test keeps the
    // output plain ASCII.
    if (std::isalnum(c) && c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The lead byte sets the length of the sequence. Stray continuation bytes, 0xC0, 0xC1 and
    // anything above 0xF4 keep length 1 and so count as a single undecodable byte.
    size_t len = 1;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
    }
    // The length is compared with what is left before any following byte is read, so a sequence
    // cut off at the end never reads past the string.
    bool valid = len > 1 && i + len <= s.size();
    for (size_t k = 1; valid && k < len; ++k) {
      // Continuation bytes have the top bits 10.
      valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len == 3) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Overlong forms and UTF-16 surrogates are not characters.
      if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0)) valid = false;
    }
    if (valid && len == 4) {
      const auto c1 = static_cast<unsigned char>(s[i + 1]);
      // Below F0 90 a shorter encoding exists, and from F4 90 on the value lies beyond U+10FFFF,
      // the last code point.
      if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90)) valid = false;
    }
    out.push_back('_');
    // A good sequence is skipped whole, a bad one by a single byte so that the next byte is judged
    // afresh: C3 A9 gives "_", while C3 followed by "a" gives "_a".
    i += valid ? len : 1;
  }
  return out;
}

}  // namespace

// Only an empty path becomes "root". The path "/" gives "_" and "/var/lib" gives "_var_lib".
std::string sanitizePath(std::string_view path) {
  std::string s = Sanitize(path);
  return s.empty() ? "root" : s;
}

// Unlike sanitizePath, this has no substitute for an empty name, which stays empty.
std::string sanitizeInterface(std::string_view name) { return Sanitize(name); }

// ---- disk ----

std::vector<DiskStats> MetricsCollector::getDiskStats() {
  // Delivers what can be read: without the partition list the result is empty, while a mount whose
  // usage fails is logged and left out alone.
  std::vector<DiskStats> out;
  auto parts = reader_.Partitions();
  if (!parts) {
    log(fmt::format("Failed to get disk partitions: {}", parts.error()));
    return out;
  }
  for (const auto& p : *parts) {
    // Tested before the usage call, so excluded mounts are not queried and cannot fill the log
    // with failures.
    if (std::find(std::begin(kExcludedFs), std::end(kExcludedFs), p.Fstype) != std::end(kExcludedFs)) continue;
    auto u = reader_.DiskUsage(p.Mountpoint);
    if (!u) {
      log(fmt::format("Failed to get disk usage for {}: {}", p.Mountpoint, u.error()));
      continue;
    }
    // A filesystem that reports no size has no capacity to show.
    if (u->Total == 0) continue;
    // Filled by position, with free before used, so this order has to follow the member order of
    // DiskStats. Two swapped numbers would still compile.
    out.push_back(DiskStats{p.Mountpoint, p.Fstype, u->Total, u->Free, u->Used, u->UsedPercent, u->InodesTotal,
                            u->InodesUsed, u->InodesFree, u->InodesUsedPercent});
  }
  return out;
}

std::vector<DiskIOStats> MetricsCollector::getDiskIOStats() {
  std::vector<DiskIOStats> out;
  auto io = reader_.DiskIO();
  if (!io) {
    log(fmt::format("Failed to get disk I/O counters: {}", io.error()));
    return out;
  }
  for (const auto& d : *io) {
    // Filled by position as well; the two merged counters come last. The values are passed on as
    // read, with times still in milliseconds.
    out.push_back(DiskIOStats{d.Name, d.ReadCount, d.WriteCount, d.ReadBytes, d.WriteBytes, d.ReadTime,
                              d.WriteTime, d.IopsInProgress, d.IoTime, d.WeightedIo, d.MergedReadCount,
                              d.MergedWriteCount});
  }
  return out;
}

// Reads both sources first, then writes one of two shapes: a list of data points with attributes,
// or a flat map with the device in the key. If one source failed, its list is empty and the other
// is still reported.
Metric MetricsCollector::CollectDisk() {
  auto disks = getDiskStats();
  auto ios = getDiskIOStats();
  Metric m = newMetric("disk");
  if (useOTelFormat_) {
    auto& v = m.Metrics;
    for (const auto& d : disks) {
      // Shared by this filesystem's data points. It is const, so the usage points get their state
      // through addAttr and the base stays as it is.
      const StringMap base = {{"device", d.Path}, {"mountpoint", d.Path}, {"type", d.Fstype}};
      v.push_back({"system.filesystem.limit", d.Total, "By", base});
      v.push_back({"system.filesystem.usage", d.Used, "By", addAttr(base, "state", "used")});
      v.push_back({"system.filesystem.usage", d.Free, "By", addAttr(base, "state", "free")});
      // Sent as a fraction under unit "1": 42.5 percent becomes 0.425.
      v.push_back({"system.filesystem.utilization", d.UsedPercent / 100, "1", base});
    }
    for (const auto& d : ios) {
      const StringMap base = {{"device", d.Name}};
      v.push_back({"system.disk.io", d.ReadBytes, "By", addAttr(base, "direction", "read")});
      v.push_back({"system.disk.io", d.WriteBytes, "By", addAttr(base, "direction", "write")});
      v.push_back({"system.disk.operations", d.ReadCount, "{operations}", addAttr(base, "direction", "read")});
      v.push_back({"system.disk.operations", d.WriteCount, "{operations}", addAttr(base, "direction", "write")});
      // Milliseconds to seconds. The cast comes before the division so that the fraction survives:
      // 1500 becomes 1.5, not 1.
      v.push_back({"system.disk.operation_time", static_cast<double>(d.ReadTime) / 1000, "s",
                   addAttr(base, "direction", "read")});
      v.push_back({"system.disk.operation_time", static_cast<double>(d.WriteTime) / 1000, "s",
                   addAttr(base, "direction", "write")});
      v.push_back({"system.disk.io_time", static_cast<double>(d.IoTime) / 1000, "s", base});
      v.push_back({"system.disk.weighted_io_time", static_cast<double>(d.WeightedIoTime) / 1000, "s", base});
      v.push_back({"system.disk.pending_operations", d.IopsInProgress, "{operations}", base});
      v.push_back({"system.disk.merged", d.MergedReadCount, "{operations}", addAttr(base, "direction", "read")});
      v.push_back({"system.disk.merged", d.MergedWriteCount, "{operations}", addAttr(base, "direction", "write")});
    }
    return m;
  }
  // The flat map is created only on this path; the other shape has returned by now.
  auto& f = m.Fields.emplace();
  for (const auto& d : disks) {
    // The path is part of the key, so "/var" gives names like "disk__var_total_bytes", with one
    // underscore from the slash.
    const std::string p = "disk_" + sanitizePath(d.Path);
    f[p + "_total_bytes"] = d.Total;
    f[p + "_free_bytes"] = d.Free;
    f[p + "_used_bytes"] = d.Used;
    f[p + "_used_percent"] = d.UsedPercent;
    f[p + "_inodes_total"] = d.InodesTotal;
    f[p + "_inodes_used"] = d.InodesUsed;
    f[p + "_inodes_free"] = d.InodesFree;
    f[p + "_inodes_percent"] = d.InodesPercent;
    f[p + "_fstype"] = d.Fstype;
  }
  for (const auto& d : ios) {
    const std::string p = "io_" + sanitizePath(d.Name);
    f[p + "_read_count"] = d.ReadCount;
    f[p + "_write_count"] = d.WriteCount;
    f[p + "_read_bytes"] = d.ReadBytes;
    f[p + "_write_bytes"] = d.WriteBytes;
    f[p + "_read_time_ms"] = d.ReadTime;
    f[p + "_write_time_ms"] = d.WriteTime;
    f[p + "_iops_in_progress"] = d.IopsInProgress;
    f[p + "_io_time_ms"] = d.IoTime;
    f[p + "_weighted_io_time_ms"] = d.WeightedIoTime;
    f[p + "_merged_read_count"] = d.MergedReadCount;
    f[p + "_merged_write_count"] = d.MergedWriteCount;
    // Operations per second of busy time, not of elapsed time: 300 operations over an IoTime of
    // 1500 ms give 200. With no busy time the key is left out, which also avoids dividing by zero.
    if (d.IoTime != 0) {
      f[p + "_iops"] = static_cast<double>(d.ReadCount + d.WriteCount) / (static_cast<double>(d.IoTime) / 1000);
    }
    // Bytes per second spent reading: 3000000 bytes in 1500 ms give 2000000. The write figure
    // below follows the same rule with its own time.
    if (d.ReadTime != 0) {
      f[p + "_read_throughput_bps"] = static_cast<double>(d.ReadBytes) / (static_cast<double>(d.ReadTime) / 1000);
    }
    if (d.WriteTime != 0) {
      f[p + "_write_throughput_bps"] =
          static_cast<double>(d.WriteBytes) / (static_cast<double>(d.WriteTime) / 1000);
    }
  }
  // Units are assigned by pieces of the field name, so a new field needs a name that fits one of
  // these rules or a rule of its own. Some names hold two pieces, as "_inodes_percent" does; the
  // percent rule is listed before the count rule.
  nameUnits(m, {{{"_bytes"}, "bytes"},
               {{"_percent"}, "percent"},
               {{"_count", "_inodes"}, "count"},
               {{"_time", "_ms"}, "milliseconds"},
               {{"_bps"}, "bytes_per_second"}});
  return m;
}

// ---- network ----

std::vector<NetworkStats> MetricsCollector::getNetworkStats() {
  // The counters are required and the interface details are optional: only a failure of the first
  // gives an empty result.
  std::vector<NetworkStats> out;
  auto io = reader_.NetIO();
  if (!io) {
    log(fmt::format("Failed to get network I/O counters: {}", io.error()));
    return out;
  }
  auto ifs = reader_.Interfaces();
  if (!ifs) {
    log(fmt::format("Failed to get network interfaces: {}", ifs.error()));
    // An empty list takes the place of the failed one, so the loop below runs as usual and the
    // counters are still reported, with MTU 0 and no flags.
    ifs = std::vector<Interface>{};
  }
  for (const auto& c : *io) {
    // Filled by position, counters in the order of the struct. MTU and flags start out as zero and
    // empty and stay so if no interface has this name.
    NetworkStats n{c.Name,    c.BytesSent, c.BytesRecv, c.PacketsSent, c.PacketsRecv, c.Errin, c.Errout,
                   c.Dropin,  c.Dropout,   c.Fifoin,    c.Fifoout,     0,             0,       {}};
    for (const auto& i : *ifs) {
      if (i.Name == c.Name) {
        n.MTU = i.MTU;
        n.Flags = i.Flags;
        break;
      }
    }
    out.push_back(std::move(n));
  }
  return out;
}

NetworkConnectionStats MetricsCollector::getNetworkConnectionStats() {
  NetworkConnectionStats s;
  auto socks = reader_.Sockets();
  if (!socks) {
    log(fmt::format("Failed to get network connections: {}", socks.error()));
    return s;
  }
  // Maps the status text to the counter it raises, through pointers to members. A further state
  // takes one more row here and no new branch.
  const std::pair<std::string_view, int64_t NetworkConnectionStats::*> states[] = {
      {"ESTABLISHED", &NetworkConnectionStats::TCPEstablished}, {"LISTEN", &NetworkConnectionStats::TCPListen},
      {"TIME_WAIT", &NetworkConnectionStats::TCPTimeWait},      {"CLOSE_WAIT", &NetworkConnectionStats::TCPCloseWait},
      {"CLOSE", &NetworkConnectionStats::TCPClose},             {"SYN_SENT", &NetworkConnectionStats::TCPSynSent},
      {"SYN_RECV", &NetworkConnectionStats::TCPSynRecv},        {"FIN_WAIT1", &NetworkConnectionStats::TCPFinWait1},
      {"FIN_WAIT2", &NetworkConnectionStats::TCPFinWait2},      {"LAST_ACK", &NetworkConnectionStats::TCPLastAck},
      {"CLOSING", &NetworkConnectionStats::TCPClosing}};
  for (const auto& sock : *socks) {
    // Datagram sockets are counted whatever their status says. Sockets of other types than these
    // two are ignored.
    if (sock.Type == SocketType::kDatagram) {
      s.UDPConnections++;
    } else if (sock.Type == SocketType::kStream) {
      // A status that is not in the table raises no counter, so the TCP counts need not add up to
      // the number of stream sockets.
      for (const auto& [name, field] : states) {
        if (sock.Status == name) {
          (s.*field)++;
          break;
        }
      }
    }
  }
  return s;
}

Metric MetricsCollector::CollectNetwork() {
  auto nets = getNetworkStats();
  auto conns = getNetworkConnectionStats();
  Metric m = newMetric("network");
  if (useOTelFormat_) {
    auto& v = m.Metrics;
    for (const auto& n : nets) {
      const StringMap base = {{"device", n.Interface}};
      // One row per data point: name, value, unit and direction. Received and "in" counters go out
      // as "receive", sent and "out" counters as "transmit"; mixing up a pair would swap the
      // directions without an error.
      const std::tuple<const char*, uint64_t, const char*, const char*> rows[] = {
          {"system.network.io", n.BytesRecv, "By", "receive"},
          {"system.network.io", n.BytesSent, "By", "transmit"},
          {"system.network.packets", n.PacketsRecv, "{packets}", "receive"},
          {"system.network.packets", n.PacketsSent, "{packets}", "transmit"},
          {"system.network.errors", n.Errin, "{errors}", "receive"},
          {"system.network.errors", n.Errout, "{errors}", "transmit"},
          {"system.network.dropped", n.Dropin, "{packets}", "receive"},
          {"system.network.dropped", n.Dropout, "{packets}", "transmit"}};
      for (const auto& [name, value, unit, dir] : rows) {
        v.push_back({name, value, unit, addAttr(base, "direction", dir)});
      }
    }
    const std::pair<int64_t, const char*> tcp[] = {
        {conns.TCPEstablished, "established"}, {conns.TCPListen, "listen"},     {conns.TCPTimeWait, "time_wait"},
        {conns.TCPCloseWait, "close_wait"},    {conns.TCPClose, "close"},       {conns.TCPSynSent, "syn_sent"},
        {conns.TCPSynRecv, "syn_recv"}};
    for (const auto& [value, state] : tcp) {
      // States with a count of zero are sent too, so each series continues when its last
      // connection closes.
      v.push_back({"system.network.connections", value, "{connections}", {{"protocol", "tcp"}, {"state", state}}});
    }
    // UDP has no connection state, so this point carries the protocol alone.
    v.push_back({"system.network.connections", conns.UDPConnections, "{connections}", {{"protocol", "udp"}}});
    return m;
  }
  auto& f = m.Fields.emplace();
  // Sums over the interfaces. The slots follow one order shared with the array "add" and with the
  // key names after the loop, and a change to one must be made in all three.
  uint64_t tot[8] = {};
  for (const auto& n : nets) {
    const std::string p = "net_" + sanitizeInterface(n.Interface);
    f[p + "_bytes_sent"] = n.BytesSent;
    f[p + "_bytes_recv"] = n.BytesRecv;
    f[p + "_packets_sent"] = n.PacketsSent;
    f[p + "_packets_recv"] = n.PacketsRecv;
    f[p + "_err_in"] = n.Errin;
    f[p + "_err_out"] = n.Errout;
    f[p + "_drop_in"] = n.Dropin;
    f[p + "_drop_out"] = n.Dropout;
    f[p + "_fifo_in"] = n.Fifoin;
    f[p + "_fifo_out"] = n.Fifoout;
    f[p + "_speed_mbps"] = n.Speed;
    f[p + "_mtu"] = n.MTU;
    // Errors as a percentage of the packets received: 5 errors and 1000 packets give 0.5. An
    // interface that received nothing gets no such key.
    if (n.PacketsRecv != 0) {
      f[p + "_error_rate_in_percent"] = static_cast<double>(n.Errin) / static_cast<double>(n.PacketsRecv) * 100;
    }
    if (n.PacketsSent != 0) {
      f[p + "_error_rate_out_percent"] = static_cast<double>(n.Errout) / static_cast<double>(n.PacketsSent) * 100;
    }
    // Only traffic, errors and drops are summed; the FIFO counters, speed and MTU stay per
    // interface.
    const uint64_t add[8] = {n.BytesSent, n.BytesRecv, n.PacketsSent, n.PacketsRecv,
                             n.Errin,     n.Errout,    n.Dropin,      n.Dropout};
    for (int i = 0; i < 8; ++i) tot[i] += add[i];
  }
  const char* total_keys[8] = {"total_bytes_sent", "total_bytes_recv", "total_packets_sent", "total_packets_recv",
                               "total_err_in",     "total_err_out",    "total_drop_in",      "total_drop_out"};
  // Written even when no interface was read, so the totals are then present as zeros.
  for (int i = 0; i < 8; ++i) f[total_keys[i]] = tot[i];
  f["tcp_established"] = conns.TCPEstablished;
  f["tcp_listen"] = conns.TCPListen;
  f["tcp_time_wait"] = conns.TCPTimeWait;
  f["tcp_close_wait"] = conns.TCPCloseWait;
  f["tcp_syn_sent"] = conns.TCPSynSent;
  f["tcp_syn_recv"] = conns.TCPSynRecv;
  f["tcp_fin_wait1"] = conns.TCPFinWait1;
  f["tcp_fin_wait2"] = conns.TCPFinWait2;
  f["tcp_last_ack"] = conns.TCPLastAck;
  f["tcp_closing"] = conns.TCPClosing;
  f["udp_connections"] = conns.UDPConnections;
  // "net_eth0_error_rate_in_percent" contains both "_percent" and "_err"; the percent rule is
  // listed first. The pieces "tcp_" and "udp_" match at the front of the name, where the
  // connection fields have no underscore before them.
  nameUnits(m, {{{"_bytes"}, "bytes"},
               {{"_percent"}, "percent"},
               {{"_packets", "_err", "_drop", "_connections", "tcp_", "udp_"}, "count"}});
  return m;
}

}  // namespace vembrio::plugins::metrics
