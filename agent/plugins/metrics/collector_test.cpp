/*
 * Runs the metrics collector against a fake /proc, /sys and /etc tree, and against fake GPU tools
 * that are shell scripts on a private PATH. Host-reading tests build a collector, call one Collect
 * method in the named (OTel) or flat form and compare exact counts, values and units with figures
 * derived from the fixture files. Log lines gathered by the fixture show which read failed. The
 * parser, name cleaning and payload tests need no fake host. The last two tests measure time,
 * showing that a hung tool is cut off by its deadline or by the stop context.
 */
#include "agent/plugins/metrics/collector.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "agent/plugins/metrics/fixture_test_util.hpp"
#include "agent/shared/platform/json.hpp"
#include "agent/shared/pluginsdk/test_peer.hpp"

namespace vembrio::plugins::metrics {
namespace {

using namespace std::chrono_literals;
namespace sdk = pluginsdk;
using testing::FakeHost;
using testing::ScopedPath;
using testing::WriteScript;

// Every test gets a fresh host tree and an empty log, so one test may delete or rewrite files
// without touching the next.
class CollectorTest : public ::testing::Test {
 protected:
  // The collector's log callback captures this fixture, so the collector must not outlive the test
  // body. Files that are to be missing when the collector is built have to be removed before this
  // call.
  std::unique_ptr<MetricsCollector> Make(bool otel) {
    CollectorOptions o;
    o.Paths = host_.Paths();
    o.Log = [this](std::string_view s) { logs_.emplace_back(s); };
    o.ToolTimeout = 2s;
    auto c = NewMetricsCollector("node-1", {{"env", "test"}}, o);
    c->SetOTelFormat(otel);
    return c;
  }
  size_t CountName(const Metric& m, std::string_view name) {
    size_t n = 0;
    for (const auto& om : m.Metrics) n += om.Name == name;
    return n;
  }
  // Tests edit these files between calls to show what is read at construction and what is read
  // again at each collection.
  FakeHost host_;
  // Shared by all collectors one test makes, so the counts add up: a named run followed by a flat
  // run leaves the messages of both here.
  std::vector<std::string> logs_;
};

TEST_F(CollectorTest, CollectorDefaults) {
  // An empty host name is replaced rather than passed on.
  EXPECT_EQ(NewMetricsCollector("", {})->Hostname(), "unknown");
  auto c = Make(true);
  const auto& s = c->Static();
  // The fixture lists four processors, but they share two distinct pairs of physical id and core
  // id, which gives 2.
  EXPECT_EQ(s.PhysicalCPUCount, 2);
  EXPECT_EQ(s.OSFamily, "linux");
  EXPECT_EQ(s.BootTime, 1700000000u);
  Metric m = c->CollectCPU();
  EXPECT_EQ(m.Type, "cpu");
  EXPECT_EQ(m.Host, "node-1");
  EXPECT_EQ(m.Tags.at("env"), "test");
}

// Expected order is seven states at 0 to 6, three loads at 7 to 9, then four entries for each CPU
// kept. cpu1 has no counted time and is skipped, so cpu2 begins at 14.
TEST_F(CollectorTest, CPUNamedForm) {
  auto c = Make(true);
  // 30 of 100 more ticks busy since the collector was made.
  host_.Write("proc/stat",
              "cpu  1030 200 300 8070 100 50 50 10 5 5\n"
              "cpu0 500 100 150 4000 50 25 25 5 0 0\ncpu1 0 0 0 0 0 0 0 0 0 0\n"
              "cpu2 500 100 150 4000 50 25 25 5 5 5\nbtime 1700000000\n");
  Metric m = c->CollectCPU();
  ASSERT_EQ(m.Metrics.size(), 18u) << "7 states, 3 loads, 4 for each CPU with counted time";
  EXPECT_EQ(m.Metrics[2].Attributes, (StringMap{{"state", "idle"}}));
  // Idle grew from 8000 to 8070 ticks while the total grew by 30 + 70 = 100, hence 0.7. A figure
  // since boot would be about 0.82 instead.
  EXPECT_NEAR(std::get<double>(m.Metrics[2].Value), 0.7, 1e-9) << "idle since the previous reading";
  EXPECT_EQ(m.Metrics[9], (OTelMetric{"system.cpu.load_average.15m", 1.25, "{processes}", {}}));
  EXPECT_EQ(m.Metrics[14].Attributes.at("cpu"), "2") << "the CPU after a skipped one keeps its position";
  EXPECT_FALSE(m.Fields);
}

// A missing load file costs the load figures only: they are reported as 0, one message is logged
// and the CPU percentages are still there.
TEST_F(CollectorTest, CPUFlatFormAndLoadFailure) {
  host_.Remove("proc/loadavg");
  auto c = Make(false);
  Metric m = c->CollectCPU();
  ASSERT_TRUE(m.Fields);
  const auto& f = *m.Fields;
  EXPECT_EQ(std::get<double>(f.at("load_avg_1")), 0);
  // The ten columns of the fixture's cpu line add up to 9720, with guest and guest nice counted in
  // the sum. Those two are 5 + 5 = 10, the numerator.
  EXPECT_DOUBLE_EQ(std::get<double>(f.at("cpu_guest_percent")), 10.0 / 9720 * 100);
  EXPECT_TRUE(f.contains("cpu2_iowait_percent"));
  EXPECT_FALSE(f.contains("cpu1_user_percent"));
  EXPECT_EQ(m.Units.at("cpu2_idle_percent"), "percent");
  EXPECT_EQ(m.Units.at("load_avg_5"), "number");
  EXPECT_EQ(m.Units.at("num_cpu"), "count");
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0].starts_with("Failed to get load averages: ")) << logs_[0];
}

