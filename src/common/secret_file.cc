#include "common/secret_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace ravlen {

Result<std::string> ReadSecretFile(const std::string& path, SecretFileAccess access) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return Fail("{}: {}", path, std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return Fail("{}: not a regular file", path);
  if (access == SecretFileAccess::kOwnerOnly && (status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    return Fail("{} can be read by its group or by others; only its owner may read it (chmod 600 {})", path, path);
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return Fail("{}: {}", path, std::strerror(errno));
  std::ostringstream text;
  text << file.rdbuf();
  if (file.bad()) return Fail("{}: read failed", path);
  std::string secret = std::move(text).str();
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  return secret;
}

}  // namespace ravlen
