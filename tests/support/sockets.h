#pragma once

// The few socket calls the backend double needs, the same on Winsock 2 and on POSIX: a socket
// type, closing, polling, non-blocking mode, error codes and a way to wake a poll from another
// thread. Sockets are never inherited by child processes, so a test that starts one cannot keep
// the double's port open.

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#endif

#include <cstddef>
#include <stdexcept>
#include <string>
#include <system_error>

namespace halvenor::testing::sockets {

#ifdef _WIN32

using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
inline constexpr int kShutdownSend = SD_SEND;
inline constexpr int kShutdownBoth = SD_BOTH;
inline constexpr int kSendFlags = 0;

inline int last_error() {
  return ::WSAGetLastError();
}
inline bool try_again(int error) {
  return error == WSAEWOULDBLOCK || error == WSAEINTR;
}
inline bool interrupted(int error) {
  return error == WSAEINTR;
}
inline bool out_of_descriptors(int error) {
  return error == WSAEMFILE || error == WSAENOBUFS;
}
inline std::string error_text(int error) {
  return std::system_category().message(error) + " (" + std::to_string(error) + ")";
}

// Winsock needs starting once per process; it is left running until the process ends, since
// doubles come and go all through a test run.
inline void start() {
  static const int started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data);
  }();
  if (started != 0) {
    throw std::runtime_error("backend double: WSAStartup: " + error_text(started));
  }
}

inline Socket open_socket(int type, int protocol) {
  start();
  return ::WSASocketW(AF_INET, type, protocol, nullptr, 0,
                      WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

inline void close_socket(Socket socket) {
  ::closesocket(socket);
}

inline int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::WSAPoll(fds, static_cast<ULONG>(count), timeout_ms);
}

// Accepted sockets do not reliably take over the listener's settings; both are set again.
inline Socket accept_connection(Socket listener) {
  const Socket socket = ::accept(listener, nullptr, nullptr);
  if (socket == kNoSocket) {
    return socket;
  }
  ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
  u_long on = 1;
  ::ioctlsocket(socket, FIONBIO, &on);
  return socket;
}

inline int receive(Socket socket, char* buffer, std::size_t size) {
  return ::recv(socket, buffer, static_cast<int>(size), 0);
}

inline int send_bytes(Socket socket, const char* bytes, std::size_t size) {
  return ::send(socket, bytes, static_cast<int>(size), kSendFlags);
}

// Options for a socket bound to a fixed port. Windows' SO_REUSEADDR would let another socket
// take a port that is in use, so nothing is set here: Windows already lets a listener bind a
// port whose earlier connections are still in TIME_WAIT.
inline void allow_rebinding(Socket) {}

#else

using Socket = int;
inline constexpr Socket kNoSocket = -1;
inline constexpr int kShutdownSend = SHUT_WR;
inline constexpr int kShutdownBoth = SHUT_RDWR;
// A peer that went away must give an error, not SIGPIPE.
inline constexpr int kSendFlags = MSG_NOSIGNAL;

inline int last_error() {
  return errno;
}
inline bool try_again(int error) {
  return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}
inline bool interrupted(int error) {
  return error == EINTR;
}
inline bool out_of_descriptors(int error) {
  return error == EMFILE || error == ENFILE;
}
inline std::string error_text(int error) {
  return std::generic_category().message(error);
}

inline Socket open_socket(int type, int protocol) {
  return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
}

inline void close_socket(Socket socket) {
  ::close(socket);
}

inline int poll_sockets(pollfd* fds, std::size_t count, int timeout_ms) {
  return ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
}

inline Socket accept_connection(Socket listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

inline int receive(Socket socket, char* buffer, std::size_t size) {
  return static_cast<int>(::recv(socket, buffer, size, 0));
}

inline int send_bytes(Socket socket, const char* bytes, std::size_t size) {
  return static_cast<int>(::send(socket, bytes, size, kSendFlags));
}

// The earlier listening period leaves connections in TIME_WAIT on the port, which would
// otherwise keep the next bind from succeeding for a minute.
inline void allow_rebinding(Socket socket) {
  int on = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
}

#endif

inline std::runtime_error failure(const std::string& what, int error = last_error()) {
  return std::runtime_error("backend double: " + what + ": " + error_text(error));
}

// Wakes every poll that includes poll_socket(), from any thread, and stays signalled: a
// datagram the waker sends to itself on loopback is never read, so the socket stays readable.
// (Winsock cannot poll pipes, so a pipe will not do there.)
class Waker {
 public:
  Waker() {
    socket_ = open_socket(SOCK_DGRAM, IPPROTO_UDP);
    if (socket_ == kNoSocket) {
      throw failure("wake socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::connect(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      const auto error = failure("wake socket");
      close_socket(socket_);
      throw error;
    }
  }
  ~Waker() { close_socket(socket_); }
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  Socket poll_socket() const { return socket_; }

  void wake() const {
    const char byte = 'x';
    while (send_bytes(socket_, &byte, 1) < 0 && interrupted(last_error())) {
    }
  }

 private:
  Socket socket_ = kNoSocket;
};

}  // namespace halvenor::testing::sockets
