#pragma once
// The `sql` tool: one statement on a database the user connected through the API.
#include <chrono>

#include "src/tools/tool.hpp"

namespace corvane::db {

class DbManager;

struct SqlToolOptions {
  DbManager* manager = nullptr;  // null: the process's manager; else it must outlive the tool
  std::chrono::milliseconds statement_timeout = std::chrono::seconds(600);
};

ToolPtr make_sql_tool(SqlToolOptions options = {});

}  // namespace corvane::db
