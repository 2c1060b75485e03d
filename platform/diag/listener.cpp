#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <thread>

#include "platform/diag/diag.h"
#include "platform/http/server.h"

namespace platform::diag {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kMaxConnections = 16;
constexpr size_t kMaxBody = 1 << 20;
constexpr timeval kIoTimeout{30, 0};

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexValue(s[i + 1]) << 4 | HexValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::string Request::Param(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    size_t eq = pair.find('=');
    if (Unescape(pair.substr(0, eq)) == name) {
      return eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    q.remove_prefix(amp + 1);
  }
  return {};
}

struct Listener::State {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::vector<Route> routes;
  std::atomic<int> connections{0};
  std::atomic<bool> stopping{false};
  std::thread thread;
  int port = 0;

  const Route* Find(const std::string& path) const {
    const Route* best = nullptr;
    for (const auto& r : routes) {
      if (r.path == path) {
        return &r;
      }
      if (r.prefix && path.starts_with(r.path) && (!best || r.path.size() > best->path.size())) {
        best = &r;
      }
    }
    return best;
  }

  void Serve(tcp::socket sock) {
    int fd = sock.native_handle();
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kIoTimeout, sizeof kIoTimeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kIoTimeout, sizeof kIoTimeout);
    boost::system::error_code ec;
    auto peer = sock.remote_endpoint(ec);
    std::string ip = ec ? "" : peer.address().to_string();
    boost::beast::flat_buffer buf;
    while (!stopping.load()) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(kMaxBody);
      http::read(sock, buf, parser, ec);
      if (ec) {
        return;
      }
      auto& req = parser.get();
      Request r;
      r.method = std::string(req.method_string());
      std::string_view target = req.target();
      size_t q = target.find('?');
      r.path = Unescape(target.substr(0, q));
      if (q != std::string_view::npos) {
        r.query = std::string(target.substr(q + 1));
      }
      r.remote_ip = ip;
      r.body = std::move(req.body());
      Response out;
      if (const Route* route = Find(r.path)) {
        out = route->handler(r);
      } else {
        out = {404, "text/plain; charset=utf-8", "404 page not found\n"};
      }
      http::response<http::string_body> resp{static_cast<http::status>(out.status), req.version()};
      resp.set(http::field::content_type, out.content_type);
      resp.body() = std::move(out.body);
      resp.keep_alive(req.keep_alive());
      resp.prepare_payload();
      http::write(sock, resp, ec);
      if (ec || !resp.keep_alive()) {
        return;
      }
    }
  }
};

std::shared_ptr<Listener> Listener::Start(const std::string& host, int64_t port, std::vector<Route> routes,
                                          std::string* error) {
  if (Error err = ::platform::http::CheckListenPort(host + ":" + std::to_string(port), port)) {
    *error = ErrorText(err);
    return nullptr;
  }
  auto st = std::make_shared<State>();
  st->routes = std::move(routes);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) {
    tcp::resolver resolver(st->io);
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec || results.empty()) {
      *error = "listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message();
      return nullptr;
    }
    addr = results.begin()->endpoint().address();
  }
  tcp::endpoint ep(addr, static_cast<uint16_t>(port));
  st->acceptor.open(ep.protocol(), ec);
  if (!ec) {
    st->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    st->acceptor.bind(ep, ec);
  }
  if (!ec) {
    st->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  }
  if (ec) {
    *error = "listen tcp " + host + ":" + std::to_string(port) + ": " + ec.message();
    return nullptr;
  }
  st->port = st->acceptor.local_endpoint().port();
  st->thread = std::thread([st] {
    while (!st->stopping.load()) {
      boost::system::error_code aec;
      tcp::socket sock(st->io);
      st->acceptor.accept(sock, aec);
      if (aec) {
        if (st->stopping.load()) {
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));  // e.g. out of descriptors
        continue;
      }
      if (st->connections.fetch_add(1) >= kMaxConnections) {
        st->connections.fetch_sub(1);
        continue;  // closes the socket
      }
      std::thread([st, s = std::move(sock)]() mutable {
        st->Serve(std::move(s));
        st->connections.fetch_sub(1);
      }).detach();
    }
  });
  return std::shared_ptr<Listener>(new Listener(std::move(st)));
}

Listener::~Listener() {
  Stop();
}

int Listener::Port() const {
  return state_->port;
}

void Listener::Stop() {
  if (state_->stopping.exchange(true)) {
    return;
  }
  // Wakes the blocking accept.
  ::shutdown(state_->acceptor.native_handle(), SHUT_RDWR);
  if (state_->thread.joinable()) {
    state_->thread.join();
  }
  boost::system::error_code ec;
  state_->acceptor.close(ec);
}

}  // namespace platform::diag