TEST_F(CollectorTest, MemoryFormsAndHalfFailure) {
  // The collector is a temporary that ends with this statement; the metric is held by value and
  // stays usable.
  auto named = Make(true)->CollectMemory();
  ASSERT_EQ(named.Metrics.size(), 25u);
  EXPECT_EQ(named.Metrics[0], (OTelMetric{"system.memory.limit", uint64_t{16000000ull * 1024}, "By", {}}));
  // 16000000 kB in total less 8000000 kB available leaves half in use.
  EXPECT_EQ(named.Metrics[10], (OTelMetric{"system.memory.utilization", 0.5, "1", {}}));
  EXPECT_EQ(named.Metrics[17].Name, "process.runtime.cpp.mem.heap_alloc");
  EXPECT_EQ(named.Metrics[24].Unit, "{collections}");

  // Without this file both the virtual and the swap half fail, yet the flat form keeps its full
  // set of keys with zeros. The process's own figures do not come from the host files and stay
  // real.
  host_.Remove("proc/meminfo");
  auto flat = Make(false)->CollectMemory();
  ASSERT_TRUE(flat.Fields);
  EXPECT_EQ(flat.Fields->size(), 28u);
  EXPECT_EQ(flat.Units.size(), 27u) << "only the released-heap key has no unit";
  EXPECT_FALSE(flat.Units.contains("cpp_heap_released"));
  EXPECT_EQ(flat.Units.at("cpp_num_thread"), "count");
  EXPECT_EQ(std::get<uint64_t>(flat.Fields->at("memory_total_bytes")), 0u);
  EXPECT_GE(std::get<uint64_t>(flat.Fields->at("cpp_num_thread")), 1u);
  ASSERT_EQ(logs_.size(), 2u) << "both halves read /proc/meminfo";
  EXPECT_TRUE(logs_[0].starts_with("Failed to get virtual memory stats: "));
  EXPECT_TRUE(logs_[1].starts_with("Failed to get swap memory stats: "));
}

