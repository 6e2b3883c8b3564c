/*
 * Declares access to the PostgreSQL dialect's descriptor.
 */
#pragma once

#include "core/dialect.h"

namespace ravlen {

// Every call returns the same function-local static, never a copy.
const DialectDescriptor& PostgresqlDialect();

}  // namespace ravlen
