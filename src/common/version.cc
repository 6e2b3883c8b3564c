/*
 * Picks the text that identifies a build, testing the modified flag first.
 */
#include "common/version.h"

namespace ravlen {

std::string VersionText(const BuildInfo& info) {
  if (info.modified) return info.revision + "-dirty";
  if (!info.revision.empty()) return info.revision;
  return info.module_version;
}

}  // namespace ravlen
