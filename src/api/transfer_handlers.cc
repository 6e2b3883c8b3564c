/*
 * Turns the API's transfer requests into operations on the runtime's shared registry and its
 * background runs. A create request checks its whole list, stores a masked copy of each transfer
 * in the registry and hands the unmasked one to a run that is given the same registry. Show, list
 * and cancel then work from what the registry returns, so they see a transfer only after it was
 * stored there. Transfers are masked before they enter an answer, and process arguments get a
 * similar masking for display.
 */
#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include "api/handlers.h"
#include "api/read_json.h"
#include "api/responses.h"
#include "common/log.h"
#include "common/uuid.h"
#include "transfers/model_json.h"
#include "transfers/tmp_dirs.h"
#include "transfers/validation.h"

namespace ravlen::api {
namespace {

// The statuses a list can be filtered by, the empty text meaning every transfer.
constexpr std::array<std::string_view, 6> kStatusFilters = {status::kQueued, status::kRunning, status::kCancelled,
                                                            status::kError,  status::kComplete, ""};

// Masks at the point of output, so an answer does not depend on whether the registry's entry was
// already masked.
Json MaskedJson(const Transfer& transfer) { return ToJson(Masked(transfer)); }

// Compares seconds first and nanoseconds only on a tie; the offset takes no part. Equal times are
// not before each other.
bool IsBefore(const TimeWithOffset& a, const TimeWithOffset& b) {
  return a.seconds != b.seconds ? a.seconds < b.seconds : a.nanos < b.nanos;
}

// A positive count in decimal digits alone; absent otherwise.
std::optional<size_t> ParseLimit(std::string_view text) {
  size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 and is caught by
  // the end check. Empty text, "-1" and a number too large for size_t give an error code, and "0"
  // is refused by value.
  if (error != std::errc() || end != text.data() + text.size() || text.empty() || text[0] == '+' || value == 0) {
    return std::nullopt;
  }
  return value;
}

// In a list of several definitions, a refusal names the definition by its place in the array
// (from 0) and its name: "[1] nightly orders: target-table".
std::string DefinitionErrorKey(size_t position, std::string_view name, std::string_view key) {
  // The position keeps keys apart when two definitions share a name and fail on the same field;
  // otherwise emplace would drop the second message. Without a name the key reads "[1]:
  // target-table".
  return name.empty() ? fmt::format("[{}]: {}", position, key) : fmt::format("[{}] {}: {}", position, name, key);
}

void WriteOrFail(httplib::Response& response, const Request& request, int status, const Envelope& data,
                 const Headers& headers = {}) {
  // A failed WriteJSON leaves the response as it was, so the error answer can still be written in
  // full, with the status of the error's kind instead of `status`.
  if (auto written = WriteJSON(response, status, data, headers); !written) {
    ErrorResponse(response, request, written.error());
  }
}

}  // namespace

// Works in two passes: the first builds and validates every definition, the second registers and
// starts them. An empty array passes through both and is answered 201 with no transfers.
void CreateTransferHandler(ApiContext& context, Request& request, httplib::Response& response) {
  Runtime& runtime = context.runtime;
  std::vector<Input> inputs;
  if (auto read = ReadJSON(response, request, inputs); !read) {
    ErrorResponse(response, request, read.error());
    return;
  }

  // Every definition is checked before any starts: a client that retries a refused list must not
  // find part of it already copied.
  std::vector<Transfer> accepted;
  accepted.reserve(inputs.size());
  // Reads `accepted` by reference, so it covers whatever has been accepted when it is called. It
  // belongs to the first pass only: once transfers are started, their folders are in use by the
  // runs.
  const auto forget_accepted = [&] {
    for (const Transfer& transfer : accepted) RemoveTransferTmpDir(transfer.tmp_dir);
  };
  ValidationErrors refused;
  for (size_t position = 0; position < inputs.size(); ++position) {
    const Input& input = inputs[position];
    auto id = NewUuidV4();
    // A failed id is passed on as the failure of `dirs`, so the one check below covers both steps,
    // and `*id` is read only when an id exists.
    auto dirs = id ? CreateTransferTmpDirs(runtime.tmp_root, *id) : std::unexpected(id.error());
    if (!dirs) {
      forget_accepted();
      ErrorResponse(response, request, dirs.error());
      return;
    }
    Transfer transfer = BuildTransfer(*id, input, *dirs);
    ValidationErrors errors = Validate(transfer, runtime.tools);
    if (errors.empty()) {
      accepted.push_back(std::move(transfer));
      continue;
    }
    // Nothing will ever use the folders of a rejected definition.
    RemoveTransferTmpDir(transfer.tmp_dir);
    // A lone definition keeps plain field names as keys. With several, the loop goes on after a
    // refusal, so if definitions 0 and 2 of three are bad, the client sees the errors of both at
    // once.
    if (inputs.size() == 1) {
      refused = std::move(errors);
    } else {
      for (auto& [key, message] : errors) {
        refused.emplace(DefinitionErrorKey(position, input.name, key), std::move(message));
      }
    }
  }
  if (!refused.empty()) {
    forget_accepted();
    FailedValidationResponse(response, request, refused);
    return;
  }

  std::map<std::string, Json> created;
  for (Transfer& transfer : accepted) {
    const Transfer masked = Masked(transfer);
    // The entry has to be stored before Start, since the run works with the registry and could
    // otherwise look for a transfer that is not there yet.
    runtime.registry.Set(transfer.id, masked);
    LogInfo("ip {} created transfer {} from {} to {}", request.ClientAddress(), transfer.id,
            transfer.source_info.connection_info.name, transfer.target_info.connection_info.name);
    created.emplace(transfer.id, ToJson(masked));
    // Comes last because the move empties `transfer`, which the log line and the `created` entry
    // still read. The run receives the unmasked definition.
    runtime.background_runs.Start(std::move(transfer), runtime.registry, &runtime.metrics);
  }

  WriteOrFail(response, request, 201, Envelope{{"transfers", SortedObject(created)}},
              Headers{{"Location", "/transfers/list"}});
}

void ShowTransferHandler(ApiContext& context, Request& request, httplib::Response& response) {
  // The result is a copy, so a run that updates the entry meanwhile cannot change the answer
  // halfway.
  const std::optional<Transfer> transfer = context.runtime.registry.Get(std::string(request.Param("id")));
  if (!transfer) {
    NotFoundResponse(response, request);
    return;
  }
  WriteOrFail(response, request, 200, Envelope{{"transfer", MaskedJson(*transfer)}});
}

void ListTransfersHandler(ApiContext& context, Request& request, httplib::Response& response) {
  // A missing parameter reads as empty text, which is among the accepted filters, so
  // "/transfers/list" and "?status=" both list every status.
  const std::string filter = request.http().get_param_value("status");
  if (std::ranges::find(kStatusFilters, filter) == kStatusFilters.end()) {
    FailedValidationResponse(response, request,
                             {{"status", fmt::format("must be empty or one of: {}", fmt::join(kStatusFilters, ", "))}});
    return;
  }

  ValidationErrors refused;
  std::optional<size_t> limit;
  // Presence is tested apart from the value: without "limit" there is no bound, while "?limit=" is
  // refused. Both parameters are checked before answering, so one 422 can name both.
  if (request.http().has_param("limit")) {
    limit = ParseLimit(request.http().get_param_value("limit"));
    if (!limit) refused.emplace("limit", "must be a whole number from 1");
  }
  std::optional<TimeWithOffset> since;
  if (request.http().has_param("since")) {
    auto parsed = ParseRfc3339(request.http().get_param_value("since"));
    if (parsed) {
      since = *parsed;
    } else {
      refused.emplace("since", "must be a time in RFC 3339 form, such as 2026-12-18T09:00:00Z");
    }
  }
  if (!refused.empty()) {
    FailedValidationResponse(response, request, refused);
    return;
  }

  // `chosen` holds pointers into this map, so it must stay alive and unchanged until the answer is
  // built.
  const std::map<std::string, Transfer> snapshot = context.runtime.registry.GetEntireMap();
  std::vector<const Transfer*> chosen;
  for (const auto& [id, transfer] : snapshot) {
    if (!filter.empty() && transfer.status != filter) continue;
    // The bound is inclusive: a transfer created exactly at `since` is listed.
    if (since && IsBefore(transfer.created_at, *since)) continue;
    chosen.push_back(&transfer);
  }
  if (limit && chosen.size() > *limit) {
    // The newest are the ones a client paging through a long history asks for first.
    const auto newest_first = [](const Transfer* a, const Transfer* b) {
      return IsBefore(b->created_at, a->created_at);
    };
    // Only a partition is needed, not a full sort: for creation times 10, 30, 20, 40 and a limit
    // of 2, the first two places hold 40 and 30 in either order. The size check above keeps the
    // middle iterator inside the vector.
    std::ranges::nth_element(chosen, chosen.begin() + static_cast<std::ptrdiff_t>(*limit), newest_first);
    chosen.resize(*limit);
  }
  std::map<std::string, Json> listed;
  // Keyed by id, so the answer is ordered by id and not by age, even when a limit picked the
  // newest.
  for (const Transfer* transfer : chosen) listed.emplace(transfer->id, MaskedJson(*transfer));
  WriteOrFail(response, request, 200, Envelope{{"transfers", SortedObject(listed)}});
}

void CancelTransferHandler(ApiContext& context, Request& request, httplib::Response& response) {
  SafeTransferMap& registry = context.runtime.registry;
  const std::string id(request.Param("id"));
  const std::optional<Transfer> transfer = registry.Get(id);
  if (!transfer) {
    NotFoundResponse(response, request);
    return;
  }
  const auto refuse = [&](std::string_view stored_status) {
    ErrorResponse(response, request,
                  Error::InvalidInput(fmt::format("cannot cancel transfer with status of {}", stored_status)));
  };
  if (transfer->status != status::kRunning) {
    refuse(transfer->status);
    return;
  }
  // The run may have ended since the status was read, which is why the outcome is judged again
  // from the state after the wait.
  registry.Cancel(*transfer);
  // The answer tells what the cancel achieved, so it waits for the run to end: its loads stopped
  // and rolled back, its sessions closed. A load whose commit came first ends "complete", and that
  // is no cancel.
  const std::optional<Transfer> ended = registry.WaitUntilEnded(id, context.cancel_answer_wait);
  // When the wait returns nothing, the copy read before the cancel is shown; its status is still
  // running, which agrees with the 202.
  if (!ended || ended->status == status::kRunning) {
    WriteOrFail(response, request, 202, Envelope{{"transfer", MaskedJson(ended ? *ended : *transfer)}});
  } else if (ended->status == status::kCancelled) {
    WriteOrFail(response, request, 200, Envelope{{"transfer", MaskedJson(*ended)}});
  } else {
    // The run ended on its own terms first, so the client gets the same 400 as for a transfer that
    // was not running to begin with.
    refuse(ended->status);
  }
}

void ClearTransferHandler(ApiContext& context, Request& request, httplib::Response& response) {
  SafeTransferMap& registry = context.runtime.registry;
  // The map is fetched once, before the first delete, so a transfer created meanwhile may remain.
  // No run is cancelled here.
  for (const auto& [id, transfer] : registry.GetEntireMap()) registry.Delete(id);
  WriteOrFail(response, request, 200, Envelope{{"message", "all transfers cleaned"}});
}

// Returns as many entries as it was given. "--source-password=x" becomes "--source-password=***",
// while "--source-password" followed by "x" keeps the option and replaces the next argument.
std::vector<std::string> MaskedCommandLine(const std::vector<std::string>& args) {
  static constexpr std::array<std::string_view, 4> kSecretSuffixes = {"connection-string", "username", "password",
                                                                      "parameters"};
  const auto is_secret_option = [](std::string_view arg) {
    if (!arg.starts_with('-')) return false;
    arg.remove_prefix(arg.starts_with("--") ? 2 : 1);
    arg = arg.substr(0, arg.find('='));
    if (!arg.starts_with("source-") && !arg.starts_with("target-")) return false;
    // Both "source-" and "target-" are 7 characters long; a prefix of another length would need
    // its own count. What remains must equal a listed suffix exactly.
    arg.remove_prefix(7);
    return std::ranges::find(kSecretSuffixes, arg) != kSecretSuffixes.end();
  };
  std::vector<std::string> masked;
  masked.reserve(args.size());
  bool mask_next = false;
  for (const std::string& arg : args) {
    // Tested before the option check, so the argument after a secret option is masked even when it
    // starts with a dash itself.
    if (mask_next) {
      masked.emplace_back("***");
      mask_next = false;
      continue;
    }
    if (is_secret_option(arg)) {
      if (const size_t equals = arg.find('='); equals != std::string::npos) {
        // Cuts at the first equals sign, so a connection string that contains more of them is
        // still hidden whole.
        masked.push_back(arg.substr(0, equals + 1) + "***");
      } else {
        masked.push_back(arg);
        mask_next = true;
      }
      continue;
    }
    masked.push_back(arg);
  }
  return masked;
}

}  // namespace ravlen::api
