// Plain Winsock on 127.0.0.1 for the Win32 tests: a port where nothing listens, a listener that
// never answers, and a server that answers one request with given bytes and keeps the request.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <future>
#include <string>
#include <thread>

namespace halvenor::testing {

class Winsock {
 public:
  Winsock() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~Winsock() {
    if (ok_) {
      WSACleanup();
    }
  }
  Winsock(const Winsock&) = delete;
  Winsock& operator=(const Winsock&) = delete;

 private:
  bool ok_ = false;
};

// A TCP socket bound to a free loopback port; listening when asked.
class LoopbackSocket {
 public:
  explicit LoopbackSocket(bool listening) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (socket_ == INVALID_SOCKET ||
        ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (listening && ::listen(socket_, 8) != 0)) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~LoopbackSocket() { close(); }
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  int port() const { return port_; }
  SOCKET get() const { return socket_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void close() {
    if (socket_ != INVALID_SOCKET) {
      ::closesocket(socket_);
      socket_ = INVALID_SOCKET;
    }
  }

 private:
  Winsock winsock_;
  SOCKET socket_ = INVALID_SOCKET;
  int port_ = 0;
};

// A loopback URL whose port was free a moment ago: a connection there is refused.
inline std::string unused_loopback_url() {
  LoopbackSocket probe(false);
  return probe.url();
}

// Accepts one connection, reads the request head (and a body of the announced length), keeps it
// and answers with `answer`; then closes the connection.
class OneRequestServer {
 public:
  explicit OneRequestServer(std::string answer) : listener_(true) {
    request_ = std::async(std::launch::async, [this, reply = std::move(answer)] {
      SOCKET client = ::accept(listener_.get(), nullptr, nullptr);
      if (client == INVALID_SOCKET) {
        return std::string();
      }
      std::string request;
      char buffer[4096];
      for (;;) {
        // Not an HTTP request at all (a TLS handshake, say): answered at once all the same.
        if (!request.empty() && (request[0] < 'A' || request[0] > 'Z')) {
          break;
        }
        const std::size_t head_end = request.find("\r\n\r\n");
        if (head_end != std::string::npos &&
            request.size() >= head_end + 4 + body_length(request)) {
          break;
        }
        const int count = ::recv(client, buffer, sizeof buffer, 0);
        if (count <= 0) {
          break;
        }
        request.append(buffer, static_cast<std::size_t>(count));
      }
      ::send(client, reply.data(), static_cast<int>(reply.size()), 0);
      ::shutdown(client, SD_SEND);
      ::closesocket(client);
      return request;
    });
  }
  ~OneRequestServer() {
    listener_.close();  // ends a wait in accept() when no request came
    if (request_.valid()) {
      request_.wait();
    }
  }
  OneRequestServer(const OneRequestServer&) = delete;
  OneRequestServer& operator=(const OneRequestServer&) = delete;

  std::string url() const { return listener_.url(); }
  // The request as it arrived, byte for byte.
  std::string request() { return request_.get(); }

 private:
  static std::size_t body_length(const std::string& request) {
    const std::string name = "\r\nContent-Length: ";
    const std::size_t at = request.find(name);
    if (at == std::string::npos) {
      return 0;
    }
    return std::stoul(request.substr(at + name.size()));
  }

  LoopbackSocket listener_;
  std::future<std::string> request_;
};

}  // namespace halvenor::testing
