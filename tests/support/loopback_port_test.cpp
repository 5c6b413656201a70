#include "support/loopback_port.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace tavren::test_support {
namespace {

int bound_socket(unsigned short port, bool reuse, bool listen) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if ((reuse && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0) ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      (listen && ::listen(fd, 4) != 0)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

unsigned short port_of(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

// Between handing out the port and the server binding it, no other socket of the machine
// (another test's under ctest -j) may be given it; the server itself still can bind it.
TEST(FreeLoopbackPort, StaysReservedForTheServerThatBindsIt) {
  const unsigned short port = free_loopback_port();
  for (int i = 0; i < 200; ++i) {
    const int other = bound_socket(0, false, false);
    ASSERT_GE(other, 0) << std::strerror(errno);
    EXPECT_NE(port_of(other), port);
    ::close(other);
  }
  const int plain = bound_socket(port, false, false);
  EXPECT_LT(plain, 0) << "another socket was given the port";
  if (plain >= 0) ::close(plain);

  // Nothing listens yet; then a server binding as ours does listens on it.
  const int early = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(port);
  EXPECT_NE(::connect(early, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0);
  ::close(early);
  const int server = bound_socket(port, true, true);
  ASSERT_GE(server, 0) << std::strerror(errno);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&target), sizeof(target)), 0)
      << std::strerror(errno);
  ::close(client);
  ::close(server);
}

}  // namespace
}  // namespace tavren::test_support
