// The JSON form of the transfer records: Input is read from clients, Transfer is written to them.
#pragma once

#include "common/json_reader.h"
#include "common/json_writer.h"
#include "transfers/model.h"

namespace ravlen {

void DecodeJson(JsonDecoder& decoder, const JsonValue& value, ConnectionInfo& out);
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, SourceInfo& out);
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, TargetInfo& out);
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, MergeInfo& out);
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, ScheduleInfo& out);
void DecodeJson(JsonDecoder& decoder, const JsonValue& value, Input& out);

// A transfer's figures so far, as its "progress" object.
Json ProgressToJson(const ProgressSnapshot& progress);

// Fields in their declared order; optional members left out when empty as clients expect.
Json ToJson(const Transfer& transfer);

}  // namespace ravlen
