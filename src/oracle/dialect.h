/*
 * Gives access to the one Oracle dialect descriptor that callers share.
 */
#pragma once

#include "core/dialect.h"

namespace ravlen {

const DialectDescriptor& OracleDialect();

}  // namespace ravlen
