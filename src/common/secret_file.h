// Secrets read from files, so that they need not stand in a process's argument list, where every
// user of the machine can read them.
#pragma once

#include <string>

#include "common/error.h"

namespace ravlen {

enum class SecretFileAccess {
  kAny,        // the file's permissions are its owner's business
  kOwnerOnly,  // refused when its group or others may read it
  // Read, with a warning naming it, when its group or others may read it: secret volumes that
  // orchestrators mount are often readable by all, and refusing them would leave no way in.
  kWarnIfShared,
};

// The file's text without its final line break (LF or CR LF).
Result<std::string> ReadSecretFile(const std::string& path, SecretFileAccess access = SecretFileAccess::kAny);

}  // namespace ravlen
