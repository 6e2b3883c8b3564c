/*
 * Turns column lists and catalog answers into the SQL pieces of a merge. Names are parsed by
 * ParseNameList and looked up by FindColumn, so the resolved lists hold the target's own spelling
 * and later steps compare names exactly. ReadMergeKey reads a key from the catalog,
 * PlanMergeTarget gathers the table's columns and calls PlanMergeColumns, and BuildMergeLists and
 * MergeDeleteWhere render SQL text. No state is kept between calls.
 */
#include "core/column_names.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/text.h"
#include "core/readers.h"

namespace ravlen {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

Result<std::vector<WrittenName>> ParseNameList(std::string_view list) {
  std::vector<WrittenName> names;
  size_t position = 0;
  // After the last item `position` ends at size() + 1, which stops the loop. A trailing comma
  // leaves it at size(), so one more pass runs and finds an empty item, which is dropped.
  while (position <= list.size()) {
    while (position < list.size() && IsBlank(list[position])) ++position;
    WrittenName name;
    if (position < list.size() && (list[position] == '"' || list[position] == '`')) {
      const char quote = list[position++];
      name.quoted = true;
      for (;;) {
        if (position >= list.size()) return Fail("unterminated quoted name in {}", Quote(list));
        const char c = list[position++];
        if (c != quote) {
          name.text += c;
        } else if (position < list.size() && list[position] == quote) {
          // A doubled quote is one quote character of the name: "say ""hi""" reads as say "hi".
          name.text += quote;
          ++position;
        } else {
          break;
        }
      }
      while (position < list.size() && IsBlank(list[position])) ++position;
      if (position < list.size() && list[position] != ',') {
        return Fail("unexpected text after the quoted name {} in {}", Quote(name.text), Quote(list));
      }
    } else {
      // A bare name runs to the next comma, or to the end when find gives npos, so blanks and
      // quotes inside it are kept: two words is one name.
      const size_t comma = std::min(list.find(',', position), list.size());
      std::string_view bare = list.substr(position, comma - position);
      while (!bare.empty() && IsBlank(bare.back())) bare.remove_suffix(1);
      name.text = bare;
      position = comma;
    }
    // Empty bare items are dropped, but an explicitly quoted empty name is kept.
    if (!name.text.empty() || name.quoted) names.push_back(std::move(name));
    ++position;  // past the comma, or past the end
  }
  return names;
}

// The result points into `columns` and is good only while those strings live. The exact match
// comes first, so with both id and ID present the name ID finds its own column instead of being
// ambiguous.
const std::string* FindColumn(const WrittenName& name, std::span<const std::string> columns, const System& target) {
  if (auto exact = std::ranges::find(columns, name.text); exact != columns.end()) return &*exact;
  if (name.quoted) return nullptr;
  const std::string* found = nullptr;
  for (const std::string& column : columns) {
    if (!SameUnquotedName(name.text, column, target)) continue;
    // A second candidate makes the name ambiguous, and no guess is made between the two.
    if (found != nullptr) return nullptr;
    found = &column;
  }
  return found;
}

Result<std::vector<std::string>> MatchSourceColumns(std::span<const ColumnInfo> source,
                                                    std::span<const std::string> target_columns,
                                                    const System& target, std::string_view target_table) {
  std::vector<std::string> matched;
  matched.reserve(source.size());
  for (const ColumnInfo& column : source) {
    // Source names are looked up as unquoted, so the target's folding applies to them.
    const std::string* found = FindColumn(WrittenName{.text = column.name}, target_columns, target);
    if (found == nullptr) {
      return Fail("the target table {} has no column {} of the source", target_table, Quote(column.name));
    }
    // `matched` grows by one entry per source column, so a position in it is also the position of
    // the source column that claimed the target column first.
    if (auto earlier = std::ranges::find(matched, *found); earlier != matched.end()) {
      return Fail("the source columns {} and {} would both fill column {} of the target table {}",
                  Quote(source[static_cast<size_t>(earlier - matched.begin())].name), Quote(column.name),
                  Quote(*found), target_table);
    }
    matched.push_back(*found);
  }
  return matched;
}

Result<std::vector<std::string>> ResolveColumnList(std::string_view list, std::span<const std::string> target_columns,
                                                   const System& target, std::string_view target_table,
                                                   std::string_view setting) {
  RAVLEN_ASSIGN_OR_RETURN(const std::vector<WrittenName> names, ParseNameList(list),
                          fmt::format("error reading {}", setting));
  std::vector<std::string> resolved;
  for (const WrittenName& name : names) {
    const std::string* found = FindColumn(name, target_columns, target);
    if (found == nullptr) {
      return Fail("{} names {}, which is not a column of the target table {}", setting, Quote(name.text),
                  target_table);
    }
    // Repeats are found after the lookup, so ID and id that resolve to the same column give one
    // entry.
    if (std::ranges::find(resolved, *found) == resolved.end()) resolved.push_back(*found);
  }
  return resolved;
}

Result<MergeColumns> PlanMergeColumns(const TransferJob& transfer, std::span<const ColumnInfo> source,
                                      std::span<const std::string> target_columns, std::vector<std::string> key,
                                      std::vector<std::string> primary_key, const System& target,
                                      std::string_view target_table) {
  MergeColumns plan{.key = std::move(key), .primary_key = std::move(primary_key)};
  RAVLEN_ASSIGN_OR_RETURN(plan.filled, MatchSourceColumns(source, target_columns, target, target_table));
  // The key must come in the target's own spelling, because it is compared exactly with `filled`,
  // which has to be set before this check.
  for (const std::string& key_column : plan.key) {
    if (std::ranges::find(plan.filled, key_column) == plan.filled.end()) {
      return Fail("the source fills no column {} of the merge key of the target table {}", Quote(key_column),
                  target_table);
    }
  }
  // Without merge settings the list is empty and resolves to no columns.
  const std::string_view excluded =
      transfer.merge_info ? std::string_view(transfer.merge_info->columns_excluded_on_update) : std::string_view();
  RAVLEN_ASSIGN_OR_RETURN(plan.excluded, ResolveColumnList(excluded, target_columns, target, target_table,
                                                            "the columns excluded on update"));
  RAVLEN_ASSIGN_OR_RETURN(plan.current_time,
                          ResolveColumnList(transfer.columns_current_date_time_on_insert, target_columns, target,
                                            target_table, "the columns set to the current time"));
  return plan;
}

std::vector<std::string> ColumnNames(std::span<const ColumnInfo> columns) {
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (const ColumnInfo& column : columns) names.push_back(column.name);
  return names;
}

bool Holds(std::span<const std::string> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

std::string JoinEscaped(std::span<const std::string> names, const System& system) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += ", ";
    joined += system.Escape(name);
  }
  return joined;
}

