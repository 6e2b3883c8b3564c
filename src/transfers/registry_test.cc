/*
 * Exercises the registry without a recorder, so only its in-memory behaviour is checked. The tests
 * cover copying in both directions, storing again after a deletion, snapshots, and cancellation
 * reaching a copy the caller kept. The last one runs several threads against one registry and
 * checks little beyond surviving, which makes it most useful under a thread sanitizer.
 */
#include "transfers/registry.h"

#include <thread>

#include <gtest/gtest.h>

#include "transfers/model.h"

namespace ravlen {
namespace {

Transfer NewTransfer(std::string id) {
  Transfer transfer = BuildTransfer(std::move(id), Input{}, TransferDirs{});
  return transfer;
}

TEST(SafeTransferMap, StoresCopiesInAndOut) {
  SafeTransferMap registry;
  EXPECT_FALSE(registry.Get("missing").has_value());

  Transfer transfer = NewTransfer("a");
  registry.Set("a", transfer);
  // Changes the caller's object only; the registry took its copy in Set.
  transfer.name = "changed after storing";
  auto stored = registry.Get("a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->name, "");
  stored->name = "changed after reading";
  EXPECT_EQ(registry.Get("a")->name, "");
}

TEST(SafeTransferMap, SetStatusStoresTheWholeCopyEvenAfterDelete) {
  SafeTransferMap registry;
  Transfer transfer = NewTransfer("a");
  registry.Set("a", transfer);
  registry.Delete("a");
  EXPECT_FALSE(registry.Get("a").has_value());

  transfer.error = "boom";
  // The caller's copy is enough to recreate the deleted record, with the error text it gained in
  // between.
  const Transfer updated = registry.SetStatus("a", status::kError, transfer);
  EXPECT_EQ(updated.status, "error");
  auto stored = registry.Get("a");
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(stored->status, "error");
  EXPECT_EQ(stored->error, "boom");
}

TEST(SafeTransferMap, SnapshotIsUnaffectedByLaterChanges) {
  SafeTransferMap registry;
  registry.Set("a", NewTransfer("a"));
  registry.Set("b", NewTransfer("b"));
  const auto snapshot = registry.GetEntireMap();
  registry.Delete("a");
  registry.SetStatus("b", status::kRunning, NewTransfer("b"));
  ASSERT_EQ(snapshot.size(), 2u);
  EXPECT_EQ(snapshot.at("b").status, "queued");
  EXPECT_EQ(registry.GetEntireMap().size(), 1u);
}

TEST(SafeTransferMap, CancelAndSetStatusSignalsTheSharedTokenWhateverTheStoredStatus) {
  SafeTransferMap registry;
  const Transfer transfer = NewTransfer("a");
  registry.SetStatus("a", status::kComplete, transfer);
  const Transfer cancelled = registry.CancelAndSetStatus("a", status::kCancelled, transfer);
  // Checked on the caller's own object, not the returned one: copies share a single stop state.
  EXPECT_TRUE(transfer.context.stop_requested());
  EXPECT_EQ(cancelled.status, "cancelled");
  EXPECT_EQ(registry.Get("a")->status, "cancelled");
}

TEST(SafeTransferMap, SurvivesConcurrentUse) {
  SafeTransferMap registry;
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&registry, t] {
      for (int i = 0; i < 200; ++i) {
        // Each thread cycles through ten keys of its own, so thread 2 at i = 17 uses "2-7", and
        // four threads make at most 40 keys.
        const std::string id = std::to_string(t) + "-" + std::to_string(i % 10);
        registry.SetStatus(id, status::kRunning, NewTransfer(id));
        (void)registry.Get(id);
        (void)registry.GetEntireMap();
        if (i % 3 == 0) registry.Delete(id);
      }
    });
  }
  // Destroying a jthread joins it, so no thread is still writing when the size is read.
  threads.clear();
  EXPECT_LE(registry.GetEntireMap().size(), 40u);
}

}  // namespace
}  // namespace ravlen
