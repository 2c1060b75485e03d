// Test support: loopback ports for servers a test starts, or for addresses
// that must refuse connections.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform::testing {

// A socket listening on a loopback port that the kernel picks; the port goes
// to `*port`.
inline int ListenOnLoopback(int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 16);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// A loopback port the kernel just handed out and nothing listens on. Another
// process could take it before the caller does; tests accept that small race.
inline int UnusedLoopbackPort() {
  int port = 0;
  ::close(ListenOnLoopback(&port));
  return port;
}

}  // namespace platform::testing
