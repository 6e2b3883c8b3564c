#pragma once

#include <string>

#include "common/error.h"

namespace ravlen {

// A random version-4 UUID in its 36-character lower-case hyphenated form, drawn from the operating
// system's secure random source.
Result<std::string> NewUuidV4();

}  // namespace ravlen
