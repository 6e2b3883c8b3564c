/*
 * Turns transfer records into JSON and fills a client's Input from JSON. Writing runs from ToJson
 * down through one helper for each nested record, whose result the parent stores under its key;
 * ProgressToJson can also be called on its own. Reading runs from the Input overload of DecodeJson
 * down into the nested records, each overload pairing its keys with the fields they fill. Key
 * names are spelled out separately in both directions, so renaming one means changing the writer
 * and the reader together.
 */
#include "transfers/model_json.h"

#include <cmath>

namespace ravlen {
namespace {

// Adds `key` only when the value is not its type's empty value.
void PutUnlessEmpty(Json& object, std::string_view key, const std::string& value) {
  if (!value.empty()) object[std::string(key)] = value;
}
// Pass a std::string, not a string literal, as the value: a literal's pointer converts to bool in
// preference to std::string and would land in this overload, writing true.
void PutUnlessEmpty(Json& object, std::string_view key, bool value) {
  if (value) object[std::string(key)] = value;
}
// Zero counts as empty here, so a field where 0 has a meaning of its own needs its own test, as
// the partition index has in SourceToJson.
void PutUnlessEmpty(Json& object, std::string_view key, int value) {
  if (value != 0) object[std::string(key)] = value;
}

// Credentials are written exactly as the record holds them; hiding them is up to Masked, applied
// to the transfer beforehand. Keys set directly appear even with an empty value, while those going
// through PutUnlessEmpty disappear. The connection's snapshot is left out here because
// SourceToJson writes it at the source's level.
Json ConnectionToJson(const ConnectionInfo& connection) {
  Json object = Json::object();
  object["name"] = connection.name;
  object["type"] = connection.type;
  object["connection-string"] = connection.connection_string;
  object["hostname"] = connection.hostname;
  PutUnlessEmpty(object, "instance-name", connection.instance_name);
  PutUnlessEmpty(object, "port", connection.port);
  object["database"] = connection.database;
  object["schema"] = connection.schema;
  object["username"] = connection.username;
  object["password"] = connection.password;
  PutUnlessEmpty(object, "parameters", connection.parameters);
  PutUnlessEmpty(object, "compatibility-level", connection.compatibility_level);
  return object;
}

Json SourceToJson(const SourceInfo& source) {
  Json object = Json::object();
  object["source-connection"] = ConnectionToJson(source.connection_info);
  PutUnlessEmpty(object, "source-quote-identifier", source.quote_identifier);
  PutUnlessEmpty(object, "source-query", source.query);
  PutUnlessEmpty(object, "source-table", source.table);
  const SourcePartitioning& partition = source.partition;
  // With a count of 0 none of the partition keys appear, even if a column or bounds are set. The
  // record's nested partition becomes flat "source-partition..." keys beside the others, which is
  // the shape the SourceInfo reader expects.
  if (partition.Partitioned()) {
    object["source-partition-column"] = partition.column;
    object["source-partitions"] = partition.count;
    // Index 0 is the first share and must be written, which PutUnlessEmpty would not do. With 4
    // partitions, index 0 gives "source-partition-index": 0, while -1 leaves the key out.
    if (partition.index >= 0) object["source-partition-index"] = partition.index;
    PutUnlessEmpty(object, "source-partition-bounds", partition.bounds);
    PutUnlessEmpty(object, "source-partition-hash", partition.by_hash);
  }
  // Taken from the connection record but written beside "source-connection", not inside it; the
  // reader puts it back into the connection.
  PutUnlessEmpty(object, "source-snapshot", source.connection_info.snapshot);
  return object;
}

// A switch that is off leaves its key out, which matches the false default of the same field in
// TargetInfo. The table and the current-datetime columns are written even when empty.
Json TargetToJson(const TargetInfo& target) {
  Json object = Json::object();
  object["target-connection"] = ConnectionToJson(target.connection_info);
  PutUnlessEmpty(object, "target-quote-identifier", target.quote_identifier);
  object["target-table"] = target.table;
  PutUnlessEmpty(object, "target-schema-create-if-not-exists", target.create_schema_if_not_exists);
  PutUnlessEmpty(object, "target-table-drop-if-exists", target.drop_table_if_exists);
  PutUnlessEmpty(object, "target-table-create-if-not-exists", target.create_table_if_not_exists);
  PutUnlessEmpty(object, "target-table-truncate-if-error-occurred", target.truncate_table_if_error_occurred);
  object["target-table-set-columns-current-datetime-on-insert"] = target.columns_current_date_time_on_insert;
  PutUnlessEmpty(object, "target-commit-per-file", target.commit_per_file);
  PutUnlessEmpty(object, "target-use-loader-program", target.use_loader_program);
  return object;
}

Json ScheduleToJson(const ScheduleInfo& schedule) {
  Json object = Json::object();
  object["name"] = schedule.name;
  // Without a start time the key stays and holds null, unlike the optional keys elsewhere that are
  // dropped. Both branches are wrapped in Json so that the conditional has a single type.
  object["start-time"] = schedule.start_time ? Json(FormatRfc3339Nano(*schedule.start_time)) : Json(nullptr);
  object["cron-expression"] = schedule.cron_expression;
  return object;
}

Json MergeToJson(const MergeInfo& merge) {
  Json object = Json::object();
  object["columns-excluded-on-update"] = merge.columns_excluded_on_update;
  PutUnlessEmpty(object, "source-alias", merge.source_alias);
  PutUnlessEmpty(object, "target-alias", merge.target_alias);
  object["update"] = merge.update;
  PutUnlessEmpty(object, "update-when-matched", merge.update_when_matched);
  // The field has a trailing underscore because delete is a C++ keyword; the JSON key has none.
  object["delete"] = merge.delete_;
  PutUnlessEmpty(object, "delete-when-not-matched", merge.delete_when_not_matched);
  return object;
}

// Rounded for reading: the figures are measured to far less than a double's digits. Dividing by the
// power of ten gives the double nearest the decimal, which prints in its short form.
double Rounded(double value, int decimals) {
  const double scale = std::pow(10.0, decimals);
  // std::round takes halves away from zero. For 12.34567 and 3 decimals, the product 12345.67
  // rounds to 12346, and dividing by 1000 gives 12.346.
  return std::round(value * scale) / scale;
}

}  // namespace

// Works from a snapshot the caller has already taken, so nothing here touches the live counters.
// The plain counts are written even at zero, so a reader finds them before the first row has
// moved.
Json ProgressToJson(const ProgressSnapshot& progress) {
  Json object = Json::object();
  object["rows-read"] = progress.rows_read;
  object["pipe-file-bytes"] = progress.pipe_file_bytes;
  object["pipe-files"] = progress.pipe_files;
  object["final-files"] = progress.final_files;
  object["files-loaded"] = progress.files_loaded;
  object["rows-loaded"] = progress.rows_loaded;
  PutUnlessEmpty(object, "rows-loaded-rolled-back", progress.rolled_back);
  // Each time appears once it is set, so a transfer that has not ended has no "ended-at" key
  // rather than a null.
  if (progress.started_at) object["started-at"] = FormatRfc3339Nano(*progress.started_at);
  if (progress.ended_at) object["ended-at"] = FormatRfc3339Nano(*progress.ended_at);
  object["elapsed-seconds"] = Rounded(progress.elapsed_seconds, 3);
  object["rows-per-second"] = Rounded(progress.RowsPerSecond(), 1);
  // These conditions test whether a figure is present, not its size: an estimate of 0 is still
  // written, and a missing one drops its key. The percentage and the remaining time are tested
  // separately, so one can appear without the others.
  if (auto estimate = progress.HeldEstimate()) object["estimated-total-rows"] = *estimate;
  if (auto percent = progress.EstimatedPercent()) object["estimated-percent"] = Rounded(*percent, 1);
  if (auto remaining = progress.EstimatedRemainingSeconds()) {
    object["estimated-remaining-seconds"] = Rounded(*remaining, 1);
  }
  object["verified"] = progress.verified;
  return object;
}

// Each handler writes straight into out, so a field whose handler does not run keeps the value it
// had. Callers that want defaults for absent keys therefore pass a freshly constructed record.
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, ConnectionInfo& out) {
  decoder.DecodeObject(value, {
                                  {"name", [&](const JsonValue& v) { decoder.Decode(v, out.name); }},
                                  {"type", [&](const JsonValue& v) { decoder.Decode(v, out.type); }},
                                  {"connection-string", [&](const JsonValue& v) { decoder.Decode(v, out.connection_string); }},
                                  {"hostname", [&](const JsonValue& v) { decoder.Decode(v, out.hostname); }},
                                  {"instance-name", [&](const JsonValue& v) { decoder.Decode(v, out.instance_name); }},
                                  {"port", [&](const JsonValue& v) { decoder.Decode(v, out.port); }},
                                  {"database", [&](const JsonValue& v) { decoder.Decode(v, out.database); }},
                                  {"schema", [&](const JsonValue& v) { decoder.Decode(v, out.schema); }},
                                  {"username", [&](const JsonValue& v) { decoder.Decode(v, out.username); }},
                                  {"password", [&](const JsonValue& v) { decoder.Decode(v, out.password); }},
                                  {"parameters", [&](const JsonValue& v) { decoder.Decode(v, out.parameters); }},
                                  {"compatibility-level",
                                   [&](const JsonValue& v) { decoder.Decode(v, out.compatibility_level); }},
                              });
}

