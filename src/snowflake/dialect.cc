#include "snowflake/dialect.h"

#include "snowflake/snowflake.h"

namespace ravlen {

// Snowflake loads through its ODBC driver (PUT and COPY INTO): no program of its own to look for,
// and no login besides the connection string.
const DialectDescriptor& SnowflakeDialect() {
  static const DialectDescriptor kDescriptor{
      .type = "snowflake",
      .traits = kSnowflakeTraits,
      .open = NewSnowflake,
  };
  return kDescriptor;
}

}  // namespace ravlen
