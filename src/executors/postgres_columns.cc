// What a PostgreSQL result column is described as: its type's name, the kind of value it is read
// into, and its length, precision and scale.
#include "executors/postgres_pool.h"

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "executors/postgres_pool_internal.h"

namespace ravlen {
namespace {

using enum postgres_pool_internal::TypeOid;

}  // namespace

// A type missing from the table is named by its OID in decimal, so an int4 array, OID 1007,
// becomes "1007". The table is built once, on the first call.
std::string PostgresDriverTypeName(uint32_t type_oid) {
  static const std::map<uint32_t, std::string_view> kNames = {
      {16, "BOOL"},         {17, "BYTEA"},      {18, "CHAR"},      {19, "NAME"},         {20, "INT8"},
      {21, "INT2"},         {23, "INT4"},       {25, "TEXT"},      {26, "OID"},          {27, "TID"},
      {28, "XID"},          {29, "CID"},        {114, "JSON"},     {600, "POINT"},       {601, "LSEG"},
      {602, "PATH"},        {603, "BOX"},       {604, "POLYGON"},  {628, "LINE"},        {650, "CIDR"},
      {700, "FLOAT4"},      {701, "FLOAT8"},    {705, "UNKNOWN"},  {718, "CIRCLE"},      {829, "MACADDR"},
      {869, "INET"},        {1042, "BPCHAR"},   {1043, "VARCHAR"}, {1082, "DATE"},       {1083, "TIME"},
      {1114, "TIMESTAMP"},  {1184, "TIMESTAMPTZ"}, {1186, "INTERVAL"}, {1560, "BIT"},    {1562, "VARBIT"},
      {1700, "NUMERIC"},    {2249, "RECORD"},   {2950, "UUID"},    {3802, "JSONB"},      {3904, "INT4RANGE"},
      {3906, "NUMRANGE"},   {3908, "TSRANGE"},  {3910, "TSTZRANGE"}, {3912, "DATERANGE"}, {3926, "INT8RANGE"},
      {4072, "JSONPATH"},
  };
  if (auto found = kNames.find(type_oid); found != kNames.end()) return std::string(found->second);
  return std::to_string(type_oid);
}

// The scan type depends on the OID alone; length, precision and scale are filled in only when a
// positive type modifier came with the column.
ColumnType DescribePostgresColumn(std::string name, uint32_t type_oid, int type_size, int type_modifier) {
  ColumnType column{.name = std::move(name), .database_type = PostgresDriverTypeName(type_oid)};
  column.type_id = type_oid;
  column.type_modifier = type_modifier;
  switch (type_oid) {
    case kBoolOid: column.scan_type = ValueKind::kBool; break;
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid: column.scan_type = ValueKind::kInt; break;
    case kFloat4Oid:
    case kFloat8Oid: column.scan_type = ValueKind::kFloat; break;
    case kByteaOid: column.scan_type = ValueKind::kBytes; break;
    case kDateOid:
    case kTimestampOid:
    case kTimestamptzOid: column.scan_type = ValueKind::kTime; break;
    // NUMERIC also lands here, so its digits are kept as text instead of being rounded to a
    // double.
    default: column.scan_type = ValueKind::kText; break;
  }
  // PostgreSQL sends -1 for a type without a modifier, so a plain INT4 reports no length although
  // its size is 4. A timestamp(0), with modifier 0, leaves here too.
  if (type_modifier <= 0) return column;
  const bool sized_string = type_oid == kByteaOid || type_oid == kBpcharOid || type_oid == kVarcharOid;
  // The modifier of these types counts a 4-byte header: varchar(20) arrives as 24 and gets length
  // 20.
  if (sized_string && type_modifier > 4) {
    column.has_length = true;
    column.length = type_modifier - 4;
  } else if (type_oid == kNumericOid && type_modifier >= 4) {
    // After the same offset of 4, precision sits in the upper 16 bits and scale in the lower:
    // numeric(10,2) arrives as 655366, leaving 655362 = 10 * 65536 + 2.
    const auto packed = static_cast<uint32_t>(type_modifier - 4);
    column.has_precision_scale = true;
    column.precision = (packed >> 16) & 0xffff;
    column.scale = packed & 0xffff;
  } else if (type_size > 0) {
    // Fixed-size types with a modifier report their storage size: timestamp(3) gets length 8, not
    // 3. Variable-width types have a negative size and report nothing here.
    column.has_length = true;
    column.length = type_size;
  }
  return column;
}

}  // namespace ravlen
