#pragma once
// A scripted HTTP server on loopback for download and engine tests: files served with Range and
// faults (throttle, stall or drop after N bytes, an error status), fixed answers for other routes,
// and a log of every request. Runs on threads of the test process; one connection per request.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// How a file is served; faults apply to every request until changed.
struct FileFault {
  int status = 0;                 // answer this status with an empty body instead of the file
  std::int64_t stall_after = -1;  // send this many bytes, then nothing until the server stops
  std::int64_t drop_after = -1;   // send this many bytes, then close the connection
  int throttle_kib_per_s = 0;     // 0: as fast as the socket takes it
  bool ignore_range = false;      // answer 200 with the whole file even when a Range was asked
};

// A fixed answer of a route.
struct ScriptedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool stall = false;  // accept the request and never answer
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class ScriptedServer {
 public:
  ScriptedServer();
  ~ScriptedServer();  // stops stalls, closes the socket and joins every thread
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path) const;

  void add_file(const std::string& path, std::string content);
  void set_fault(const std::string& path, FileFault fault);
  void set_reply(const std::string& method, const std::string& path, ScriptedReply reply);

  std::vector<LoggedRequest> requests() const;
  // Requests whose path is `path` (the query excluded).
  std::vector<LoggedRequest> requests_for(const std::string& path) const;

 private:
  void accept_loop();
  void serve(int fd);
  void serve_file(int fd, const LoggedRequest& request, const std::string& content, const FileFault& fault);
  bool wait_stopped(int ms);

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable stopped_;
  std::map<std::string, std::string> files_;
  std::map<std::string, FileFault> faults_;
  std::map<std::string, ScriptedReply> replies_;  // "METHOD path"
  std::vector<LoggedRequest> log_;
  std::vector<std::thread> connections_;
  std::vector<int> open_fds_;
  std::thread acceptor_;
};

}  // namespace testsupport
