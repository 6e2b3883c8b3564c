/*
 * Gives access to the one Snowflake descriptor, built on first use.
 */
#pragma once

#include "core/dialect.h"

namespace ravlen {

const DialectDescriptor& SnowflakeDialect();

}  // namespace ravlen