// An empty key gives an empty condition, so callers must pass at least one column.
std::string KeyMatch(std::span<const std::string> key, std::string_view left, std::string_view right,
                     const System& system) {
  std::string match;
  for (const std::string& column : key) {
    if (!match.empty()) match += " AND ";
    const std::string escaped = system.Escape(column);
    match += fmt::format("{}.{} = {}.{}", left, escaped, right, escaped);
  }
  return match;
}

Result<std::vector<std::string>> ReadMergeKey(std::string_view schema, std::string_view table, const System& system) {
  // Any failure of the unique index lookup leads to the primary key, and only the error of that
  // second lookup reaches the caller. front() needs a successful lookup to hold at least one
  // index.
  auto index = GetTableUniqueIndexInfos(schema, table, system);
  if (!index) {
    index = GetTablePrimaryKeyInfos(schema, table, system);
    if (!index) return std::unexpected(std::move(index).error());
  }
  // The catalog gives the key columns quoted and joined by ", ".
  RAVLEN_ASSIGN_OR_RETURN(std::vector<WrittenName> names, ParseNameList(index->front().index_columns));
  std::vector<std::string> key;
  // The quoted flag is dropped: the catalog's names are already exact.
  for (WrittenName& name : names) key.push_back(std::move(name.text));
  return key;
}

