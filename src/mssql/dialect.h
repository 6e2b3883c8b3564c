/*
 * Gives callers the static descriptor through which the SQL Server dialect is reached.
 */
#pragma once

#include "core/dialect.h"

namespace ravlen {

const DialectDescriptor& MssqlDialect();

}  // namespace ravlen
