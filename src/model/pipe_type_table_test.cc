#include "model/pipe_type_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace ravlen {

void PrintTo(const PipeTypeTableFault& fault, std::ostream* out) {
  *out << (fault.kind == PipeTypeTableFault::Kind::kMissing ? "missing " : "twice ") << PipeTypeName(fault.type);
}

namespace {

// Functions that tell which entry a lookup found: Number<N> returns N.
using NumberFn = int (*)();
using NumberTable = PipeTypeTable<NumberFn>;
using Entry = NumberTable::Entry;
using Kind = PipeTypeTableFault::Kind;

template <size_t kN>
int Number() {
  return static_cast<int>(kN);
}

constexpr std::array<NumberFn, kPipeTypeCount> kNumbers = []<size_t... kI>(std::index_sequence<kI...>) {
  return std::array<NumberFn, kPipeTypeCount>{Number<kI>...};
}(std::make_index_sequence<kPipeTypeCount>());

// Each pipe type with the Number of its index, listed last type first, so that a table that placed
// entries by their position in the list rather than by their pipe type would answer wrongly.
template <size_t... kI>
consteval NumberTable ReversedTable(std::index_sequence<kI...>) {
  return {{static_cast<PipeType>(kPipeTypeCount - 1 - kI), kNumbers[kPipeTypeCount - 1 - kI]}...};
}
constexpr NumberTable kReversed = ReversedTable(std::make_index_sequence<kPipeTypeCount>());

// A complete table compiles. One that leaves a pipe type out or gives one twice does not, e.g.
//   constexpr NumberTable kGap = {{PipeType::kNvarchar, Number<0>}};
// stops the build at pipe_type_table_internal::TableLeavesAPipeTypeWithoutAnEntry; the cases below
// run the same check at run time.
static_assert(kReversed[PipeType::kNvarchar] == kNumbers[0]);
static_assert(NumberTable::FindFault(std::array{Entry{PipeType::kNvarchar, Number<0>}}) ==
              PipeTypeTableFault{Kind::kMissing, PipeType::kVarchar});

TEST(PipeTypeTable, EachPipeTypeFindsItsOwnEntryWhateverTheListOrder) {
  for (size_t i = 0; i < kPipeTypeCount; ++i) {
    const auto type = static_cast<PipeType>(i);
    EXPECT_EQ(kReversed[type](), static_cast<int>(i)) << PipeTypeName(type);
  }
}

std::vector<Entry> CompleteEntries() {
  std::vector<Entry> entries;
  for (size_t i = 0; i < kPipeTypeCount; ++i) entries.push_back({static_cast<PipeType>(i), kNumbers[i]});
  return entries;
}

void Remove(std::vector<Entry>& entries, PipeType type) {
  std::erase_if(entries, [type](const Entry& entry) { return entry.type == type; });
}

TEST(PipeTypeTable, FindFaultNamesTheFirstPipeTypeWithoutExactlyOneEntry) {
  const struct {
    std::string name;
    std::function<void(std::vector<Entry>&)> edit;
    std::optional<PipeTypeTableFault> fault;
  } cases[] = {
      {"complete", [](auto&) {}, std::nullopt},
      {"complete, last type first", [](auto& entries) { std::ranges::reverse(entries); }, std::nullopt},
      {"no entries", [](auto& entries) { entries.clear(); }, PipeTypeTableFault{Kind::kMissing, PipeType::kNvarchar}},
      {"first type left out", [](auto& entries) { Remove(entries, PipeType::kNvarchar); },
       PipeTypeTableFault{Kind::kMissing, PipeType::kNvarchar}},
      {"last type left out", [](auto& entries) { Remove(entries, PipeType::kVarbit); },
       PipeTypeTableFault{Kind::kMissing, PipeType::kVarbit}},
      {"a type given twice", [](auto& entries) { entries.push_back({PipeType::kDate, Number<0>}); },
       PipeTypeTableFault{Kind::kTwice, PipeType::kDate}},
      {"the same function twice for a type", [](auto& entries) { entries.push_back(entries.front()); },
       PipeTypeTableFault{Kind::kTwice, PipeType::kNvarchar}},
      // 22 entries, as a positional list would have, yet one type twice and another left out.
      {"a later type's entry given to an earlier one",
       [](auto& entries) { entries[PipeTypeIndex(PipeType::kJson)].type = PipeType::kDate; },
       PipeTypeTableFault{Kind::kTwice, PipeType::kDate}},
      {"an earlier type's entry given to a later one",
       [](auto& entries) { entries[PipeTypeIndex(PipeType::kInt16)].type = PipeType::kXml; },
       PipeTypeTableFault{Kind::kMissing, PipeType::kInt16}},
  };
  for (const auto& c : cases) {
    std::vector<Entry> entries = CompleteEntries();
    c.edit(entries);
    EXPECT_EQ(NumberTable::FindFault(entries), c.fault) << c.name;
  }
}

TEST(PipeTypeTable, WithReplacesOnlyTheEntryOfItsPipeType) {
  const NumberTable table = NumberTable::Filled(Number<0>).With(PipeType::kTime, Number<1>);
  for (size_t i = 0; i < kPipeTypeCount; ++i) {
    const auto type = static_cast<PipeType>(i);
    EXPECT_EQ(table[type](), type == PipeType::kTime ? 1 : 0) << PipeTypeName(type);
  }
}

}  // namespace
}  // namespace ravlen
