/*
 * Starts one private PostgreSQL or MariaDB server per kind for a test run and hands back its
 * connection details. database_server checks that the server programs exist, then caches one
 * Running per kind. start_postgres and start_mariadb each make a directory under ROOT, initialise
 * a data directory, spawn the server on a free loopback port and poll it with wait_ready until a
 * local admin login works. They then create the corvane login and the shop database over that
 * admin connection. Each Running stops its server and deletes its directory when destroyed, and a
 * stale server from a dead run is killed through its pid files first.
 */
#include "tests/db/db_servers.hpp"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <mysql.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/net.hpp"

namespace dbtest {
namespace {

namespace fs = std::filesystem;

const fs::path ROOT = "/tmp/corvane-db-tests";
const fs::path PG_BIN = "/usr/lib/postgresql/15/bin";
// The password of the tests' login: quotes and a conninfo-looking tail must pass through unchanged.
constexpr const char* TEST_PASSWORD = "p' host=evil x";

// Whom child processes run as; switch_user is set only when this process is root, and only then
// are uid and gid used.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  bool switch_user = false;
};

// Looks the system user up only when running as root; otherwise it answers an account with
// switch_user false, so a missing system user matters only for root.
Account account_of(const char* user) {
  Account account;
  if (::geteuid() != 0) return account;  // not root: everything runs as ourselves
  const passwd* entry = ::getpwnam(user);
  if (!entry) throw std::runtime_error(std::string("no system user ") + user);
  account = {entry->pw_uid, entry->pw_gid, true};
  return account;
}

// Starts `argv` as `account` with output to `log`; the child dies with this process.
pid_t spawn(const std::vector<std::string>& argv, const Account& account, const fs::path& log) {
  // The pointers refer into argv's strings, which execv in the child reads from its own copy of
  // this memory; argv[0] must be a full path, since execv does no PATH search.
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  // Taken before fork so the child can tell whether this process died before the death signal was
  // armed.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::setpgid(0, 0);
    // Opened before the user switch, so the server writes through the inherited descriptor whoever
    // owns the file; on failure the child keeps the inherited output, and O_APPEND lets initdb and
    // postgres share one log.
    const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    // Standard input comes from /dev/null, so a child never reads the test's terminal.
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    // Groups are dropped and the gid set before the uid, because after setuid the process could no
    // longer change its groups; a failed switch exits 126 before exec.
    if (account.switch_user &&
        (::setgroups(0, nullptr) != 0 || ::setgid(account.gid) != 0 || ::setuid(account.uid) != 0)) {
      ::_exit(126);
    }
    // Set after the user switch, which would clear it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl, the child is already reparented and would never get the
    // signal, so it exits 125 instead of running unowned.
    if (::getppid() != parent) ::_exit(125);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  // Only the parent reaches this line; the child either becomes the program or exits.
  return pid;
}

// Waits for the program to end, retrying waitpid when a signal interrupts it, and answers the exit
// code or -1 when a signal ended the child, so spawn's 125, 126 and 127 count as failures too.
int run_to_end(const std::vector<std::string>& argv, const Account& account, const fs::path& log) {
  const pid_t pid = spawn(argv, account, log);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Whole file as text; a missing file yields an empty string, so error messages built from logs do
// not throw.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Stops servers left by earlier runs whose test binary no longer exists.
void stop_stale_servers() {
  // The error_code overloads let an unreadable ROOT be skipped instead of thrown.
  std::error_code ec;
  if (!fs::is_directory(ROOT, ec)) return;
  for (const auto& entry : fs::directory_iterator(ROOT, ec)) {
    const std::string name = entry.path().filename().string();  // <kind>-<test pid>-<random>
    const auto first = name.find('-');
    // For pg-4242-Ab12Cd, first is 2, second is 7 and owner is 4242; names without two dashes or
    // with a non-numeric owner are left alone.
    const auto second = name.find('-', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string owner = name.substr(first + 1, second - first - 1);
    if (owner.empty() || owner.find_first_not_of("0123456789") != std::string::npos) continue;
    // A /proc entry means the owning test binary still runs, so its servers stay.
    if (fs::exists("/proc/" + owner)) continue;
    // server.pid holds the pid written by write_pid; postmaster.pid is PostgreSQL's own file,
    // whose first line is the postmaster pid.
    for (const char* pid_file : {"server.pid", "data/postmaster.pid"}) {
      std::ifstream in(entry.path() / pid_file);
      long pid = 0;
      // pid > 1 keeps kill away from 0 and -1, which signal whole groups, and from init.
      if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    fs::remove_all(entry.path(), ec);
  }
}

fs::path make_server_dir(const std::string& kind, const Account& account) {
  fs::create_directories(ROOT);
  ::chmod(ROOT.c_str(), 0711);  // the server users must reach their own directories below
  // Runs before the new directory is named; the name's <kind>-<pid>-XXXXXX form is what
  // stop_stale_servers parses, and this process is alive, so its own directories are never
  // removed.
  stop_stale_servers();
  std::string templ = (ROOT / (kind + "-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  // mkdtemp fills in XXXXXX in place and creates the directory with mode 0700, so after the chown
  // only the server user can enter it.
  if (!::mkdtemp(templ.data())) throw std::runtime_error("mkdtemp failed");
  if (account.switch_user && ::chown(templ.c_str(), account.uid, account.gid) != 0) {
    throw std::runtime_error("chown failed");
  }
  return templ;
}

// Read back by stop_stale_servers in a later run.
void write_pid(const fs::path& dir, pid_t pid) {
  std::ofstream(dir / "server.pid") << pid << "\n";
}

template <typename Ready>
void wait_ready(pid_t pid, const fs::path& log, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      throw std::runtime_error("the server exited while starting: " + read_all(log));
    }
    if (ready()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  throw std::runtime_error("the server did not start within 90 s: " + read_all(log));
}

// One started server: stopped and its directory removed at exit.
struct Running {
  // Filled in last by the start functions, once all setup succeeded; database_server hands out its
  // address.
  DbServer server;
  pid_t pid = -1;
  // Signal that asks the server to stop; start_postgres sets SIGINT, while MariaDB keeps SIGTERM.
  int stop_signal = SIGTERM;
  fs::path dir;

  // Asks the server to stop, polls every 50 ms for up to 30 s, then sends SIGKILL either way, and
  // removes the directory only afterwards. Because the start functions set pid right after spawn,
  // a throw during setup also stops the server through this destructor.
  ~Running() {
    if (pid > 0) {
      ::kill(pid, stop_signal);
      int status = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (::waitpid(pid, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, WNOHANG);
    }
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Order: admin password file, initdb, postgres, wait for a socket login, then the test role and
// database; any throw destroys running, which stops the server and removes its files.
std::unique_ptr<Running> start_postgres() {
  const Account account = account_of("postgres");
  auto running = std::make_unique<Running>();
  running->dir = make_server_dir("pg", account);
  const fs::path& d = running->dir;
  // For pid 4242 this is admin-4242; initdb sets it as the postgres password through --pwfile.
  const std::string admin_password = "admin-" + std::to_string(::getpid());
  {
    std::ofstream(d / "pw") << admin_password << "\n";
    // This process creates the file, so as root it must hand it to postgres for initdb to read it.
    if (account.switch_user && ::chown((d / "pw").c_str(), account.uid, account.gid) != 0)
      throw std::runtime_error("chown");
  }
  const fs::path log = d / "log";
  // Local socket logins are trusted so setup needs no password, while TCP logins, which the tests
  // use, must pass SCRAM.
  if (run_to_end({(PG_BIN / "initdb").string(), "-D", (d / "data").string(), "-U", "postgres", "--auth-local=trust",
                  "--auth-host=scram-sha-256", "--pwfile=" + (d / "pw").string(), "--no-sync"},
                 account, log) != 0) {
    throw std::runtime_error("initdb failed: " + read_all(log));
  }
  const int port = testsupport::free_loopback_port();
  // -k puts the socket in the server directory and listen_addresses limits TCP to loopback, so
  // parallel runs share no socket.
  running->pid = spawn({(PG_BIN / "postgres").string(), "-D", (d / "data").string(), "-c", "listen_addresses=127.0.0.1",
                        "-p", std::to_string(port), "-k", d.string(), "-c", "fsync=off"},
                       account, log);
  running->stop_signal = SIGINT;  // fast shutdown
  write_pid(d, running->pid);
  // The socket file's name includes the port, so a socket connection still needs the port.
  const std::string port_text = std::to_string(port);
  const std::string socket_dir = d.string();
  // A host that is a directory path makes libpq use the Unix socket there, which reaches the
  // trusted local login as postgres.
  auto local = [&]() {
    const char* keys[] = {"host", "port", "dbname", "user", nullptr};
    const char* values[] = {socket_dir.c_str(), port_text.c_str(), "postgres", "postgres", nullptr};
    return PQconnectdbParams(keys, values, 0);
  };
  wait_ready(running->pid, log, [&] {
    PGconn* conn = local();
    const bool ok = PQstatus(conn) == CONNECTION_OK;
    PQfinish(conn);
    return ok;
  });
  PGconn* conn = local();
  // Quotes the password as an SQL literal, so its quote and conninfo-like text reach the role
  // unchanged; the result must be freed with PQfreemem.
  char* password = PQescapeLiteral(conn, TEST_PASSWORD, std::strlen(TEST_PASSWORD));
  const std::string setup = std::string("CREATE ROLE corvane LOGIN PASSWORD ") + password;
  PQfreemem(password);
  // On failure the error text is copied before PQfinish frees the connection.
  for (const std::string& sql : {setup, std::string("CREATE DATABASE shop OWNER corvane")}) {
    PGresult* res = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(res) == PGRES_COMMAND_OK;
    PQclear(res);
    if (!ok) {
      const std::string message = PQerrorMessage(conn);
      PQfinish(conn);
      throw std::runtime_error("PostgreSQL setup failed: " + message);
    }
  }
  PQfinish(conn);
  running->server = {"postgresql", port, "shop", "corvane", TEST_PASSWORD};
  return running;
}

// Same order as PostgreSQL: install the data directory, start mariadbd, wait for a root socket
// login, then create the login, the database and the grant.
std::unique_ptr<Running> start_mariadb() {
  const Account account = account_of("mysql");
  auto running = std::make_unique<Running>();
  running->dir = make_server_dir("mariadb", account);
  const fs::path& d = running->dir;
  const fs::path log = d / "install.log";
  // A temporary directory of its own: parallel runs sharing /tmp trip over each other's temporary tables.
  const std::string tmp = (d / "tmp").string();
  fs::create_directory(tmp);
  if (account.switch_user && ::chown(tmp.c_str(), account.uid, account.gid) != 0) throw std::runtime_error("chown");
  // --no-defaults keeps system option files out, and the root authentication option selects the
  // root login that the passwordless socket connection below uses.
  std::vector<std::string> install = {"/usr/bin/mariadb-install-db",
                                      "--no-defaults",
                                      "--datadir=" + (d / "data").string(),
                                      "--tmpdir=" + tmp,
                                      "--auth-root-authentication-method=normal",
                                      "--skip-test-db"};
  // Only as root does the install need to be told which user owns the files.
  if (account.switch_user) install.push_back("--user=mysql");
  if (run_to_end(install, account, log) != 0) throw std::runtime_error("mariadb-install-db failed: " + read_all(log));
  const int port = testsupport::free_loopback_port();
  const std::string sock = (d / "sock").string();
  // Errors go to err.log, which wait_ready reports on failure, and standard output to out.log; the
  // socket and pid file stay inside the server directory.
  running->pid = spawn({"/usr/sbin/mariadbd", "--no-defaults", "--datadir=" + (d / "data").string(), "--socket=" + sock,
                        "--tmpdir=" + tmp, "--pid-file=" + (d / "pid").string(), "--port=" + std::to_string(port),
                        "--bind-address=127.0.0.1", "--skip-name-resolve", "--skip-log-bin",
                        "--innodb-buffer-pool-size=32M", "--log-error=" + (d / "err.log").string()},
                       account, d / "out.log");
  write_pid(d, running->pid);
  auto root = [&]() -> MYSQL* {
    MYSQL* mysql = mysql_init(nullptr);
    // Connects as root with no password through the socket and answers nullptr on any failure, so
    // wait_ready keeps polling.
    if (!mysql_real_connect(mysql, "localhost", "root", nullptr, nullptr, 0, sock.c_str(), 0)) {
      mysql_close(mysql);
      return nullptr;
    }
    return mysql;
  };
  wait_ready(running->pid, d / "err.log", [&] {
    MYSQL* mysql = root();
    if (mysql) mysql_close(mysql);
    return mysql != nullptr;
  });
  MYSQL* mysql = root();
  // mysql_real_escape_string needs room for twice the input plus a terminator and answers the
  // escaped length, which the resize keeps.
  std::string escaped(std::strlen(TEST_PASSWORD) * 2 + 1, '\0');
  escaped.resize(mysql_real_escape_string(mysql, escaped.data(), TEST_PASSWORD, std::strlen(TEST_PASSWORD)));
  for (const std::string& sql :
       {"CREATE USER 'corvane'@'127.0.0.1' IDENTIFIED BY '" + escaped + "'", std::string("CREATE DATABASE shop"),
        std::string("GRANT ALL ON *.* TO 'corvane'@'127.0.0.1'")}) {
    if (mysql_real_query(mysql, sql.data(), sql.size()) != 0) {
      const std::string message = mysql_error(mysql);
      mysql_close(mysql);
      throw std::runtime_error("MariaDB setup failed: " + message);
    }
  }
  mysql_close(mysql);
  running->server = {"mysql", port, "shop", "corvane", TEST_PASSWORD};
  return running;
}

}  // namespace

// The static maps live until exit, so the Running destructors stop each server then. Installation
// is checked before the caches, so missing programs answer through absent and never throw. A
// failed start rethrows its stored message on every later call, so it is not retried by each test.
// Any kind other than postgresql takes the MariaDB path.
const DbServer* database_server(const std::string& kind, std::string& absent) {
  static std::map<std::string, std::unique_ptr<Running>> servers;  // stopped at exit
  static std::map<std::string, std::string> failures;
  if (kind == "postgresql" && !fs::exists(PG_BIN / "postgres")) {
    absent = "PostgreSQL 15 server programs are not installed (" + (PG_BIN / "postgres").string() + ")";
    return nullptr;
  }
  if (kind == "mysql" && (!fs::exists("/usr/sbin/mariadbd") || !fs::exists("/usr/bin/mariadb-install-db"))) {
    absent = "MariaDB server programs are not installed (/usr/sbin/mariadbd)";
    return nullptr;
  }
  if (const auto it = servers.find(kind); it != servers.end()) return &it->second->server;
  if (const auto it = failures.find(kind); it != failures.end()) throw std::runtime_error(it->second);
  try {
    auto running = kind == "postgresql" ? start_postgres() : start_mariadb();
    // Taken before the move; the Running stays on the heap, so the pointer holds while the map
    // keeps it.
    const DbServer* server = &running->server;
    servers[kind] = std::move(running);
    return server;
  } catch (const std::exception& error) {
    failures[kind] = error.what();
    throw;
  }
}

}  // namespace dbtest