// The connection goes to its own overload, while plain fields go through the decoder. The flat
// partition keys fill the nested partition record: "source-partitions" sets its count, which is
// what Partitioned tests. Values are stored one by one, with no comparison between fields, such as
// query against table or index against count.
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, SourceInfo& out) {
  decoder.DecodeObject(value, {
                                  {"source-connection", [&](const JsonValue& v) { DecodeJson(decoder, v, out.connection_info); }},
                                  {"source-quote-identifier", [&](const JsonValue& v) { decoder.Decode(v, out.quote_identifier); }},
                                  {"source-query", [&](const JsonValue& v) { decoder.Decode(v, out.query); }},
                                  {"source-table", [&](const JsonValue& v) { decoder.Decode(v, out.table); }},
                                  {"source-partition-column", [&](const JsonValue& v) { decoder.Decode(v, out.partition.column); }},
                                  {"source-partitions", [&](const JsonValue& v) { decoder.Decode(v, out.partition.count); }},
                                  {"source-partition-index", [&](const JsonValue& v) { decoder.Decode(v, out.partition.index); }},
                                  {"source-partition-bounds", [&](const JsonValue& v) { decoder.Decode(v, out.partition.bounds); }},
                                  {"source-partition-hash", [&](const JsonValue& v) { decoder.Decode(v, out.partition.by_hash); }},
                                  {"source-snapshot", [&](const JsonValue& v) { decoder.Decode(v, out.connection_info.snapshot); }},
                              });
}