// Four entries come from the one filesystem that can be measured and eleven from each of sda and
// dm-0, so 4 + 22 = 26.
TEST_F(CollectorTest, DiskForms) {
  auto named = Make(true)->CollectDisk();
  // One usable filesystem (the other cannot be stat'ed), two devices.
  EXPECT_EQ(named.Metrics.size(), 4u + 2 * 11);
  // Both the device and the mountpoint attribute are expected to hold the mount point; the
  // /dev/sda1 of the mount table does not appear.
  EXPECT_EQ(named.Metrics[0].Attributes,
            (StringMap{{"device", host_.Root()}, {"mountpoint", host_.Root()}, {"type", "ext4"}}));
  EXPECT_EQ(named.Metrics[1].Attributes.at("state"), "used");
  EXPECT_FALSE(named.Metrics[0].Attributes.contains("state")) << "attributes are copied, not shared";
  // Skips the four filesystem entries and then four of sda's. The fixture's 500 ms of read time
  // becomes 0.5 s in the named form.
  EXPECT_EQ(named.Metrics[4 + 4], (OTelMetric{"system.disk.operation_time", 0.5, "s",
                                              {{"device", "sda"}, {"direction", "read"}}}));
  // Checked before the flat run below, which meets the same bad mount and would log it again.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_TRUE(logs_[0].starts_with("Failed to get disk usage for /nonexistent dir: ")) << logs_[0];

  auto flat = Make(false)->CollectDisk();
  const auto& f = *flat.Fields;
  // The temporary folder differs from run to run, so the key is built with the same cleaning
  // function the collector's keys follow.
  const std::string p = "disk_" + sanitizePath(host_.Root());
  EXPECT_EQ(std::get<std::string>(f.at(p + "_fstype")), "ext4");
  EXPECT_FALSE(flat.Units.contains(p + "_fstype"));
  EXPECT_EQ(flat.Units.at(p + "_inodes_total"), "count");
  // 100 reads and 50 writes over 600 ms of busy time give 250 per second.
  EXPECT_DOUBLE_EQ(std::get<double>(f.at("io_sda_iops")), 150 / 0.6);
  // 2000 sectors of 512 bytes over 500 ms of read time give 2048000 bytes per second. The divisor
  // is the time spent reading, not the busy time.
  EXPECT_DOUBLE_EQ(std::get<double>(f.at("io_sda_read_throughput_bps")), 2000.0 * 512 / 0.5);
  // The fixture's dm-0 has writes but zero busy and read time. A rate with a zero divisor is left
  // out as a key, while the plain counters remain.
  EXPECT_FALSE(f.contains("io_dm_0_iops")) << "no busy time";
  EXPECT_FALSE(f.contains("io_dm_0_read_throughput_bps")) << "never read";
  EXPECT_TRUE(f.contains("io_dm_0_write_count"));
  EXPECT_EQ(flat.Units.at("io_sda_read_time_ms"), "milliseconds");
  EXPECT_EQ(flat.Units.at("io_sda_read_throughput_bps"), "bytes_per_second");
  EXPECT_FALSE(flat.Units.contains("io_sda_iops_in_progress"));
}

TEST_F(CollectorTest, EmptyNamedKindIsWrittenAsNullFields) {
  // With both sources gone, each half logs one message and no named entry is produced. The payload
  // then falls back to the flat shape, whose absent map is written as null.
  host_.Remove("proc/filesystems");
  host_.Remove("proc/diskstats");
  auto c = Make(true);
  EXPECT_EQ(c->FormatAsLogMessage(c->CollectDisk()), R"({"fields":null})");
  EXPECT_EQ(logs_.size(), 2u);
}

