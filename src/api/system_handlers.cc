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
#include "api/responses.h"
#include "common/version.h"

namespace ravlen::api {
namespace {

// Figures the kernel keeps for this process in /proc/self/status, in bytes (or a count).
void AddOperatingSystemFigures(std::map<std::string, Json>& figures) {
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
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    for (const Figure& figure : kFigures) {
      std::string_view rest = line;
      if (!rest.starts_with(figure.status_key)) continue;
      rest.remove_prefix(figure.status_key.size());
      rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
      uint64_t value = 0;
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
    ServerErrorResponse(response, request, 500, written.error());
  }
}

void DebugVarsHandler(ApiContext& context, Request& request, httplib::Response& response) {
  // The allocator's own view (malloc arenas and mapped blocks) beside the kernel's.
  const struct mallinfo2 heap = mallinfo2();
  std::map<std::string, Json> memstats;
  memstats["allocator_arena_bytes"] = heap.arena;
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
    ServerErrorResponse(response, request, 500, written.error());
  }
}

}  // namespace ravlen::api
