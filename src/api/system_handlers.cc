/*
 * Answers the requests that ask about the process itself: its health, its memory and command line,
 * the API description and the metrics page. The JSON answers go through WriteJSON and fall back to
 * ErrorResponse when that fails, while the API description and the metrics are set as finished
 * text. Memory and thread figures come from one reader of the kernel's status file, which fills a
 * map shared in shape by the debug and metrics answers. A figure that cannot be read is simply
 * absent from that map, so its users must allow for gaps.
 */
#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include <charconv>

#include "api/handlers.h"
#include "api/openapi.h"
#include "api/responses.h"
#include "common/version.h"
#include "transfers/metrics.h"
#include "transfers/model.h"

namespace ravlen::api {
namespace {

// Figures the kernel keeps for this process in /proc/self/status, in bytes (or a count).
void AddOperatingSystemFigures(std::map<std::string, Json>& figures) {
  // Ties a line of the status file to the key it is reported under; the scale turns the kernel's
  // kB into bytes and is 1 for plain counts.
  struct Figure {
    std::string_view status_key;
    std::string_view name;
    uint64_t scale;
  };
  static constexpr std::array<Figure, 4> kFigures = {{
      {"VmRSS:", "os_resident_bytes", 1024},
      {"VmHWM:", "os_peak_resident_bytes", 1024},
      {"VmSize:", "os_virtual_bytes", 1024},
      {"Threads:", "os_threads", 1},
  }};
  // If the file cannot be opened, the first getline fails and the map stays as it was.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const Figure& figure : kFigures) {
      std::string_view rest = line;
      if (!rest.starts_with(figure.status_key)) continue;
      rest.remove_prefix(figure.status_key.size());
      // A line with nothing but blanks after its key gives npos here; the min clamps it, since
      // remove_prefix must not go past the end.
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      uint64_t value = 0;
      // Parsing stops at the first non-digit, so the unit needs no stripping: "VmRSS:   2048 kB"
      // yields 2048, stored as 2097152.
      if (std::from_chars(rest.data(), rest.data() + rest.size(), value).ec == std::errc{}) {
        figures[std::string(figure.name)] = value * figure.scale;
      }
    }
  }
}

}  // namespace

void HealthCheckHandler(ApiContext& /*context*/, Request& request, httplib::Response& response) {
  const Envelope data{{"status", "available"}, {"system_info", Json{{"version", VersionText()}}}};
  if (auto written = WriteJSON(response, 200, data); !written) {
    ErrorResponse(response, request, written.error());
  }
}

void DebugVarsHandler(ApiContext& context, Request& request, httplib::Response& response) {
  // The allocator's own view (malloc arenas and mapped blocks) beside the kernel's.
  const struct mallinfo2 heap = mallinfo2();
  std::map<std::string, Json> memstats;
  memstats["allocator_arena_bytes"] = heap.arena;
  // Blocks mapped on their own are not part of uordblks, so they are added. They therefore count
  // here and again under allocator_mapped_bytes, and the two must not be summed.
  memstats["allocator_in_use_bytes"] = heap.uordblks + heap.hblkhd;
  memstats["allocator_free_bytes"] = heap.fordblks;
  memstats["allocator_mapped_bytes"] = heap.hblkhd;
  memstats["allocator_releasable_bytes"] = heap.keepcost;
  AddOperatingSystemFigures(memstats);

  const Envelope data{
      {"cmdline", context.command_line},
      {"memstats", SortedObject(memstats)},
  };
  if (auto written = WriteJSON(response, 200, data); !written) {
    ErrorResponse(response, request, written.error());
  }
}

namespace {

// A label value in the text format: backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  // A quote or backslash gets a backslash before it and is then copied. A line feed is replaced
  // whole, hence the continue: copying it as well would break the sample's line in two.
  std::string escaped;
  for (const char c : text) {
    if (c == '\\' || c == '"') escaped += '\\';
    if (c == '\n') {
      escaped += "\\n";
      continue;
    }
    escaped += c;
  }
  return escaped;
}

// Opens a metric family, so it must come before the family's samples and use their base name. The
// help text is written unescaped and must hold no line feed or backslash.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

}  // namespace

void OpenApiHandler(ApiContext& /*context*/, Request& /*request*/, httplib::Response& response) {
  response.status = 200;
  response.set_content(std::string(OpenApiDocument()), "application/json");
}