TEST_F(CollectorTest, NetworkForms) {
  auto named = Make(true)->CollectNetwork();
  // Eight entries for each of lo, eth0 and wlan0, followed by eight connection counts.
  ASSERT_EQ(named.Metrics.size(), 3u * 8 + 8);
  // Index 8 is the first entry after lo's eight, so this also pins the order of the interfaces to
  // that of the table.
  EXPECT_EQ(named.Metrics[8], (OTelMetric{"system.network.io", uint64_t{5000}, "By",
                                          {{"device", "eth0"}, {"direction", "receive"}}}));
  const OTelMetric& udp = named.Metrics.back();
  EXPECT_EQ(udp, (OTelMetric{"system.network.connections", int64_t{2}, "{connections}", {{"protocol", "udp"}}}))
      << "the Unix datagram socket counts as udp";
  // Second of the eight connection counts. The fixture has one listening socket in tcp and one in
  // tcp6.
  EXPECT_EQ(named.Metrics[named.Metrics.size() - 7].Value, MetricValue(int64_t{2})) << "two listeners";

  auto flat = Make(false)->CollectNetwork();
  const auto& f = *flat.Fields;
  EXPECT_EQ(std::get<int64_t>(f.at("net_eth0_mtu")), 1500);
  // wlan0 has counters in proc/net/dev but no folder under sys/class/net, so the interface list
  // lacks it and its MTU falls back to 0.
  EXPECT_EQ(std::get<int64_t>(f.at("net_wlan0_mtu")), 0) << "not in the interface list";
  EXPECT_EQ(std::get<uint64_t>(f.at("net_lo_speed_mbps")), 0u);
  // 2 receive errors over 100 received packets is 2 percent; the divisor is the packet count
  // alone.
  EXPECT_DOUBLE_EQ(std::get<double>(f.at("net_eth0_error_rate_in_percent")), 2);
  // With no packets there is nothing to divide by, so the key is absent instead of 0.
  EXPECT_FALSE(f.contains("net_wlan0_error_rate_in_percent"));
  // 1000 from lo, 5000 from eth0 and 0 from wlan0.
  EXPECT_EQ(std::get<uint64_t>(f.at("total_bytes_recv")), 6000u) << "loopback included";
  EXPECT_EQ(std::get<int64_t>(f.at("tcp_time_wait")), 1);
  // The fixture's udp line carries state 07, which would read as CLOSE on a stream socket.
  // Datagram sockets get no state name, so it must not show up here.
  EXPECT_FALSE(f.contains("tcp_close"));
  struct Case {
    std::string key, unit;  // empty unit: none
  } cases[] = {{"net_eth0_bytes_sent", "bytes"}, {"net_eth0_error_rate_out_percent", "percent"},
               {"net_eth0_err_in", "count"},      {"udp_connections", "count"},
               {"tcp_listen", "count"},           {"net_eth0_fifo_in", ""},
               {"net_eth0_mtu", ""},              {"net_eth0_speed_mbps", ""}};
  // Keys with an empty unit must be missing from the unit map altogether, not present with an
  // empty text.
  for (const auto& c : cases) {
    if (c.unit.empty()) {
      EXPECT_FALSE(flat.Units.contains(c.key)) << c.key;
    } else {
      EXPECT_EQ(flat.Units.at(c.key), c.unit) << c.key;
    }
  }
}

TEST_F(CollectorTest, SystemForms) {
  auto named = Make(true)->CollectSystem();
  ASSERT_EQ(named.Metrics.size(), 9u);
  EXPECT_EQ(named.Metrics[5], (OTelMetric{"system.kernel.version", std::string("6.1.0-test"), "", {}}));
  EXPECT_EQ(named.Metrics[6].Name, "system.uptime");
  // The uptime depends on the clock of the machine running the test, so only its sign can be
  // checked.
  EXPECT_GT(std::get<int64_t>(named.Metrics[6].Value), 0);
  EXPECT_EQ(named.Metrics[7].Name, "process.runtime.cpp.threads");
  EXPECT_EQ(named.Metrics[7].Unit, "{threads}");

  // Reading the host information fails at this file, before the boot time is reached. Both are
  // therefore unknown to the collector made next, even though btime is still in proc/stat.
  host_.Remove("proc/sys/kernel/osrelease");
  auto c = Make(true);
  auto bare = c->CollectSystem();
  ASSERT_EQ(bare.Metrics.size(), 8u) << "no uptime without a boot time";
  EXPECT_EQ(bare.Metrics[2], (OTelMetric{"system.os.type", std::string(""), "", {}}));
  // The form can be switched on a live collector; the host facts gathered earlier stay as they
  // were.
  c->SetOTelFormat(false);
  auto flat = c->CollectSystem();
  EXPECT_FALSE(flat.Fields->contains("uptime_seconds"));
  EXPECT_EQ(flat.Units.size(), 7u);
  // This key still says linux although the system.os.type value above is empty, so the two do not
  // share a source.
  EXPECT_EQ(std::get<std::string>(flat.Fields->at("cpp_os")), "linux");
  EXPECT_TRUE(logs_.empty()) << "the system kind reports nothing";
}

