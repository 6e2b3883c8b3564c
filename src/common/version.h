// The version text shown by -version and the health check.
#pragma once

#include <string>

namespace ravlen {

struct BuildInfo {
  std::string revision;  // source-control revision the build was made from, empty when unknown
  bool modified = false;  // the working tree had uncommitted changes
  std::string module_version;  // the project's own version
};

// Filled in at build time.
BuildInfo CurrentBuildInfo();

// "<revision>-dirty" for a build from a modified tree, else the revision, else the project version.
std::string VersionText(const BuildInfo& info);

inline std::string VersionText() { return VersionText(CurrentBuildInfo()); }

}  // namespace ravlen
