#pragma once
// Throwaway PostgreSQL and MariaDB servers for one run of a test binary: one per kind, started on first
// use in a private directory on a free loopback port, stopped at exit. Each server gets the parent-death
// signal, so a killed test binary takes its servers with it; servers of earlier runs whose test binary
// is gone are stopped by pid file when the next run starts.
#include <string>

namespace dbtest {

struct DbServer {
  std::string kind;  // "postgresql" or "mysql"
  int port = 0;
  std::string database;  // made for the tests
  std::string username;  // a login with the password below, over TCP
  std::string password;
};

// The running server of `kind`. Throws std::runtime_error when it cannot start; `absent` receives the
// reason and nothing is thrown when the server programs are not installed.
const DbServer* database_server(const std::string& kind, std::string& absent);

}  // namespace dbtest