// Pins the exact JSON text, since consumers may compare or parse it strictly. Whole doubles lose
// their fraction, very small and large ones use an exponent, and the largest 64-bit value keeps
// all its digits. Attributes come out sorted by key and are omitted when empty. The characters <,
// > and & are escaped, and an invalid UTF-8 byte becomes the replacement character.
TEST(FormatTest, PayloadText) {
  auto c = NewMetricsCollector("h", {});
  Metric named;
  named.Metrics = {{"a.b", 1.0, "1", {}},
                   {"c", uint64_t{18446744073709551615ull}, "", {{"z", "<&>"}, {"a", "\xff"}}},
                   {"d", 1e-7, "s", {}},
                   {"e", 1e21, "s", {}},
                   {"f", int64_t{-3}, "", {}},
                   {"g", 0.25, "1", {}}};
  EXPECT_EQ(c->FormatAsLogMessage(named),
            R"({"metrics":[{"name":"a.b","value":1,"unit":"1"},)"
            R"({"name":"c","value":18446744073709551615,"unit":"","attributes":{"a":"\ufffd","z":"\u003c\u0026\u003e"}},)"
            R"({"name":"d","value":1e-7,"unit":"s"},{"name":"e","value":1e+21,"unit":"s"},)"
            R"({"name":"f","value":-3,"unit":""},{"name":"g","value":0.25,"unit":"1"}]})");

  c->SetOTelFormat(false);
  Metric flat;
  // Fields is optional, so the map has to be created before keys can be set.
  flat.Fields.emplace();
  (*flat.Fields)["b"] = std::string("x\u2028");
  (*flat.Fields)["a"] = 100.0;
  EXPECT_EQ(c->FormatAsLogMessage(flat), R"({"fields":{"a":100,"b":"x\u2028"}})") << "no units key when empty";
  flat.Units["a"] = "percent";
  EXPECT_EQ(c->FormatAsLogMessage(flat), R"({"fields":{"a":100,"b":"x\u2028"},"units":{"a":"percent"}})");

  (*flat.Fields)["c"] = std::nan("");
  // One value JSON cannot express replaces the whole message with an error object; the good fields
  // are not sent in part.
  EXPECT_EQ(c->FormatAsLogMessage(flat), R"({"error": "Failed to marshal metric: json: unsupported value: NaN"})");
  c->SetOTelFormat(true);
  // The named form must refuse such values in the same way, and an infinity keeps its sign in the
  // text.
  named.Metrics[0].Value = INFINITY;
  EXPECT_EQ(c->FormatAsLogMessage(named),
            R"({"error": "Failed to marshal metric: json: unsupported value: +Inf"})");
}

