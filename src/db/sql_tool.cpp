/*
 * Runs the "sql" tool: it checks the arguments, limits the row count to between 1 and 1000, finds
 * the engine for the connection key, borrows a connection and runs one statement that keeps one
 * row more than the limit. A statement without result columns becomes an "affected rows" sentence,
 * and one with columns becomes a JSON object of rows marked as truncated or not. Engine errors
 * (DbError) and statement errors (StatementError) come back as "Error" text results rather than
 * exceptions; any other exception leaves execute unchanged.
 */
#include "src/db/sql_tool.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "common/json_util.hpp"
#include "src/db/db_manager.hpp"

namespace corvane::db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::int64_t DEFAULT_LIMIT = 100;
constexpr std::int64_t MAX_LIMIT = 1000;

// A monostate cell becomes JSON null, and every other alternative converts to JSON directly.
ordered_json json_value(const Value& value) {
  return std::visit(
      [](const auto& v) -> ordered_json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else {
          return v;
        }
      },
      value);
}

// Writes each row as an object keyed by column name, in column order, showing at most limit rows.
// The extra kept row is how truncation shows: with limit 100 and 101 rows kept, 100 are shown and
// truncated is true.
std::string rows_answer(const std::string& key, const StatementResult& result, std::size_t limit) {
  const std::size_t shown = std::min(result.rows.size(), limit);
  ordered_json rows = ordered_json::array();
  for (std::size_t r = 0; r < shown; ++r) {
    ordered_json row = ordered_json::object();
    // Stops at the shorter of the column list and the row, so a row shorter than the column list
    // is never read past its end.
    for (std::size_t c = 0; c < result.columns.size() && c < result.rows[r].size(); ++c) {
      row[result.columns[c]] = json_value(result.rows[r][c]);
    }
    rows.push_back(std::move(row));
  }
  ordered_json answer;
  answer["connection_key"] = key;
  answer["columns"] = result.columns;
  // The count of rows shown here, not the statement's full row count.
  answer["row_count"] = shown;
  answer["truncated"] = result.rows.size() > limit;
  answer["rows"] = std::move(rows);
  return common::dump_json(answer, 2);
}

class SqlTool final : public Tool {
 public:
  explicit SqlTool(SqlToolOptions options) : options_(options) {}

  std::string name() const override { return "sql"; }
  std::string description() const override {
    return "Execute a SQL statement against a connected database. The database must first be connected through "
           "the API.";
  }
  json parameters() const override {
    return {{"type", "object"},
            {"properties",
             {{"connection_key",
               {{"type", "string"}, {"description", "Connected database key returned by connect_database."}}},
              {"sql", {{"type", "string"}, {"description", "SQL statement to execute."}}},
              {"limit",
               {{"type", "integer"}, {"description", "Maximum rows to return for queries (default 100, max 1000)."}}}}},
            {"required", {"connection_key", "sql"}},
            {"additionalProperties", false}};
  }

  ToolResult execute(const json& arguments, const ToolCallContext& context) override {
    const std::string key = required_string_argument(arguments, "connection_key");
    const std::string sql = required_string_argument(arguments, "sql");
    // A missing limit gives 100, zero or a negative value gives 1, and 5000 gives 1000.
    const std::int64_t limit =
        std::clamp<std::int64_t>(integer_argument(arguments, "limit").value_or(DEFAULT_LIMIT), 1, MAX_LIMIT);
    DbManager& manager = options_.manager ? *options_.manager : get_db_manager();
    std::shared_ptr<Engine> engine;
    try {
      engine = manager.get_engine(key);
    } catch (const DbError& error) {
      return ToolResult(std::string("Error: ") + error.what());
    }
    StatementOptions statement;
    // One more row than will be shown, so rows_answer can tell whether the result went past the
    // limit.
    statement.keep_rows = static_cast<std::size_t>(limit) + 1;
    statement.timeout = options_.statement_timeout;
    statement.should_cancel = context.should_cancel;
    StatementResult result;
    try {
      auto lease = engine->acquire();
      result = lease->run(sql, statement);
    } catch (const DbError& error) {
      return ToolResult(std::string("Error: ") + error.what());
    } catch (const StatementError& error) {
      return ToolResult(std::string("Error executing SQL: ") + error.what());
    }
    if (!result.returns_rows) {
      // A missing or negative affected count is reported as "unknown"; the PostgreSQL driver, for
      // one, leaves it unset when the server reports no count.
      const std::string affected =
          result.affected && *result.affected >= 0 ? std::to_string(*result.affected) : std::string("unknown");
      return ToolResult("SQL executed successfully. Rows affected: " + affected + ".");
    }
    return ToolResult(rows_answer(key, result, static_cast<std::size_t>(limit)));
  }

 private:
  SqlToolOptions options_;
};

}  // namespace

ToolPtr make_sql_tool(SqlToolOptions options) {
  return std::make_shared<SqlTool>(options);
}

}  // namespace corvane::db