// Switches that TargetToJson leaves out when false come back as false only if out starts from its
// defaults, since an absent key writes nothing.
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, TargetInfo& out) {
  decoder.DecodeObject(
      value, {
                 {"target-connection", [&](const JsonValue& v) { DecodeJson(decoder, v, out.connection_info); }},
                 {"target-quote-identifier", [&](const JsonValue& v) { decoder.Decode(v, out.quote_identifier); }},
                 {"target-table", [&](const JsonValue& v) { decoder.Decode(v, out.table); }},
                 {"target-schema-create-if-not-exists",
                  [&](const JsonValue& v) { decoder.Decode(v, out.create_schema_if_not_exists); }},
                 {"target-table-drop-if-exists", [&](const JsonValue& v) { decoder.Decode(v, out.drop_table_if_exists); }},
                 {"target-table-create-if-not-exists",
                  [&](const JsonValue& v) { decoder.Decode(v, out.create_table_if_not_exists); }},
                 {"target-table-truncate-if-error-occurred",
                  [&](const JsonValue& v) { decoder.Decode(v, out.truncate_table_if_error_occurred); }},
                 {"target-table-set-columns-current-datetime-on-insert",
                  [&](const JsonValue& v) { decoder.Decode(v, out.columns_current_date_time_on_insert); }},
                 {"target-commit-per-file", [&](const JsonValue& v) { decoder.Decode(v, out.commit_per_file); }},
                 {"target-use-loader-program", [&](const JsonValue& v) { decoder.Decode(v, out.use_loader_program); }},
             });
}

