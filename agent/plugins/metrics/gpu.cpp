// The gpu kind: NVIDIA GPUs through nvidia-smi; AMD and Intel tools are only
// probed.
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "agent/plugins/metrics/collector.hpp"
#include "agent/shared/platform/process.hpp"

namespace vembrio::plugins::metrics {

namespace {

// The column order is a contract with ParseNvidiaSMI, which reads the values by position from f[0]
// to f[11]. Adding or moving a name here means changing the indexes there.
constexpr std::string_view kQuery =
    "--query-gpu=index,name,uuid,temperature.gpu,power.draw,power.limit,memory.total,memory.used,memory.free,"
    "utilization.gpu,utilization.memory,fan.speed";

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// "N/A", or anything else that is not a finite number, leaves 0.
double Float(std::string_view s) {
  // The entire text must be a number, so "70.5" gives 70.5 and "70.5 W" gives 0. The finite check
  // is needed because from_chars also accepts "nan" and "inf", which the JSON payload cannot
  // carry.
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return 0;
  return v;
}

template <class T>
T Whole(std::string_view s) {
  // Parsing "1.5" stops at the point and therefore gives 0, as do an empty text and a number too
  // large for T.
  T v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return 0;
  return v;
}

uint64_t MiB(std::string_view s) {
  // A shift by 20 multiplies by 1048576: 16384 becomes 17179869184. The check comes first because
  // a larger value would silently lose its top bits.
  const uint64_t v = Whole<uint64_t>(s);
  // A figure too large to hold in bytes is not a real memory size.
  return v > (UINT64_MAX >> 20) ? 0 : v << 20;
}

}  // namespace

// Works line by line on views into the caller's text and copies just the name and UUID, so the
// result does not depend on that text. Empty output gives an empty list.
std::vector<GPUStats> ParseNvidiaSMI(std::string_view output) {
  std::vector<GPUStats> out;
  std::string_view text = TrimSpace(output);
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty()) continue;
    std::vector<std::string_view> f;
    while (true) {
      // Splits on a comma followed by a space. The last piece is stored before the loop ends, so n
      // separators give n + 1 fields.
      size_t sep = line.find(", ");
      f.push_back(line.substr(0, sep));
      if (sep == std::string_view::npos) break;
      line.remove_prefix(sep + 2);
    }
    // Guards the fixed indexes below. Extra columns at the end do no harm, and a short line is
    // dropped without affecting its neighbours.
    if (f.size() < 12) continue;
    GPUStats g;
    g.Available = true;
    g.Index = Whole<int64_t>(f[0]);
    g.Name = std::string(f[1]);
    g.UUID = std::string(f[2]);
    g.Temperature = Float(f[3]);
    g.PowerDraw = Float(f[4]);
    g.PowerLimit = Float(f[5]);
    g.MemoryTotal = MiB(f[6]);
    g.MemoryUsed = MiB(f[7]);
    g.MemoryFree = MiB(f[8]);
    g.GPUUtil = Float(f[9]);
    g.MemoryUtil = Float(f[10]);
    g.FanSpeed = Float(f[11]);
    out.push_back(std::move(g));
  }
  return out;
}

// A tool found on the search path, run under the collector's deadline and
// stop context, so neither a hung tool nor one that closed its output
// without exiting can hold the cycle or the program's stop.
platform::Result<std::string> MetricsCollector::runTool(std::string_view name, const std::vector<std::string>& args,
                                                       platform::Duration timeout) {
  // Resolved before anything is started, so a tool that is not installed is an ordinary error
  // result.
  auto path = platform::LookPath(name);
  if (!path) return platform::Fail(path.error());
  return platform::RunCapture(options_.Stop, *path, args, timeout, options_.ToolMaxOutput);
}

bool MetricsCollector::isNvidiaSMIAvailable() {
  // Success means that which ran and exited with 0. A system without which counts as having no
  // nvidia-smi, even if it is on the path.
  return runTool("which", {"nvidia-smi"}, options_.ProbeTimeout).has_value();
}

// Once nvidia-smi is found its answer is final: a failed query returns an empty list and does not
// fall through to the other tools.
std::vector<GPUStats> MetricsCollector::getGPUStats() {
  if (isNvidiaSMIAvailable()) {
    auto out = runTool("nvidia-smi", {std::string(kQuery), "--format=csv,noheader,nounits"}, options_.ToolTimeout);
    if (!out) {
      // Ended by the program's stop: not a failure of the tool.
      if (!options_.Stop.Done()) log(fmt::format("Failed to query nvidia-smi: {}", out.error()));
      return {};
    }
    return ParseNvidiaSMI(*out);
  }
  // Whatever the two probes print is discarded; a successful exit just leads to a log message.
  // Failure is silent, since on most hosts the tool is simply not there.
  if (runTool("rocm-smi", {"--showtemp", "--showuse", "--showmeminfo", "vram", "--json"}, options_.ProbeTimeout)) {
    log("AMD GPU detection via rocm-smi not fully implemented");
  }
  if (runTool("intel_gpu_top", {"-J", "-s", "1"}, options_.ProbeTimeout)) {
    log("Intel GPU detection via intel_gpu_top not fully implemented");
  }
  return {};
}

std::optional<Metric> MetricsCollector::CollectGPU() {
  auto gpus = getGPUStats();
  // No GPU means no metric at all for this cycle, not one with a count of 0.
  if (gpus.empty()) return std::nullopt;
  Metric m = newMetric("gpu");
  // This kind uses the flat form whatever the format setting is, so Fields is filled and Metrics
  // stays empty.
  auto& f = m.Fields.emplace();
  for (const auto& g : gpus) {
    // The reported index, not the position in the list, forms the key. Two lines with the same
    // index write the same keys and the later one wins, while gpu_count still counts both.
    const std::string p = fmt::format("gpu{}", g.Index);
    f[p + "_name"] = g.Name;
    f[p + "_uuid"] = g.UUID;
    f[p + "_temperature_celsius"] = g.Temperature;
    f[p + "_power_draw_watts"] = g.PowerDraw;
    f[p + "_power_limit_watts"] = g.PowerLimit;
    f[p + "_memory_total_bytes"] = g.MemoryTotal;
    f[p + "_memory_used_bytes"] = g.MemoryUsed;
    f[p + "_memory_free_bytes"] = g.MemoryFree;
    f[p + "_gpu_util_percent"] = g.GPUUtil;
    f[p + "_memory_util_percent"] = g.MemoryUtil;
    f[p + "_fan_speed_percent"] = g.FanSpeed;
  }
  f["gpu_count"] = static_cast<int64_t>(gpus.size());
  // Units go by the ending of the key; gpu_count has no such ending and is listed by its full
  // name. A new field with another ending needs a rule of its own here.
  nameUnits(m, {{{"_celsius"}, "celsius"},
               {{"_watts"}, "watts"},
               {{"_bytes"}, "bytes"},
               {{"_percent"}, "percent"},
               {{}, "count", {"gpu_count"}},
               {{"_name", "_uuid"}, "string"}});
  return m;
}

}  // namespace vembrio::plugins::metrics
