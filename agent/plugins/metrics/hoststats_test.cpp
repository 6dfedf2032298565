/*
 * Checks the busy percentage arithmetic on counters built in place, then a HostReader pointed at a
 * FakeHost's fixture files. One test compares the readings with known figures, one damages files
 * and expects errors rather than zeros, and one checks that successive busy readings start from
 * the one before. Where files change, the reader is made first, because its constructor already
 * takes a CPU reading and must find the intact fixture.
 */
#include "agent/plugins/metrics/hoststats.hpp"

#include <gtest/gtest.h>

#include "agent/plugins/metrics/fixture_test_util.hpp"

namespace vembrio::plugins::metrics {
namespace {

using testing::FakeHost;

// In the first case busy grows by 30 and idle by 70, giving 30 of 100. In the fourth, busy gains
// 10 while idle loses 10, so the total stands still and the answer is 100. The guest case wants 50
// of 100; counting its 1000 guest seconds as well would give about 95.
TEST(BusyPercentTest, Rules) {
  auto times = [](double busy, double idle) {
    CPUTimes t;
    t.User = busy;
    t.Idle = idle;
    return t;
  };
  struct Case {
    std::string name;
    CPUTimes prev, cur;
    double want;
  } cases[] = {
      {"30 percent busy", times(100, 100), times(130, 170), 30},
      {"busy did not grow", times(100, 100), times(100, 200), 0},
      {"nothing passed", times(100, 100), times(100, 100), 0},
      {"busy grew, total did not", times(100, 100), times(110, 90), 100},
      {"guest is not counted twice",
       [] { CPUTimes t; t.User = 100; t.Idle = 100; return t; }(),
       [] { CPUTimes t; t.User = 150; t.Idle = 150; t.Guest = 1000; return t; }(), 50},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(BusyPercent(c.prev, c.cur), c.want) << c.name;
}

TEST(HostReaderTest, ReadsFixtureFiles) {
  FakeHost host;
  HostReader r(host.Paths());

  auto total = r.TotalTimes();
  ASSERT_TRUE(total) << total.error().Message();
  // A ratio is compared so that the length of a clock tick does not matter; 9720 is the sum of all
  // ten counters, guest times included.
  EXPECT_DOUBLE_EQ(total->User / total->Total(), 1000.0 / 9720);
  auto per = r.PerCPUTimes();
  ASSERT_TRUE(per);
  EXPECT_EQ(per->size(), 3u);

  auto load = r.Load();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->Load15, 1.25);

  auto mem = r.Memory();
  ASSERT_TRUE(mem);
  EXPECT_EQ(mem->Total, 16000000ull * 1024);
  EXPECT_EQ(mem->Available, 8000000ull * 1024);
  EXPECT_EQ(mem->Used, 8000000ull * 1024);
  EXPECT_EQ(mem->UsedPercent, 50);
  EXPECT_EQ(mem->Cached, 4500000ull * 1024) << "reclaimable slab counts as cache";
  EXPECT_EQ(mem->Shared, 100000ull * 1024);

  auto swap = r.Swap();
  ASSERT_TRUE(swap);
  EXPECT_EQ(swap->Used, 250000ull * 1024);
  EXPECT_EQ(swap->UsedPercent, 25);
  EXPECT_GT(swap->Sin, 0u);
  EXPECT_EQ(swap->Sout, swap->Sin * 2);

  EXPECT_EQ(r.PhysicalCores().value_or(-1), 2) << "hyperthreads share a core";

  auto parts = r.Partitions();
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 2u) << "only filesystems that need a device";
  EXPECT_EQ((*parts)[1].Mountpoint, "/nonexistent dir") << "octal escapes decoded";
  EXPECT_TRUE(r.DiskUsage(host.Root()));
  EXPECT_FALSE(r.DiskUsage("/nonexistent dir"));

  auto io = r.DiskIO();
  ASSERT_TRUE(io);
  ASSERT_EQ(io->size(), 2u);
  // The kernel's disk table counts sectors of 512 bytes, whatever the device's own block size.
  EXPECT_EQ((*io)[0].ReadBytes, 2000u * 512);
  EXPECT_EQ((*io)[0].WeightedIo, 750u);

  auto net = r.NetIO();
  ASSERT_TRUE(net);
  ASSERT_EQ(net->size(), 3u);
  EXPECT_EQ((*net)[1].Name, "eth0");
  EXPECT_EQ((*net)[1].Fifoout, 4u);
  auto ifs = r.Interfaces();
  ASSERT_TRUE(ifs);
  ASSERT_EQ(ifs->size(), 2u) << "wlan0 has no /sys entry";
  EXPECT_EQ((*ifs)[1].Flags, (std::vector<std::string>{"up", "broadcast", "multicast"}));

  auto socks = r.Sockets();
  ASSERT_TRUE(socks) << "a host without udp6 is fine";
  EXPECT_EQ(socks->size(), 8u);

  auto info = r.Info();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Platform, "debian");
  EXPECT_EQ(info->PlatformVersion, "12");
  EXPECT_EQ(info->KernelVersion, "6.1.0-test");
  EXPECT_EQ(info->BootTime, 1700000000u);
}

TEST(HostReaderTest, MissingFilesAreErrorsNamingThePath) {
  FakeHost host;
  HostReader r(host.Paths());
  host.Remove("proc/loadavg");
  host.Remove("proc/net/unix");
  host.Write("proc/stat", "cpu 1 2 x\n");
  auto load = r.Load();
  ASSERT_FALSE(load);
  EXPECT_NE(load.error().Message().find("/proc/loadavg"), std::string::npos);
  EXPECT_FALSE(r.Sockets());
  EXPECT_FALSE(r.TotalTimes()) << "a garbled counter line is refused, not read as zero";
  EXPECT_FALSE(r.Info());
}

TEST(HostReaderTest, BusySincePreviousUsesTheLastReading) {
  FakeHost host;
  HostReader r(host.Paths());
  // 30 of 100 more ticks busy.
  host.Write("proc/stat", "cpu  1030 200 300 8070 100 50 50 10 5 5\nbtime 1700000000\n");
  // User goes from 1000 to 1030 and idle from 8000 to 8070 since construction. The fallback of -1
  // keeps a failed reading from passing as 0 percent.
  EXPECT_NEAR(r.BusySincePrevious().value_or(-1), 30, 1e-9);
  EXPECT_DOUBLE_EQ(r.BusySincePrevious().value_or(-1), 0) << "nothing grew since";
}

}  // namespace
}  // namespace vembrio::plugins::metrics
