/*
 * Keeps running transfers apart from the finished totals, both under one mutex. Started registers
 * a progress record, Finished folds its last snapshot into the totals, and Totals adds live
 * snapshots to a copy.
 */
#include "transfers/metrics.h"

namespace ravlen {

void TransferMetrics::Started(const std::string& id, const std::string& target_type,
                              std::shared_ptr<const TransferProgress> progress) {
  if (!progress) return;
  std::lock_guard lock(mutex_);
  running_[id] = Running{.target_type = target_type, .progress = std::move(progress)};
}

void TransferMetrics::Finished(const std::string& id) {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(id);
  if (found == running_.end()) return;
  const ProgressSnapshot figures = found->second.progress->Snapshot();
  Add(finished_, found->second.target_type, figures);
  // The buckets are cumulative: 10 seconds misses the bounds 1 and 5 and counts in the six from 15
  // up. Above 14400 only the count and sum record it.
  for (size_t i = 0; i < kDurationBuckets.size(); ++i) {
    if (figures.elapsed_seconds <= kDurationBuckets[i]) ++finished_.duration_buckets[i];
  }
  ++finished_.duration_count;
  finished_.duration_sum_seconds += figures.elapsed_seconds;
  // Folding and erasing under one lock keeps Totals from counting a transfer twice or missing it.
  running_.erase(found);
}

MetricsTotals TransferMetrics::Totals() const {
  std::lock_guard lock(mutex_);
  MetricsTotals totals = finished_;
  for (const auto& [id, running] : running_) Add(totals, running.target_type, running.progress->Snapshot());
  return totals;
}

void TransferMetrics::Add(MetricsTotals& totals, const std::string& target_type, const ProgressSnapshot& figures) {
  totals.rows_read += figures.rows_read;
  totals.rows_loaded += figures.rows_loaded;
  totals.pipe_file_bytes += figures.pipe_file_bytes;
  LoaderFigures& loader = totals.loaders[target_type];
  loader.runs += figures.files_loaded + figures.failed_loads;
  loader.failures += figures.failed_loads;
}

}  // namespace ravlen
