// Snowflake is known by name and validated, but this build cannot connect to it yet.
#include "snowflake/dialect.h"

namespace ravlen {

const DialectDescriptor& SnowflakeDialect() {
  static const DialectDescriptor kDescriptor{
      .type = "snowflake",
      .schema_required = true,
  };
  return kDescriptor;
}

}  // namespace ravlen
