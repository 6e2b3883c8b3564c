// A table of functions keyed by pipe type. Entries name their pipe type rather than sit at a
// position, so that a new or moved pipe type cannot shift a dialect's functions onto the wrong types,
// and a table built at compile time that leaves a pipe type out does not compile: a missing entry
// would otherwise be found only when a column of that type first reached it.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <span>
#include <type_traits>

#include "model/column.h"

namespace ravlen {

// What keeps a list of entries from being a table, for the first pipe type (in pipe-type order) that
// has no entry, or more than one.
struct PipeTypeTableFault {
  enum class Kind { kMissing, kTwice };
  Kind kind;
  PipeType type;
  bool operator==(const PipeTypeTableFault&) const = default;
};

namespace pipe_type_table_internal {
// Never defined and deliberately not constexpr: a consteval build that reaches one is no constant
// expression, so the build fails with the function's name in the compiler's error, beside the list
// of entries it was given.
void TableLeavesAPipeTypeWithoutAnEntry();
void TableGivesAPipeTypeTwoEntries();
}  // namespace pipe_type_table_internal

template <typename Fn>
class PipeTypeTable {
  static_assert(std::is_pointer_v<Fn>, "a pipe type table holds function pointers");

 public:
  struct Entry {
    PipeType type;
    Fn fn;
  };

  // The dialects' tables: built during compilation, so a gap or a duplicate fails the build.
  consteval PipeTypeTable(std::initializer_list<Entry> entries) {
    const std::span<const Entry> list(entries.begin(), entries.size());
    if (const auto fault = FindFault(list)) {
      if (fault->kind == PipeTypeTableFault::Kind::kMissing) {
        pipe_type_table_internal::TableLeavesAPipeTypeWithoutAnEntry();
      } else {
        pipe_type_table_internal::TableGivesAPipeTypeTwoEntries();
      }
    }
    for (const Entry& entry : list) fns_[PipeTypeIndex(entry.type)] = entry.fn;
  }

  // The check the constructor makes, for code (and tests) that hold a list at run time.
  static constexpr std::optional<PipeTypeTableFault> FindFault(std::span<const Entry> entries) {
    // Entries are not compared with null: with the address sanitizer, g++ cannot compare a
    // function's address during compilation.
    std::array<int, kPipeTypeCount> counts{};
    for (const Entry& entry : entries) ++counts[PipeTypeIndex(entry.type)];
    for (size_t i = 0; i < kPipeTypeCount; ++i) {
      const auto type = static_cast<PipeType>(i);
      if (counts[i] > 1) return PipeTypeTableFault{PipeTypeTableFault::Kind::kTwice, type};
      if (counts[i] == 0) return PipeTypeTableFault{PipeTypeTableFault::Kind::kMissing, type};
    }
    return std::nullopt;
  }

  // Complete by construction, for tables (fakes in tests) that differ from one function in a few
  // entries; `fn` is not null.
  static constexpr PipeTypeTable Filled(Fn fn) {
    PipeTypeTable table;
    table.fns_.fill(fn);
    return table;
  }
  // This table with `type`'s entry replaced by `fn`, which is not null.
  constexpr PipeTypeTable With(PipeType type, Fn fn) const {
    PipeTypeTable table = *this;
    table.fns_[PipeTypeIndex(type)] = fn;
    return table;
  }

  constexpr Fn operator[](PipeType type) const { return fns_[PipeTypeIndex(type)]; }

 private:
  constexpr PipeTypeTable() = default;

  std::array<Fn, kPipeTypeCount> fns_{};
};

}  // namespace ravlen
