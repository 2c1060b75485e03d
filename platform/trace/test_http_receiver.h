/*
 * Runs a minimal HTTP/1.1 server on a loopback port for tests, recording each request and
 * answering with a settable status and an empty body. One background thread accepts connections
 * one at a time and serves keep-alive requests on each. The mutex guards the recorded requests,
 * the reply status and the open client socket. The destructor shuts that socket down to unblock
 * the thread before joining it.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/mutex.h"

// A small HTTP/1.1 receiver for tests of the code that posts to collectors
// and report URLs.
namespace platform::testing_util {

// One finished request as the receiver saw it.
struct Received {
  std::string method, path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// A small HTTP/1.1 collector on a loopback port answering every request with
// `status`.
class HttpReceiver {
 public:
  // Port 0 in the zeroed address lets the system pick a free port, which getsockname then reads
  // back.
  explicit HttpReceiver(int status = 200, std::string reason = "X") : status_(status), reason_(std::move(reason)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 8);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, after fd_ and port_ are set.
    thread_ = std::thread([this] { Accept(); });
  }
  ~HttpReceiver() {
    {
      platform::MutexLock lock(mu_);
      stopping_ = true;
      if (client_ >= 0) {
        ::shutdown(client_, SHUT_RDWR);  // the exporter keeps its connection alive
      }
    }
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  void set_status(int s, std::string reason = "X") {
    platform::MutexLock lock(mu_);
    status_ = s;
    reason_ = std::move(reason);
  }
  // Returns a copy, so the caller may read it unlocked.
  std::vector<Received> requests() {
    platform::MutexLock lock(mu_);
    return requests_;
  }

 private:
  void Accept() {
    while (true) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) {
        return;
      }
      {
        platform::MutexLock lock(mu_);
        // Checked under the lock the destructor holds while setting stopping_, so a connection
        // accepted during shutdown is closed unserved.
        if (stopping_) {
          ::close(c);
          return;
        }
        client_ = c;
      }
      Serve(c);
      platform::MutexLock lock(mu_);
      client_ = -1;
      ::close(c);
    }
  }
  void Serve(int c) {
    std::string buf;
    char chunk[8192];
    while (true) {
      size_t end;
      // Reads until the blank line ending the headers; earlier reads may already hold it.
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          return;
        }
        buf.append(chunk, n);
      }
      Received r;
      std::string head = buf.substr(0, end);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      r.method = first.substr(0, first.find(' '));
      // Takes the text between the first and last space, so "POST /v1/traces HTTP/1.1" gives
      // "/v1/traces".
      r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
      size_t pos = line_end;
      // pos points at the CRLF before each header line, and lines without ':' are skipped.
      while (pos != std::string::npos && pos < head.size()) {
        size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string key = line.substr(0, colon);
          for (auto& ch : key) {
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
          }
          r.headers[key] = line.substr(line.find_first_not_of(' ', colon + 1));
        }
        pos = next;
      }
      // Without Content-Length the body is empty.
      size_t length = std::stoul(r.headers.count("content-length") ? r.headers["content-length"] : "0");
      // Drops the headers and blank line; bytes already read past them start the body.
      buf.erase(0, end + 4);
      while (buf.size() < length) {
        ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          return;
        }
        buf.append(chunk, n);
      }
      r.body = buf.substr(0, length);
      // Anything left belongs to the next request on this connection.
      buf.erase(0, length);
      std::string resp;
      {
        platform::MutexLock lock(mu_);
        requests_.push_back(std::move(r));
        // Built under the lock so a concurrent set_status applies whole to the next reply.
        resp = "HTTP/1.1 " + std::to_string(status_) + " " + reason_ + "\r\nContent-Length: 0\r\n\r\n";
      }
      ::send(c, resp.data(), resp.size(), MSG_NOSIGNAL);
    }
  }

  int fd_;
  int port_;
  platform::Mutex mu_;
  int status_ ABSL_GUARDED_BY(mu_);
  std::string reason_ ABSL_GUARDED_BY(mu_);
  int client_ ABSL_GUARDED_BY(mu_) = -1;
  bool stopping_ ABSL_GUARDED_BY(mu_) = false;
  std::vector<Received> requests_ ABSL_GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace platform::testing_util
