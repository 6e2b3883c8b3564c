#include "mysql/dialect.h"

#include <string>

#include "mysql/mysql.h"

namespace ravlen {
namespace {

// Timestamps with a time zone are read as instants only with these connection settings.
void CheckSource(const ConnectionInfo& source, DefinitionProblems& problems) {
  if (source.connection_string.find("parseTime=true") == std::string::npos) {
    problems.push_back({"source-connection-string",
                        "must contain parseTime=true to move timestamp with time zone data from mysql"});
  }
  if (source.connection_string.find("loc=") == std::string::npos) {
    problems.push_back({"source-connection-string",
                        "must contain loc=<URL_ENCODED_IANA_TIME_ZONE> to move timestamp with time zone data from "
                        "mysql - example: loc=Europe%2FIstanbul"});
  }
}

}  // namespace

const DialectDescriptor& MysqlDialect() {
  static const DialectDescriptor kDescriptor{
      .type = "mysql",
      // MySQL has no schema level below the database.
      .traits = kMysqlTraits,
      // LOAD DATA reads only an unquoted NULL as a null.
      .default_null = Mysql::kFinalNull,
      .check_source = CheckSource,
      .open = NewMysql,
  };
  return kDescriptor;
}

}  // namespace ravlen
