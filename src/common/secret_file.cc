/*
 * Reads a whole secret from one open descriptor, after checking the file's type and, depending on
 * the access mode, its read permissions. Failures come back as errors that begin with the path.
 */
#include "common/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/log.h"
#include "common/scope_exit.h"

namespace ravlen {

Result<std::string> ReadSecretFile(const std::string& path, SecretFileAccess access) {
  // Checked on the open file, so that the file read is the one whose permissions were looked at.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("{}: {}", path, std::strerror(errno));
  ScopeExit close_file([fd] { ::close(fd); });
  struct stat status {};
  if (::fstat(fd, &status) != 0) return Fail("{}: {}", path, std::strerror(errno));
  // Needed because open() for reading succeeds on a directory as well.
  if (!S_ISREG(status.st_mode)) return Fail("{}: not a regular file", path);
  // Mode 0640 leaves the group bit and counts as shared; 0600 leaves 0. With kAny, a shared file
  // is read without a word.
  if ((status.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    if (access == SecretFileAccess::kOwnerOnly) {
      return Fail("{} can be read by its group or by others; only its owner may read it (chmod 600 {})", path, path);
    }
    if (access == SecretFileAccess::kWarnIfShared) {
      LogWarning("{} holds a secret and can be read by its group or by others (chmod 600 {})", path, path);
    }
  }
  std::string secret;
  char chunk[4096];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return Fail("{}: {}", path, std::strerror(errno));
    if (got == 0) break;
    secret.append(chunk, static_cast<size_t>(got));
  }
  // LF goes first so that a CR before it becomes the last character: "pw\r\n" turns into "pw\r",
  // then "pw".
  if (secret.ends_with('\n')) secret.pop_back();
  if (secret.ends_with('\r')) secret.pop_back();
  return secret;
}

}  // namespace ravlen
