// A loopback port for a test to hand to something that binds it later.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace tavren::test_support {

// A port of 127.0.0.1 kept for this test process until it ends. Closing the socket that
// found it would let the system hand the port to another test's socket under ctest -j
// before the server under test binds it; instead the socket stays bound, with
// SO_REUSEADDR and never listening. The system then gives the port to no other socket (no
// bind to port 0, no outgoing connection), a server that binds with SO_REUSEADDR, as ours
// does, can still bind and listen on it, and until one does a connection is refused.
// Throws when no socket can be bound.
inline unsigned short free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("no socket for a loopback port");
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof(address);
  unsigned short port = 0;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) == 0 &&
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  if (port == 0) {
    ::close(fd);
    throw std::runtime_error("no free loopback port");
  }
  return port;  // the socket is left open on purpose: it holds the port
}

}  // namespace tavren::test_support
