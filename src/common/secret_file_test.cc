/*
 * Writes small secret files with chosen permissions and checks the text, error or warning that
 * reading them gives. The fixture creates a directory before each test and removes it afterwards.
 * Warnings are checked through captured standard output, where warning lines go by default.
 */
#include "common/secret_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ravlen {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh directory holding one file, "secret".
class SecretFileTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }

  std::string Write(const std::string& content, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
    const fs::path path = dir_ / "secret";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    // Set explicitly after writing, so the process's umask has no say in the mode under test.
    fs::permissions(path, perms);
    return path.string();
  }

  // The process id keeps test programs running at the same time out of each other's directory.
  fs::path dir_ = fs::temp_directory_path() / ("ravlen-secret-test-" + std::to_string(::getpid()));
};

// Only the last line break goes: an editor's LF or CR LF, not what the secret itself holds.
TEST_F(SecretFileTest, DropsOnlyTheLastLineBreak) {
  struct Case {
    const char* content;
    const char* expected;
  };
  const Case cases[] = {
      {"pw", "pw"}, {"pw\n", "pw"}, {"pw\r\n", "pw"}, {"pw\n\n", "pw\n"}, {" pw \n", " pw "}, {"", ""},
  };
  for (const Case& c : cases) {
    // Names the failing content, since all cases share one assertion.
    SCOPED_TRACE(c.content);
    EXPECT_EQ(ReadSecretFile(Write(c.content)).value(), c.expected);
  }
}

// The content stays "token" throughout, so what differs between the reads is the permissions and
// the access mode.
TEST_F(SecretFileTest, AnOwnerOnlySecretRefusesAFileOthersCanRead) {
  const auto group_readable = fs::perms::owner_read | fs::perms::group_read;
  const std::string path = Write("token\n", group_readable);
  // The default mode, kAny, accepts the same file that kOwnerOnly refuses next.
  EXPECT_EQ(ReadSecretFile(path).value(), "token");
  auto refused = ReadSecretFile(path, SecretFileAccess::kOwnerOnly);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            path + " can be read by its group or by others; only its owner may read it (chmod 600 " + path + ")");
  // Read permission for others alone is enough to refuse, without the group bit.
  Write("token\n", fs::perms::owner_read | fs::perms::others_read);
  EXPECT_FALSE(ReadSecretFile(path, SecretFileAccess::kOwnerOnly));
  Write("token\n");
  EXPECT_EQ(ReadSecretFile(path, SecretFileAccess::kOwnerOnly).value(), "token");

  // Shared secret volumes are read with a warning that names the file; an owner-only file reads quietly.
  Write("token\n", fs::perms::owner_read | fs::perms::others_read);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ReadSecretFile(path, SecretFileAccess::kWarnIfShared).value(), "token");
  // Matches just the end, because the line starts with the prefix and the current time.
  EXPECT_THAT(::testing::internal::GetCapturedStdout(),
              ::testing::EndsWith(path + " holds a secret and can be read by its group or by others (chmod 600 " + path +
                                  ")\n"));
  Write("token\n");
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(ReadSecretFile(path, SecretFileAccess::kWarnIfShared).value(), "token");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

  EXPECT_EQ(ReadSecretFile((dir_ / "absent").string()).error().message(),
            (dir_ / "absent").string() + ": No such file or directory");
  // The directory itself opens without error, so this message comes from the file type check and
  // not from open().
  EXPECT_EQ(ReadSecretFile(dir_.string()).error().message(), dir_.string() + ": not a regular file");
}

}  // namespace
}  // namespace ravlen
