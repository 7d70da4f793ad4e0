#pragma once
// Loopback helpers for tests and benchmarks that run servers.

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on at the moment of the call.
int free_loopback_port();

}  // namespace testsupport