// The two functions differ on an empty name only in the path column, which yields root. Elsewhere
// in the table they agree.
TEST(SanitizeTest, Table) {
  // One input is written as two adjacent literals because a hex escape would otherwise swallow the
  // following letter b as another digit.
  struct Case {
    std::string in, path, iface;
  } cases[] = {
      {"/", "_", "_"},
      {"/var/lib", "_var_lib", "_var_lib"},
      {"", "root", ""},
      {"dm-0", "dm_0", "dm_0"},
      {"caf\xc3\xa9", "caf_", "caf_"},   // one character, one underscore
      {"a\xff\xfe" "b", "a__b", "a__b"},  // each undecodable byte counts once
      {"eth0.100", "eth0_100", "eth0_100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitizePath(c.in), c.path) << c.in;
    EXPECT_EQ(sanitizeInterface(c.in), c.iface) << c.in;
  }
}

TEST(NvidiaParseTest, Table) {
  // Twelve fields, the number the query asks for and the least the parser accepts.
  const std::string good = "0, Tesla T4, GPU-abc, 45, 70.5, 70.00, 16384, 1024, 15360, 30, 5, 40";
  struct Case {
    std::string name, output;
    size_t gpus;
  } cases[] = {
      {"one line", good, 1},
      {"blank lines and padding", "\n\n" + good + "\n\n" + good + "\n  ", 2},
      {"eleven fields are skipped", "0, A, U, 1, 2, 3, 4, 5, 6, 7, 8", 0},
      {"extra fields are ignored", good + ", extra", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseNvidiaSMI(c.output).size(), c.gpus) << c.name;

  // Mixes whole numbers, fractions and both spellings of a missing value, so one bad column is
  // seen not to spoil the others.
  auto g = ParseNvidiaSMI("1, A100, GPU-x, 50, N/A, 300, 16384, 0, 16384, 1.5, N/A, [N/A]");
  ASSERT_EQ(g.size(), 1u);
  EXPECT_EQ(g[0].Index, 1);
  EXPECT_EQ(g[0].PowerDraw, 0) << "N/A leaves 0";
  EXPECT_EQ(g[0].PowerLimit, 300);
  // 16384 MiB times 1048576.
  EXPECT_EQ(g[0].MemoryTotal, 17179869184u);
  EXPECT_EQ(g[0].GPUUtil, 1.5);
  EXPECT_EQ(g[0].FanSpeed, 0);
  EXPECT_TRUE(g[0].Available);
}

TEST_F(CollectorTest, GPUThroughFakeTools) {
  // Hides the real tools of the machine. The scripts below can therefore use just shell builtins
  // and absolute paths.
  ScopedPath path(host_.Bin());
  auto c = Make(true);
  // No tools at all: nothing reported, nothing logged.
  EXPECT_FALSE(c->CollectGPU());
  EXPECT_TRUE(logs_.empty());

  // Presence is what "which nvidia-smi" says: without "which", an
  // nvidia-smi on the path is not asked.
  const std::string asked = host_.Bin() + "/which.log";
  // If this script were run, its failure would be logged; the empty log below is the proof that it
  // was not.
  WriteScript(host_.Bin() + "/nvidia-smi", "exit 7\n");
  EXPECT_FALSE(c->CollectGPU());
  EXPECT_TRUE(logs_.empty()) << "nvidia-smi was run without \"which\"";
  WriteScript(host_.Bin() + "/which", "echo \"$@\" >> \"${0%/*}/which.log\"\n[ -x \"${0%/*}/$1\" ]\n");
  // Now the lookup itself works and answers no, which must be as quiet as having no lookup tool.
  std::filesystem::remove(host_.Bin() + "/nvidia-smi");
  EXPECT_FALSE(c->CollectGPU());
  EXPECT_TRUE(logs_.empty());
  std::ifstream log(asked);
  // Exactly one line means one lookup, with the bare tool name as its sole argument.
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(log), {}), "nvidia-smi\n");

  // Probes only: both run each cycle and say so.
  WriteScript(host_.Bin() + "/rocm-smi", "exit 0\n");
  WriteScript(host_.Bin() + "/intel_gpu_top", "exit 0\n");
  EXPECT_FALSE(c->CollectGPU());
  EXPECT_EQ(logs_, (std::vector<std::string>{"AMD GPU detection via rocm-smi not fully implemented",
                                             "Intel GPU detection via intel_gpu_top not fully implemented"}));
  // The probes' messages would otherwise spoil the empty-log check that follows.
  logs_.clear();

  // nvidia-smi checks its arguments, then prints two GPUs with index 0.
  WriteScript(host_.Bin() + "/nvidia-smi",
              "[ \"$1\" = \"--query-gpu=index,name,uuid,temperature.gpu,power.draw,power.limit,memory.total,"
              "memory.used,memory.free,utilization.gpu,utilization.memory,fan.speed\" ] || exit 3\n"
              "[ \"$2\" = \"--format=csv,noheader,nounits\" ] || exit 4\n"
              "printf '0, T4, GPU-a, 45, 70.5, 70, 16384, 1024, 15360, 30, 5, 40\\n"
              "0, T4 <b>, GPU-b, 50, N/A, 70, 1, 1, 0, 1, 1, 1\\n'\n");
  // Success here also proves the query text and format flags, as the script exits with 3 or 4 on
  // any difference.
  auto m = c->CollectGPU();
  ASSERT_TRUE(m);
  EXPECT_TRUE(logs_.empty()) << "probes are not tried when nvidia-smi is present";
  const auto& f = *m->Fields;
  // Counts parsed lines, not distinct indexes: both lines write the same gpu0 keys, but the count
  // stays 2.
  EXPECT_EQ(std::get<int64_t>(f.at("gpu_count")), 2);
  EXPECT_EQ(std::get<std::string>(f.at("gpu0_name")), "T4 <b>") << "the later line wins";
  EXPECT_EQ(std::get<double>(f.at("gpu0_power_draw_watts")), 0);
  EXPECT_EQ(m->Units.at("gpu0_temperature_celsius"), "celsius");
  EXPECT_EQ(m->Units.at("gpu0_uuid"), "string");
  EXPECT_EQ(m->Units.at("gpu_count"), "count");
  // Equal sizes mean no field was left without a unit.
  EXPECT_EQ(m->Units.size(), f.size());
  EXPECT_TRUE(m->Metrics.empty()) << "always the flat form";

  WriteScript(host_.Bin() + "/nvidia-smi", "exit 9\n");
  EXPECT_FALSE(c->CollectGPU());
  // The probe scripts are still on the path, so a single message shows that a failed query ends
  // the cycle without trying them.
  ASSERT_EQ(logs_.size(), 1u);
  EXPECT_EQ(logs_[0], "Failed to query nvidia-smi: exit status 9");
}

