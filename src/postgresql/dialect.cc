#include "postgresql/dialect.h"

#include <array>

#include "postgresql/postgresql.h"

namespace ravlen {
namespace {

// COPY reads "\." as the end of the data wherever a line starts with it, and psql's \copy the same.
std::string_view NullMarkerProblem(std::string_view null) {
  if (null.find("\\.") != std::string_view::npos) return "must not contain \\., which psql reads as the end of the data";
  return {};
}

}  // namespace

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
      .null_marker_problem = NullMarkerProblem,
      .open = NewPostgresql,
  };
  return kDescriptor;
}

}  // namespace ravlen
