// A silent test program: listens on 127.0.0.1:<port> until signalled.
// Usage: dockhand_test_listener <port> [--ignore-term] [--marker <file>] [--say <text>]
// With --marker, SIGTERM writes "TERM" into the file first; with --ignore-term, SIGTERM is ignored;
// --say prints the text on standard output before listening.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const char* g_marker = nullptr;

void on_term(int) {
  if (g_marker) {
    int fd = ::open(g_marker, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ssize_t ignored = ::write(fd, "TERM", 4);
      (void)ignored;
      ::close(fd);
    }
  }
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int port = std::atoi(argv[1]);
  bool ignore_term = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ignore-term") == 0) ignore_term = true;
    if (std::strcmp(argv[i], "--marker") == 0 && i + 1 < argc) g_marker = argv[++i];
    if (std::strcmp(argv[i], "--say") == 0 && i + 1 < argc) {
      std::string line = std::string(argv[++i]) + "\n";
      ssize_t ignored = ::write(1, line.data(), line.size());
      (void)ignored;
    }
  }
  signal(SIGTERM, ignore_term ? SIG_IGN : on_term);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 3;
  if (::listen(fd, 16) != 0) return 4;
  for (;;) {
    int client = ::accept(fd, nullptr, nullptr);
    if (client >= 0) ::close(client);
  }
}