void MetricsHandler(ApiContext& context, Request& /*request*/, httplib::Response& response) {
  Runtime& runtime = context.runtime;
  std::map<std::string, int64_t> by_status;
  // Starting from zero keeps a status without transfers on the page as 0, so its series does not
  // vanish between scrapes.
  for (const std::string_view status : kStatuses) by_status[std::string(status)] = 0;
  for (const auto& [id, transfer] : runtime.registry.GetEntireMap()) ++by_status[transfer.status];
  // Taken once, so that all counters below come from the same reading; the status counts above are
  // read separately and may be slightly older.
  const MetricsTotals totals = runtime.metrics.Totals();
  std::map<std::string, Json> process;
  AddOperatingSystemFigures(process);

  std::string out;
  Family(out, "ravlen_transfers", "gauge", "Transfers the API holds, by status.");
  for (const auto& [status, count] : by_status) {
    // Doubled braces print as single ones, giving lines such as ravlen_transfers{status="running"}
    // 2.
    fmt::format_to(std::back_inserter(out), "ravlen_transfers{{status=\"{}\"}} {}\n", LabelValue(status), count);
  }
  Family(out, "ravlen_rows_read_total", "counter", "Rows read from the sources of transfers run by the API.");
  fmt::format_to(std::back_inserter(out), "ravlen_rows_read_total {}\n", totals.rows_read);
  Family(out, "ravlen_rows_loaded_total", "counter", "Rows the targets' loaders reported taking.");
  fmt::format_to(std::back_inserter(out), "ravlen_rows_loaded_total {}\n", totals.rows_loaded);
  Family(out, "ravlen_pipe_file_bytes_total", "counter", "Bytes of row text written to pipe files.");
  fmt::format_to(std::back_inserter(out), "ravlen_pipe_file_bytes_total {}\n", totals.pipe_file_bytes);
  Family(out, "ravlen_loader_runs_total", "counter", "Final files handed to a target's loader, by target type.");
  // With no loader recorded yet, only the family's two header lines appear.
  for (const auto& [type, loader] : totals.loaders) {
    fmt::format_to(std::back_inserter(out), "ravlen_loader_runs_total{{target_type=\"{}\"}} {}\n", LabelValue(type),
                   loader.runs);
  }
  Family(out, "ravlen_loader_failures_total", "counter",
         "Loads that failed or took another number of rows than their file held, by target type.");
  for (const auto& [type, loader] : totals.loaders) {
    fmt::format_to(std::back_inserter(out), "ravlen_loader_failures_total{{target_type=\"{}\"}} {}\n",
                   LabelValue(type), loader.failures);
  }
  Family(out, "ravlen_transfer_duration_seconds", "histogram", "How long the finished transfers ran.");
  // Counts are written as stored, without summing. The format wants cumulative buckets, each
  // including all shorter durations, so the totals must already be kept that way.
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    fmt::format_to(std::back_inserter(out), "ravlen_transfer_duration_seconds_bucket{{le=\"{}\"}} {}\n",
                   kDurationBuckets[i], totals.duration_buckets[i]);
  }
  // Argument 0 is used twice because the +Inf bucket and the count must be the same number.
  fmt::format_to(std::back_inserter(out),
                 "ravlen_transfer_duration_seconds_bucket{{le=\"+Inf\"}} {0}\n"
                 "ravlen_transfer_duration_seconds_sum {1}\nravlen_transfer_duration_seconds_count {0}\n",
                 totals.duration_count, totals.duration_sum_seconds);
  Family(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  // The contains test matters: indexing a missing key would insert a null, and reading that as a
  // number throws. Without the figure the gauge shows 0.
  fmt::format_to(std::back_inserter(out), "process_resident_memory_bytes {}\n",
                 process.contains("os_resident_bytes") ? process["os_resident_bytes"].get<uint64_t>() : 0);
  Family(out, "process_threads", "gauge", "Operating system threads of the process.");
  fmt::format_to(std::back_inserter(out), "process_threads {}\n",
                 process.contains("os_threads") ? process["os_threads"].get<uint64_t>() : 0);

  response.status = 200;
  response.set_content(out, "text/plain; version=0.0.4; charset=utf-8");
}

}  // namespace ravlen::api
