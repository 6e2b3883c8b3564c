// The API's running totals for monitoring: rows and bytes moved, loader runs and failures by target
// type, and how long transfers took. A running transfer counts with its live figures; once it ends
// its figures are folded into the totals, so every total only grows, whatever the registry forgets.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "model/progress.h"

namespace ravlen {

struct LoaderFigures {
  int64_t runs = 0;      // final files handed to the loader
  int64_t failures = 0;  // loads that failed, or took another number of rows than their file held
};

// Upper bounds, in seconds, of the duration histogram's buckets (the last bucket is +Inf).
inline constexpr std::array<double, 8> kDurationBuckets = {1, 5, 15, 60, 300, 900, 3600, 14400};

struct MetricsTotals {
  int64_t rows_read = 0;
  int64_t rows_loaded = 0;
  int64_t pipe_file_bytes = 0;
  std::map<std::string, LoaderFigures> loaders;  // by target type
  // Finished transfers: how many ended within each bucket's bound (cumulative), their count and sum.
  std::array<int64_t, kDurationBuckets.size()> duration_buckets{};
  int64_t duration_count = 0;
  double duration_sum_seconds = 0;
};

class TransferMetrics {
 public:
  void Started(const std::string& id, const std::string& target_type,
               std::shared_ptr<const TransferProgress> progress);
  // Folds the transfer's final figures into the totals; a transfer not started here is ignored.
  void Finished(const std::string& id);

  MetricsTotals Totals() const;

 private:
  struct Running {
    std::string target_type;
    std::shared_ptr<const TransferProgress> progress;
  };
  static void Add(MetricsTotals& totals, const std::string& target_type, const ProgressSnapshot& figures);

  mutable std::mutex mutex_;
  MetricsTotals finished_;
  std::map<std::string, Running> running_;
};

}  // namespace ravlen
