#include "postgresql/dialect.h"

#include <array>

#include "postgresql/postgresql.h"

namespace ravlen {

const DialectDescriptor& PostgresqlDialect() {
  static constexpr std::array<std::string_view, 2> kProbe = {"psql", "--version"};
  static const DialectDescriptor kDescriptor{
      .type = "postgresql",
      .traits = kPostgresTraits,
      .loader = LoaderProgram{.program = "psql",
                              .probe = kProbe,
                              .missing_warning = "psql not found. please install psql to transfer data to postgresql"},
      .missing_loader_refusal = "you must install psql to transfer data to postgresql",
      .loader_on_request = true,
      .open = NewPostgresql,
  };
  return kDescriptor;
}

}  // namespace ravlen