MergeLists BuildMergeLists(const MergeColumns& plan, const System& system, std::string_view source,
                           std::string_view current_time, std::string_view update_target) {
  // `inserted` fixes the order of columns and values alike, so each value stands at its column's
  // place. With filled id and qty, current-time qty and seen, key id, source s, an empty
  // update_target and now as current_time, the columns are id, qty, seen, the values s.id, now,
  // now and the update list qty = now, seen = now (escaping left out).
  std::vector<std::string> inserted = plan.filled;
  for (const std::string& column : plan.current_time) {
    if (!Holds(inserted, column)) inserted.push_back(column);
  }
  MergeLists lists{.inserted_columns = JoinEscaped(inserted, system)};
  for (const std::string& column : inserted) {
    const std::string escaped = system.Escape(column);
    const std::string value =
        Holds(plan.current_time, column) ? std::string(current_time) : fmt::format("{}.{}", source, escaped);
    // Excluded columns are left out of the update alone; an inserted row still gets their values.
    if (!Holds(plan.key, column) && !Holds(plan.primary_key, column) && !Holds(plan.excluded, column)) {
      if (!lists.update_list.empty()) lists.update_list += ", ";
      fmt::format_to(std::back_inserter(lists.update_list), "{}{} = {}", update_target, escaped, value);
    }
    if (!lists.values.empty()) lists.values += ", ";
    lists.values += value;
  }
  return lists;
}

// The conditions are joined by AND, so a row missing from one work table but held by another
// stays. `alias_keyword` goes between table and alias as it is and must bring its own blanks.
std::string MergeDeleteWhere(const TransferJob& transfer, std::string_view schema, std::span<const std::string> key,
                             std::string_view source, std::string_view target, std::string_view alias_keyword,
                             const System& system) {
  std::vector<std::string> conditions;
  if (transfer.channel) {
    for (const std::string& work_table : transfer.channel->MatchedKeyTables()) {
      conditions.push_back(fmt::format("NOT EXISTS (SELECT 1 FROM {}{}{} WHERE {})",
                                       GetSchemaPeriodTable(schema, work_table, system, true), alias_keyword, source,
                                       KeyMatch(key, source, target, system)));
    }
  }
  const std::string_view user_condition =
      transfer.merge_info ? std::string_view(transfer.merge_info->delete_when_not_matched) : std::string_view();
  if (!user_condition.empty()) conditions.push_back(fmt::format("({})", user_condition));
  std::string where;
  for (size_t condition_idx = 0; condition_idx < conditions.size(); ++condition_idx) {
    where += condition_idx == 0 ? " WHERE " : " AND ";
    where += conditions[condition_idx];
  }
  return where;
}

Result<MergeTarget> PlanMergeTarget(const System& system, const TransferJob& transfer, std::string_view schema,
                                    std::string_view table, std::span<const ColumnInfo> columns,
                                    std::vector<std::string> key, bool catalog_marks_primary_key) {
  MergeTarget plan{.target = GetSchemaPeriodTable(schema, table, system, true)};
  RAVLEN_ASSIGN_OR_RETURN(plan.table_columns, GetTableColumnInfos(schema, table, system),
                          "error scanning table column infos rows");
  // A failed key lookup or an unreadable list leaves this empty and planning goes on; the update
  // then leaves out only the merge key and the excluded columns.
  std::vector<std::string> primary_key;
  if (catalog_marks_primary_key) {
    for (const ColumnInfo& column : plan.table_columns) {
      if (column.is_primary_key) primary_key.push_back(column.name);
    }
  } else if (auto primary = GetTablePrimaryKeyInfos(schema, table, system)) {
    if (auto names = ParseNameList(primary->front().index_columns)) {
      for (WrittenName& name : *names) primary_key.push_back(std::move(name.text));
    }
  }
  RAVLEN_ASSIGN_OR_RETURN(plan.columns,
                          PlanMergeColumns(transfer, columns, ColumnNames(plan.table_columns), std::move(key),
                                           std::move(primary_key), system, plan.target));
  return plan;
}

}  // namespace ravlen
