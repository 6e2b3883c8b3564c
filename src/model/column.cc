#include "model/column.h"

namespace ravlen {

std::optional<PipeType> ParsePipeType(std::string_view name) {
  for (size_t i = 0; i < kPipeTypeNames.size(); ++i) {
    if (kPipeTypeNames[i] == name) return static_cast<PipeType>(i);
  }
  return std::nullopt;
}

Json ToJson(const ColumnInfo& column) {
  Json json = Json::object();
  json["name"] = column.name;
  json["pipe-type"] = PipeTypeName(column.pipe_type);
  json["scan-type"] = column.scan_type;
  json["decimal-ok"] = column.decimal_ok;
  json["precision"] = column.precision;
  json["scale"] = column.scale;
  json["length-ok"] = column.length_ok;
  json["length"] = column.length;
  json["nullable-ok"] = column.nullable_ok;
  json["nullable"] = column.nullable;
  json["is-primary-key"] = column.is_primary_key;
  return json;
}

Json ToJson(const IndexInfo& index) {
  Json json = Json::object();
  json["table-name"] = index.table_name;
  json["index-name"] = index.index_name;
  json["index-columns"] = index.index_columns;
  return json;
}

}  // namespace ravlen
