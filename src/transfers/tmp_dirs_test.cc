/*
 * Checks the creation and removal of transfer folders on the real file system, under a root named
 * after the process id. Failures are provoked by putting a regular file where a folder has to go.
 * The fixture clears the root before and after each test.
 */
#include "transfers/tmp_dirs.h"

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace ravlen {
namespace {

namespace fs = std::filesystem;

class TmpDirsTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("ravlen-tmp-dirs-test-" + std::to_string(::getpid()));
    fs::remove_all(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  // The clean-up after a failed sub-folder runs in the background; give it a moment.
  static bool EventuallyGone(const fs::path& path) {
    // Waits at most 200 times 25 ms, about 5 seconds, and stops as soon as the path is gone.
    for (int attempt = 0; attempt < 200 && fs::exists(path); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return !fs::exists(path);
  }

  fs::path root_;
};

TEST_F(TmpDirsTest, CreatesTheTransferFolderAndBothSubFolders) {
  auto dirs = CreateTransferTmpDirs(root_, "abc");
  ASSERT_TRUE(dirs.has_value()) << dirs.error().message();
  EXPECT_EQ(dirs->tmp_dir, (root_ / "abc").string());
  EXPECT_EQ(dirs->pipe_file_dir, (root_ / "abc" / "pipe-files").string());
  EXPECT_EQ(dirs->final_csv_dir, (root_ / "abc" / "final-csv").string());
  EXPECT_TRUE(fs::is_directory(dirs->pipe_file_dir));
  EXPECT_TRUE(fs::is_directory(dirs->final_csv_dir));
  EXPECT_TRUE(CreateTransferTmpDirs(root_, "abc").has_value()) << "existing folders count as created";

  RemoveTransferTmpDir(dirs->tmp_dir);
  EXPECT_FALSE(fs::exists(dirs->tmp_dir));
}

TEST_F(TmpDirsTest, FailingSubFolderRemovesTheTransferFolder) {
  struct Case {
    std::string blocked;
    std::string message_start;
  };
  for (const Case& c : {Case{"pipe-files", "error creating pipe file dir :: mkdir "},
                        Case{"final-csv", "error creating final csv dir :: mkdir "}}) {
    // Each case has its own transfer folder, named after the blocked sub-folder, so one case's
    // background removal cannot touch the other's.
    const fs::path tmp_dir = root_ / c.blocked;
    fs::create_directories(tmp_dir);
    std::ofstream(tmp_dir / c.blocked) << "a file where the folder should be";
    auto dirs = CreateTransferTmpDirs(root_, c.blocked);
    ASSERT_FALSE(dirs.has_value());
    // rfind from position 0 matches only at the start, so this tests the prefix and leaves out the
    // path and the system's own error text.
    EXPECT_EQ(dirs.error().message().rfind(c.message_start, 0), 0u) << dirs.error().message();
    EXPECT_TRUE(EventuallyGone(tmp_dir));
  }
}

TEST_F(TmpDirsTest, UnusableRootFailsTheTransferFolder) {
  fs::create_directories(root_.parent_path());
  // With a regular file as the root, "abc" cannot be made below it, so the first step fails.
  std::ofstream(root_) << "not a folder";
  auto dirs = CreateTransferTmpDirs(root_, "abc");
  ASSERT_FALSE(dirs.has_value());
  EXPECT_EQ(dirs.error().message().rfind("error creating temp dir :: mkdir ", 0), 0u) << dirs.error().message();
  fs::remove(root_);
}

}  // namespace
}  // namespace ravlen