// Runs `f` on a thread of its own; true when it returned within `limit`.
template <class F>
bool ReturnsWithin(std::chrono::milliseconds limit, F f) {
  // Declared before the thread, which is joined on leaving the function, so the flag outlives its
  // writer. The join also means a late call delays the return of false until it has finished.
  std::atomic<bool> done = false;
  std::jthread t([&] {
    f();
    done = true;
  });
  return sdk::testing::WaitUntil([&] { return done.load(); }, limit);
}

// The scripts would last 60 s, the deadline is 100 ms and the limit is 20 s, which leaves room for
// slow machines while still catching a deadline that does not work. The three cases differ in
// whether the output is closed and whether the process itself is still there.
TEST_F(CollectorTest, HangingProbeEndsAtItsDeadline) {
  ScopedPath path(host_.Bin());
  struct Case {
    const char* name;
    std::string script;
  } cases[] = {
      {"output open", "exec /bin/sleep 60\n"},
      {"output closed", "exec >&-\nexec /bin/sleep 60\n"},
      {"exited, a child holds the output", "/bin/sleep 60 &\nexit 0\n"},
  };
  for (const auto& c : cases) {
    WriteScript(host_.Bin() + "/rocm-smi", c.script);
    CollectorOptions o;
    o.Paths = host_.Paths();
    o.Log = [this](std::string_view s) { logs_.emplace_back(s); };
    o.ProbeTimeout = 100ms;
    auto collector = NewMetricsCollector("h", {}, o);
    EXPECT_TRUE(ReturnsWithin(20s, [&] { EXPECT_FALSE(collector->CollectGPU()); })) << c.name;
    // A probe that ended well would have logged its message, so silence shows that each case
    // counted as failed, even the one whose shell exits with 0.
    EXPECT_TRUE(logs_.empty()) << "a failed probe is silent";
  }
}

TEST_F(CollectorTest, StopEndsARunningProbeAtOnce) {
  ScopedPath path(host_.Bin());
  // The marker file appears after the script has closed its output, so the stop is sent while the
  // probe is running in that very state.
  const std::string started = host_.Bin() + "/started";
  // A probe that closes its output and never exits on its own.
  WriteScript(host_.Bin() + "/intel_gpu_top", fmt::format("exec >&-\n: > '{}'\nexec /bin/sleep 60\n", started));
  auto [stop, cancel] = platform::Context::WithCancel(platform::Context::Background());
  CollectorOptions o;
  o.Paths = host_.Paths();
  o.Log = [this](std::string_view s) { logs_.emplace_back(s); };
  o.ProbeTimeout = 30s;
  o.Stop = stop;
  auto collector = NewMetricsCollector("h", {}, o);
  // Cancels from a second thread because CollectGPU blocks its caller. Waiting for the marker
  // keeps the stop from arriving before the probe has started.
  std::jthread stopper([&, cancel = cancel] {
    sdk::testing::WaitUntil([&] { return std::filesystem::exists(started); });
    cancel();
  });
  // Well inside the probe's own 30 s deadline: the stop, not the deadline,
  // ended it.
  EXPECT_TRUE(ReturnsWithin(10s, [&] { EXPECT_FALSE(collector->CollectGPU()); }));
}

}  // namespace
}  // namespace vembrio::plugins::metrics
