/*
 * Gives access to the MySQL dialect's descriptor, built on first use.
 */
#pragma once

#include "core/dialect.h"

namespace ravlen {

const DialectDescriptor& MysqlDialect();

}  // namespace ravlen
