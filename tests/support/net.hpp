#pragma once
// Loopback helpers for tests and benchmarks that run servers.

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_loopback_port();

// A socket listening on 127.0.0.1 at a port the kernel picks; `port` receives it. Throws
// std::runtime_error when that fails. The caller owns the descriptor.
int listen_on_loopback(int backlog, int& port);

}  // namespace testsupport