// Input holds this record through a shared_ptr, so "merge-info" is passed to the decoder's Decode
// with the pointer instead of straight to this overload, as the source and target records are. The
// pointer's being null carries meaning of its own, so it must stay distinct from a record with
// empty fields.
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, MergeInfo& out) {
  decoder.DecodeObject(
      value, {
                 {"columns-excluded-on-update", [&](const JsonValue& v) { decoder.Decode(v, out.columns_excluded_on_update); }},
                 {"source-alias", [&](const JsonValue& v) { decoder.Decode(v, out.source_alias); }},
                 {"target-alias", [&](const JsonValue& v) { decoder.Decode(v, out.target_alias); }},
                 {"update", [&](const JsonValue& v) { decoder.Decode(v, out.update); }},
                 {"update-when-matched", [&](const JsonValue& v) { decoder.Decode(v, out.update_when_matched); }},
                 {"delete", [&](const JsonValue& v) { decoder.Decode(v, out.delete_); }},
                 {"delete-when-not-matched", [&](const JsonValue& v) { decoder.Decode(v, out.delete_when_not_matched); }},
             });
}

// The start time is decoded into an optional, the counterpart of the null that ScheduleToJson
// writes when there is none.
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, ScheduleInfo& out) {
  decoder.DecodeObject(value, {
                                  {"name", [&](const JsonValue& v) { decoder.Decode(v, out.name); }},
                                  {"start-time", [&](const JsonValue& v) { decoder.Decode(v, out.start_time); }},
                                  {"cron-expression", [&](const JsonValue& v) { decoder.Decode(v, out.cron_expression); }},
                              });
}

// Takes just what a client defines. The id, status, creation time, error, folders and progress
// that ToJson writes have no handler here; BuildTransfer sets the id, status, creation time and
// folders itself. Delimiter, newline and null may stay empty at this point, because BuildTransfer
// replaces empty ones with defaults.
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, Input& out) {
  decoder.DecodeObject(value, {
                                  {"name", [&](const JsonValue& v) { decoder.Decode(v, out.name); }},
                                  {"keep-files", [&](const JsonValue& v) { decoder.Decode(v, out.keep_files); }},
                                  {"keep-temp-tables", [&](const JsonValue& v) { decoder.Decode(v, out.keep_temp_tables); }},
                                  {"delimiter", [&](const JsonValue& v) { decoder.Decode(v, out.delimiter); }},
                                  {"newline", [&](const JsonValue& v) { decoder.Decode(v, out.newline); }},
                                  {"null", [&](const JsonValue& v) { decoder.Decode(v, out.null); }},
                                  {"source-info", [&](const JsonValue& v) { DecodeJson(decoder, v, out.source_info); }},
                                  {"target-info", [&](const JsonValue& v) { DecodeJson(decoder, v, out.target_info); }},
                                  {"schedule-info", [&](const JsonValue& v) { decoder.Decode(v, out.schedule_info); }},
                                  {"merge-info", [&](const JsonValue& v) { decoder.Decode(v, out.merge_info); }},
                              });
}

// Writes the record as given, credentials included, so output meant for a client starts from
// Masked.
Json ToJson(const Transfer& transfer) {
  Json object = Json::object();
  object["id"] = transfer.id;
  object["name"] = transfer.name;
  object["created-at"] = FormatRfc3339Nano(transfer.created_at);
  PutUnlessEmpty(object, "status", transfer.status);
  PutUnlessEmpty(object, "error", transfer.error);
  object["keep-files"] = transfer.keep_files;
  object["keep-temp-tables"] = transfer.keep_temp_tables;
  // These are the markers in effect, not the client's input: an empty delimiter in the Input shows
  // here as "{dlm}".
  object["delimiter"] = transfer.delimiter;
  object["newline"] = transfer.newline;
  object["null"] = transfer.null;
  object["final-csv-dir"] = transfer.final_csv_dir;
  object["pipe-file-dir"] = transfer.pipe_file_dir;
  object["tmp-dir"] = transfer.tmp_dir;
  object["source-info"] = SourceToJson(transfer.source_info);
  object["target-info"] = TargetToJson(transfer.target_info);
  if (transfer.schedule_info) object["schedule-info"] = ScheduleToJson(*transfer.schedule_info);
  if (transfer.merge_info) object["merge-info"] = MergeToJson(*transfer.merge_info);
  // The progress record is shared between copies of a transfer, so even an older or masked copy
  // shows the figures as they are at this call. Its status and error, held by value, stay as they
  // were when it was copied.
  if (transfer.progress) object["progress"] = ProgressToJson(transfer.progress->Snapshot());
  return object;
}

}  // namespace ravlen
