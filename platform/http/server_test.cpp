/*
 * Runs the HTTP/1.1 server end to end over loopback. Each fixture test starts a Server on a free
 * port through ServerTest::Start, which runs Serve on its own thread. Tests then drive the server
 * with either a libcurl Client, for well-formed traffic, keep-alive and TLS, or a RawConn socket,
 * for pipelining, broken framing, stalls and closes. Echo is the usual route entry; it writes the
 * request fields the server filled in into the body, so tests read parsing results as "name=value"
 * substrings. Both clients fill a Reply whose header names ParseHeaderLine has lower-cased.
 * TearDown shuts the server down and requires Serve to have returned without error.
 */
#include "platform/http/server.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/core/text.h"

namespace platform::http {
namespace {

using namespace std::chrono_literals;

// Upper bound for waits on the network, so that a broken server fails the
// test instead of hanging it. Nothing asserts on elapsed time.
constexpr int kSafetySeconds = 10;

// Result shape shared by both clients; status stays 0 when no response could be read.
struct Reply {
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // Read from curl's connect count: 0 means the request went over a kept-alive connection.
  long connects = 0;  // new connections curl opened for this request
};

// Lines without a colon, such as the status line or the blank line ending the head, are skipped. A
// repeated name overwrites the earlier value, so the last one wins. Example: "Content-Length:
// 4\r\n" is stored as "content-length" with the value "4" after trimming.
void ParseHeaderLine(std::string_view line, std::map<std::string, std::string>* out) {
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  std::string value(line.substr(colon + 1));
  while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
  (*out)[platform::LowerAscii(line.substr(0, colon))] = value;
}

// A libcurl client; one handle keeps its connection alive between requests.
class Client {
 public:
  // One easy handle serves every Do call, so options set by one call stay on the handle for the
  // next; that is why Do resets the method-related options each time.
  Client() : curl_(curl_easy_init()) {}
  ~Client() { curl_easy_cleanup(curl_); }

  // Failures are reported through EXPECT rather than returned. The status is still read afterwards
  // and stays 0 when no response arrived. `headers` is taken by value, so appending to it below
  // leaves the caller's vector untouched.
  Reply Do(const std::string& method, const std::string& url, const std::string& body = "",
           std::vector<std::string> headers = {}) {
    Reply r;
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    // For HEAD, curl must not wait for a body even though the answer carries a Content-Length.
    curl_easy_setopt(curl_, CURLOPT_NOBODY, method == "HEAD" ? 1L : 0L);
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, static_cast<long>(kSafetySeconds));
    // Peer and host checks are off because the HTTPS test serves a throw-away self-signed
    // certificate.
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 0L);
    // A POST with an empty body still goes through here, so it is sent with Content-Length 0; the
    // routing test checks "cl=0". `body` is a reference that outlives the perform call, which
    // keeps the POSTFIELDS pointer valid.
    if (!body.empty() || method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    } else {
      // Puts the reused handle back to a bodiless request after an earlier POST on it; the custom
      // method is applied again after that.
      curl_easy_setopt(curl_, CURLOPT_HTTPGET, method == "HEAD" ? 0L : 1L);
      curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_slist* list = nullptr;
    // An empty "Expect:" header stops curl from sending Expect: 100-continue, so POST bodies go
    // out at once.
    headers.push_back("Expect:");
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(
        curl_, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
          static_cast<std::string*>(ud)->append(p, s * n);
          return s * n;
        });
    // r lives until Do returns, so the pointer stays valid for the whole perform.
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(
        curl_, CURLOPT_HEADERFUNCTION, +[](char* p, size_t s, size_t n, void* ud) {
          ParseHeaderLine(std::string_view(p, s * n), static_cast<std::map<std::string, std::string>*>(ud));
          return s * n;
        });
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &r.headers);
    CURLcode rc = curl_easy_perform(curl_);
    // The handle keeps the freed list's pointer, but every Do installs a new list before its next
    // perform.
    curl_slist_free_all(list);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << method << " " << url;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    // Keep-alive and HTTPS tests compare this against 1 for the first request and 0 for each later
    // one.
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.connects);
    return r;
  }

 private:
  CURL* curl_;
};

// A plain socket for what well-behaved clients never send.
class RawConn {
 public:
  // A failed connect is recorded rather than thrown, so the shutdown test can probe whether the
  // listener is gone. SO_RCVTIMEO bounds each recv at kSafetySeconds; a timed-out recv fails
  // without setting eof_.
  explicit RawConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{kSafetySeconds, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawConn() { Close(); }
  // Safe to call twice; fd_ is -1 after the first call, so the destructor does nothing more.
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  bool connected() const { return connected_; }
  // True only when one send call took all of data. MSG_NOSIGNAL turns writing to a closed socket
  // into an error instead of SIGPIPE, which the trickle test relies on to notice that it was cut.
  bool Send(std::string_view data) {
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
  }

  // Reads one response (Content-Length framed). Status 0: the connection
  // closed or stalled first.
  Reply ReadResponse(bool head_only = false) {
    Reply r;
    size_t end;
    // Buffers until the blank line that ends the head. Bytes beyond the current response stay in
    // buf_, which lets pipelined answers be read one per call.
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    // head keeps the CRLF of its last header line, so the loop below finds an end for every line;
    // erasing end+4 also drops the blank line. Example: for "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n",
    // head is "HTTP/1.1 200 OK\r\nA: 1\r\n".
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    // "HTTP/1.1 " is nine characters, so the three-digit code starts at offset 9.
    r.status = std::stol(head.substr(9, 3));
    size_t pos = head.find("\r\n") + 2;
    while (pos < head.size()) {
      size_t eol = head.find("\r\n", pos);
      ParseHeaderLine(std::string_view(head).substr(pos, eol - pos), &r.headers);
      pos = eol + 2;
    }
    // HEAD answers carry the length of the body a GET would get but send no body, so head_only
    // reads none. Responses without Content-Length are read as bodiless.
    size_t len = r.headers.count("content-length") && !head_only ? std::stoul(r.headers["content-length"]) : 0;
    while (buf_.size() < len) {
      // A connection that ends before the whole body has arrived yields an empty Reply with status
      // 0, not a partial one.
      if (!Fill()) return Reply{};
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
    return r;
  }

  // True when the server closed the connection (no further bytes came).
  bool ClosedByPeer() {
    // Drains until recv fails. True only when that failure was a close or reset and nothing
    // arrived, so leftover bytes or a recv timeout on an open connection both give false.
    while (Fill()) {
    }
    return eof_ && buf_.empty();
  }

 private:
  // One recv of up to 4096 bytes. False on close, reset, error or timeout, but only a zero read or
  // ECONNRESET marks eof_.
  bool Fill() {
    char tmp[4096];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    // A reset counts as a close: a server that closes while it still has unread client bytes in
    // its socket usually resets the connection.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) eof_ = true;
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// Answers with what the server put into the request.
void Echo(const ExchangePtr& ex, Done done) {
  const Request& r = *ex->req;
  // Each field is a "name=value" line in a fixed order, so tests search for substrings such as
  // "route=/from/:name".
  std::string out =
      "method=" + r.method + "\npath=" + r.path + "\nroute=" + r.route_path + "\nquery=" + r.raw_query + "\nparams=";
  for (const auto& [k, v] : r.params) out += k + ":" + v + ";";
  // "none" when the request had no Content-Length, as with chunked bodies.
  out += "\ncl=" + (r.content_length ? std::to_string(*r.content_length) : std::string("none"));
  // The flags print as "0" or "1".
  out += "\nunread=" + std::to_string(r.body_unread) + "\ntls=" + std::to_string(r.tls);
  out += "\nremote=" + r.remote_addr + "\nheaders=";
  // Fields come out as the server stored them; the trailer test relies on them keeping arrival
  // order and spelling.
  for (const auto& [k, v] : r.headers.All()) out += k + ":" + v + ";";
  out += "\nbody=" + r.body;
  // Lets HEAD tests confirm that the entry ran even though no body is read.
  ex->resp.headers.Set("X-Echo", "1");
  ex->resp.Write(out);
  // Echo answers before it returns, so it also fits routes registered as kInline.
  done(nullptr);
}

class ServerTest : public ::testing::Test {
 protected:
  // Binds to loopback; the port stays as opts gives it, normally 0 for a free one. Every route
  // gets the same entry and completion mode. A failed ASSERT here returns only from Start, not
  // from the test body.
  void Start(ServerOptions opts, std::vector<std::pair<std::string, std::string>> routes = {{"GET", "/echo"}},
             Next entry = Echo, Server::Completion completion = Server::Completion::kMayWait) {
    opts.host = "127.0.0.1";
    server_ = std::make_unique<Server>(opts);
    for (const auto& [m, p] : routes) {
      ASSERT_TRUE(server_->AddRoute(m, p, entry, completion).ok());
    }
    // Serve blocks until Shutdown, so it runs on its own thread. served_ is set after it returns,
    // so the shutdown test can check that Serve is still running.
    serving_ = std::thread([this] {
      serve_err_ = server_->Serve();
      served_ = true;
    });
    // Blocks until the listener is bound; 0 means Serve failed or the server was shut down first.
    port_ = server_->WaitListening();
    ASSERT_GT(port_, 0);
  }

  // Also runs after tests that shut the server down and joined serving_ themselves; joinable keeps
  // the join from happening twice.
  void TearDown() override {
    if (server_) {
      server_->Shutdown();
      if (serving_.joinable()) {
        serving_.join();
      }
      EXPECT_TRUE(serve_err_.ok()) << ErrorText(serve_err_);
      EXPECT_TRUE(served_);
    }
  }

  std::string Url(const std::string& path, const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  std::unique_ptr<Server> server_;
  std::thread serving_;
  Error serve_err_;
  // Atomic because the serving thread writes it while the test thread reads it.
  std::atomic<bool> served_{false};
  int port_ = 0;
};

TEST_F(ServerTest, RoutesRequestsAndAnswersMisses) {
  ServerOptions opts;
  // Two I/O threads, so connections may be handled by different loops.
  opts.io_threads = 2;
  Start(opts, {{"POST", "/add-actions"}, {"GET", "/from/:name"}, {"GET", "/get-actions"}, {"PUT", "/get-actions"}});
  Client c;
  // body_has lists Echo substrings that must appear. A non-null allow means a 405 answer carrying
  // that Allow value. The cases cover percent escapes decoded in the path before routing, a
  // trailing slash and dot segments still matching the route while path keeps the slash,
  // case-sensitive paths, and a parameter that must fill exactly one non-empty segment.
  const struct {
    const char* method;
    const char* path;
    long status;
    std::vector<const char*> body_has;
    const char* allow;
  } cases[] = {
      {"GET", "/from/you?x=1&y=%20", 200, {"route=/from/:name", "params=name:you;", "query=x=1&y=%20"}, nullptr},
      {"GET", "/from/y%6fu", 200, {"path=/from/you", "params=name:you;"}, nullptr},
      {"GET", "/get-actions/", 200, {"path=/get-actions/", "route=/get-actions"}, nullptr},
      {"GET", "//x/../get-actions", 200, {"route=/get-actions"}, nullptr},
      {"POST", "/add-actions", 200, {"method=POST", "cl=0"}, nullptr},
      {"GET", "/add-actions", 405, {}, "POST"},
      {"POST", "/get-actions", 405, {}, "GET, PUT"},
      {"GET", "/Get-Actions", 404, {}, nullptr},
      {"GET", "/from/", 404, {}, nullptr},
      {"GET", "/from/you/me", 404, {}, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.method) + " " + tc.path);
    Reply r = c.Do(tc.method, Url(tc.path));
    EXPECT_EQ(r.status, tc.status);
    for (const char* want : tc.body_has) EXPECT_NE(r.body.find(want), std::string::npos) << r.body;
    // Misses go to the default NotFoundPage entry, since the fixture never calls SetNotFound.
    if (tc.status == 404) {
      EXPECT_EQ(r.body, "404 page not found\n");
      EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r.headers["x-content-type-options"], "nosniff");
    }
    // A path that exists under other methods answers 405 with no body, listing the methods
    // registered for it, here GET then PUT.
    if (tc.allow) {
      EXPECT_EQ(r.headers["allow"], tc.allow);
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.headers["content-length"], "0");
    }
  }
}

// A byte outside ASCII is routed alike whether the client escaped it or sent
// it raw; a raw control byte cannot stand in a request line at all.
TEST_F(ServerTest, RawAndEscapedBytesInTargetsFollowOneRule) {
  Start(ServerOptions{}, {{"GET", "/from/:name"}});
  // Each target is sent once raw and once percent-escaped. The outcomes must match, except for the
  // control byte: raw it is refused with 400, escaped it is decoded into the parameter.
  const struct {
    const char* name;
    std::string raw;
    long raw_status;
    std::string escaped;
    long escaped_status;
    std::string body_has;
  } cases[] = {
      {"parameter", "/from/\xffyou", 200, "/from/%FFyou", 200, "params=name:\xffyou;"},
      {"no route", "/no-route/\xff", 404, "/no-route/%ff", 404, "404 page not found"},
      {"control byte", "/from/\x01you", 400, "/from/%01you", 200, "params=name:\x01you;"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (bool raw : {true, false}) {
      SCOPED_TRACE(raw ? "raw" : "escaped");
      // A fresh connection per attempt, so a 400 that closes one connection cannot affect the next
      // attempt.
      RawConn conn(port_);
      ASSERT_TRUE(conn.Send("GET " + (raw ? tc.raw : tc.escaped) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      Reply r = conn.ReadResponse();
      EXPECT_EQ(r.status, raw ? tc.raw_status : tc.escaped_status);
      if (r.status != 400) EXPECT_NE(r.body.find(tc.body_has), std::string::npos) << r.body;
    }
  }
}

TEST_F(ServerTest, HandlerHeadersCannotBreakTheFraming) {
  Start({}, {{"GET", "/odd"}}, [](const ExchangePtr& ex, Done done) {
    // The value carries CRLF and a bare LF, and the next headers try to set framing the server
    // computes itself.
    ex->resp.headers.Set("X-Note", "a\r\nX-Injected: 1\nb");
    ex->resp.headers.Set("Content-Length", "999");
    ex->resp.headers.Set("Transfer-Encoding", "chunked");
    ex->resp.headers.Set("Connection", "close");
    // The query "big" asks for status 1000, which does not fit a three-digit status line.
    ex->resp.WriteHeader(ex->req->raw_query == "big" ? 1000 : 201);
    ex->resp.Write("four");
    done(nullptr);
  });
  for (const char* query : {"", "big"}) {
    SCOPED_TRACE(query);
    RawConn raw(port_);
    ASSERT_TRUE(raw.Send("GET /odd?" + std::string(query) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    Reply r = raw.ReadResponse();
    // A code that does not fit a status line is the handler's fault.
    EXPECT_EQ(r.status, *query ? 500 : 201);
    // Each CR and LF becomes a space: "a\r\nX-Injected: 1\nb" turns into "a  X-Injected: 1 b",
    // with two spaces for the CRLF, so no second header line appears.
    EXPECT_EQ(r.headers["x-note"], "a  X-Injected: 1 b");
    EXPECT_EQ(r.headers.count("x-injected"), 0u);
    // The length of the body actually written, "four", replaces the handler's 999.
    EXPECT_EQ(r.headers["content-length"], "4");
    EXPECT_EQ(r.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(r.body, "four");
    // The handler's "Connection: close" ends the keep-alive.
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(raw.ClosedByPeer());
  }
}

TEST_F(ServerTest, HeadAnswersCarryLengthWithoutBody) {
  Start({}, {{"HEAD", "/echo"}});
  RawConn raw(port_);
  // Two HEAD requests go out in one send and are answered in order on one connection.
  ASSERT_TRUE(raw.Send("HEAD /echo HTTP/1.1\r\nHost: x\r\n\r\nHEAD /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Body bytes after the first head would garble the second one.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    Reply r = raw.ReadResponse(/*head_only=*/true);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["x-echo"], "1");
    // The length the body would have had, even though none follows.
    EXPECT_GT(std::stoul(r.headers["content-length"]), 0u);
  }
}

TEST_F(ServerTest, KeepAliveServesManyRequestsOnOneConnection) {
  Start({}, {{"GET", "/echo"}, {"POST", "/echo"}});
  Client c;
  std::string remote;
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Odd rounds POST "payload", even rounds GET with no body, over one curl handle.
    Reply r = c.Do(i % 2 ? "POST" : "GET", Url("/echo"), i % 2 ? "payload" : "");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.connects, i == 0 ? 1 : 0);
    auto at = r.body.find("remote=");
    // The remote line includes the client port, so an identical value shows that every request
    // used the same TCP connection.
    std::string this_remote = r.body.substr(at, r.body.find('\n', at) - at);
    if (i == 0) remote = this_remote;
    EXPECT_EQ(this_remote, remote);
  }

  // Pipelined requests are answered in order; "Connection: close" ends it.
  RawConn raw(port_);
  // The server must consume exactly the three body bytes of the second request for the third one
  // to parse.
  ASSERT_TRUE(
      raw.Send("GET /echo?n=1 HTTP/1.1\r\nHost: x\r\n\r\n"
               "POST /echo?n=2 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
               "GET /echo?n=3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    Reply r = raw.ReadResponse();
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("query=n=" + std::to_string(n)), std::string::npos) << r.body;
    EXPECT_NE(r.headers["date"], "");
    if (n == 2) {
      EXPECT_NE(r.body.find("body=abc"), std::string::npos);
    }
    if (n == 3) {
      EXPECT_EQ(r.headers["connection"], "close");
    }
  }
  EXPECT_TRUE(raw.ClosedByPeer());

  // HTTP/1.0 closes unless asked to keep alive.
  RawConn old(port_);
  // HTTP/1.0 with no Host header and no keep-alive request.
  ASSERT_TRUE(old.Send("GET /echo HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(old.ReadResponse().status, 200);
  EXPECT_TRUE(old.ClosedByPeer());
}

TEST_F(ServerTest, ReadsBodiesAndMarksOversizedOnesUnread) {
  ServerOptions opts;
  // Small enough that both oversized cases below exceed it: 100 declared bytes, and an 80-byte
  // chunk (hex 50).
  opts.max_body_bytes = 64;
  Start(opts, {{"POST", "/echo"}});
  const struct {
    const char* name;
    std::string request;
    long status;
    std::vector<std::string> body_has;
    bool closes;
  } cases[] = {
      {"content-length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
       200,
       {"cl=5", "body=hello", "unread=0"},
       false},
      {"chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n",
       200,
       {"cl=none", "body=abcdefg"},
       false},
      // Header fields keep their order and spelling; trailer fields do not
      // join them.
      {"chunked with trailer",
       "POST /echo HTTP/1.1\r\nhost: x\r\nTransfer-Encoding: chunked\r\nX-A: 1\r\n\r\n3\r\nabc\r\n0\r\nX-Trailer: "
       "t\r\n\r\n",
       200,
       {"headers=host:x;Transfer-Encoding:chunked;X-A:1;\n", "body=abc"},
       false},
      {"declared too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'z'),
       200,
       {"cl=100", "unread=1", "body=\n"},
       true},
      {"chunked too large",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n50\r\n" + std::string(80, 'z') +
           "\r\n0\r\n\r\n",
       413,
       {},
       true},
  };
  // The declared-too-large case still reaches the entry, with unread=1 and an empty body, then
  // closes because the 100 bytes were never consumed. The oversized chunk is answered 413 by the
  // server itself.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn raw(port_);
    ASSERT_TRUE(raw.Send(tc.request));
    Reply r = raw.ReadResponse();
    ASSERT_EQ(r.status, tc.status);
    // Appending a newline lets expectations ending in "\n" match the last field, such as "body=\n"
    // for an empty body.
    for (const auto& want : tc.body_has) EXPECT_NE((r.body + "\n").find(want), std::string::npos) << r.body;
    if (tc.closes) {
      EXPECT_EQ(r.headers["connection"], "close");
      EXPECT_TRUE(raw.ClosedByPeer());
    } else {
      // A second request on the same connection proves the first body was consumed exactly.
      ASSERT_TRUE(raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nok"));
      EXPECT_NE(raw.ReadResponse().body.find("body=ok"), std::string::npos);
    }
  }

  // A client waiting for "100 Continue" gets it before sending the body.
  RawConn raw(port_);
  // The interim 100 response carries no Content-Length, so ReadResponse returns after its head
  // alone.
  ASSERT_TRUE(raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(raw.ReadResponse().status, 100);
  ASSERT_TRUE(raw.Send("data"));
  Reply r = raw.ReadResponse();
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("body=data"), std::string::npos);
}

TEST_F(ServerTest, MalformedAndSmuggledRequestsAreRefusedAndClosed) {
  ServerOptions opts;
  // Small enough that the 2048-byte X-Big header overflows it.
  opts.max_header_bytes = 1024;
  std::atomic<int> calls{0};
  Start(opts, {{"POST", "/echo"}, {"GET", "/echo"}}, [&](const ExchangePtr& ex, Done done) {
    ++calls;
    Echo(ex, std::move(done));
  });
  // Every case carries ambiguous or broken framing, such as both Content-Length and chunked,
  // conflicting or listed lengths, or a coding that does not end in chunked. Each must be refused
  // with 400 or 431 and the connection closed before any entry runs.
  const struct {
    const char* name;
    std::string request;
    long status;
  } cases[] = {
      {"length and chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
      {"chunked then length",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n0\r\n\r\n", 400},
      {"conflicting lengths", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nContent-Length: 5\r\n\r\nabcde",
       400},
      {"length list", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4, 5\r\n\r\nabcde", 400},
      {"coding not ending in chunked",
       "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n0\r\n\r\n", 400},
      {"identity coding hiding a request",
       "GET /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\nGET /echo HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"bad request line", "GARBAGE\r\n\r\n", 400},
      {"bad version", "GET /echo HTTP/9.9x\r\n\r\n", 400},
      {"bad escape", "GET /ec%zzho HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"not a path", "GET echo HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"header too large", "GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2048, 'a') + "\r\n\r\n", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    RawConn raw(port_);
    ASSERT_TRUE(raw.Send(tc.request));
    Reply r = raw.ReadResponse();
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.headers["connection"], "close");
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  // Each refusal came from the server itself; the counting entry never ran.
  EXPECT_EQ(calls.load(), 0);
}

// One header value above what the header store can hold, well within the
// header limit: refused like any oversized head, and the server goes on.
TEST_F(ServerTest, AHeaderValueTooLongToStoreIsRefused) {
  Start(ServerOptions{});
  {
    RawConn raw(port_);
    // Well under the default header limit of 1 << 20 bytes.
    ASSERT_TRUE(raw.Send("GET /echo HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"));
    Reply r = raw.ReadResponse();
    EXPECT_EQ(r.status, 431);
    EXPECT_TRUE(raw.ClosedByPeer());
  }
  RawConn raw(port_);
  ASSERT_TRUE(raw.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(raw.ReadResponse().status, 200);
}

TEST_F(ServerTest, ReadTimeoutCutsTricklingAndIdleClients) {
  ServerOptions opts;
  opts.read_timeout = 300ms;
  Start(opts);
  // 60 bytes at one every 50 ms would take three seconds: the request never
  // completes, the server closes the connection.
  RawConn trickle(port_);
  // 60 bytes in all: a 20-byte request line, 9 for Host, 29 for X-Pad and 2 for the blank line.
  std::string request = "GET /echo HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(20, 'p') + "\r\n\r\n";
  bool cut = false;
  for (char ch : request) {
    // Send fails once the server has closed the connection, which ends the trickle early.
    if (!trickle.Send(std::string_view(&ch, 1))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  Reply r = trickle.ReadResponse();
  // Either the server cut the sending, or no answer could be read afterwards.
  EXPECT_TRUE(cut || r.status == 0) << "a trickled request was answered with " << r.status;
  EXPECT_TRUE(trickle.ClosedByPeer());

  // An idle keep-alive connection is closed after the same delay.
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(idle.ReadResponse().status, 200);
  // No further request follows the answer, so the connection closes after read_timeout of
  // idleness.
  EXPECT_TRUE(idle.ClosedByPeer());
}

TEST_F(ServerTest, ConnectionLimitMakesRoomByClosingTheLongestWaitingConnection) {
  ServerOptions opts;
  opts.max_connections = 3;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Done> held;
  // /hold keeps its Done without answering, so that connection stays busy until the test releases
  // it.
  Start(opts, {{"GET", "/hold"}, {"GET", "/echo"}}, [&](const ExchangePtr& ex, Done done) {
    if (ex->req->path == "/echo") return Echo(ex, std::move(done));
    std::lock_guard<std::mutex> lock(mu);
    held.push_back(std::move(done));
    cv.notify_all();
  });
  // False when n entries have not been reached within kSafetySeconds.
  auto wait_held = [&](size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(kSafetySeconds), [&] { return held.size() >= n; });
  };
  const std::string echo = "GET /echo HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string hold = "GET /hold HTTP/1.1\r\nHost: x\r\n\r\n";

  // The limit reached by an idle keep-alive connection, one stalled inside
  // its request and one whose request is being handled.
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send(echo));
  ASSERT_EQ(idle.ReadResponse().status, 200);
  RawConn stalled(port_);
  // Part of a head that never completes.
  ASSERT_TRUE(stalled.Send("GET /echo HTTP/1.1\r\nHost:"));
  RawConn busy(port_);
  ASSERT_TRUE(busy.Send(hold));
  // Waiting here ensures all three connections are open and the busy one is inside its entry
  // before newcomers arrive.
  ASSERT_TRUE(wait_held(1));

  // Newcomers are served; the two waiting connections make room, the busy
  // one is left alone.
  RawConn first(port_), second(port_);
  for (RawConn* c : {&first, &second}) {
    ASSERT_TRUE(c->Send(echo));
    EXPECT_EQ(c->ReadResponse().status, 200);
  }
  EXPECT_TRUE(idle.ClosedByPeer());
  EXPECT_TRUE(stalled.ClosedByPeer());

  // Every connection busy: a further one is closed unanswered.
  ASSERT_TRUE(first.Send(hold));
  ASSERT_TRUE(second.Send(hold));
  ASSERT_TRUE(wait_held(3));
  RawConn refused(port_);
  // The result is ignored: the server may close before or after the bytes arrive.
  refused.Send(echo);
  EXPECT_EQ(refused.ReadResponse().status, 0);
  EXPECT_TRUE(refused.ClosedByPeer());

  // The Dones are called outside mu, because the entry takes mu as well.
  std::vector<Done> release;
  {
    std::lock_guard<std::mutex> lock(mu);
    release.swap(held);
  }
  for (auto& done : release) done(nullptr);
  for (RawConn* c : {&busy, &first, &second}) {
    EXPECT_EQ(c->ReadResponse().status, 200);
  }
}

TEST_F(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForRequestsInFlight) {
  std::promise<Done> held;
  std::promise<void> entered;
  Start({}, {{"GET", "/slow"}, {"GET", "/echo"}}, [&](const ExchangePtr& ex, Done done) {
    if (ex->req->path == "/echo") return Echo(ex, std::move(done));
    // The body is written now, but the answer goes out only when the held Done is called.
    ex->resp.Write("finished");
    held.set_value(std::move(done));
    entered.set_value();
  });
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.ReadResponse().status, 200);

  // Blocks in a worker until /slow is answered.
  auto slow = std::async(std::launch::async, [&] { return Client().Do("GET", Url("/slow")); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);

  std::atomic<bool> shutdown_returned{false};
  // Shutdown blocks until requests in flight are answered, so it runs on its own thread; it must
  // not run on an I/O thread either.
  std::thread stopper([&] {
    server_->Shutdown();
    shutdown_returned = true;
  });
  EXPECT_TRUE(idle.ClosedByPeer());
  // The listener closes at once.
  bool refused = false;
  // Polls for up to 1000 × 5 ms, five seconds, until connecting is refused.
  for (int i = 0; i < 1000 && !refused; ++i) {
    refused = !RawConn(port_).connected();
    if (!refused) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(refused);
  EXPECT_FALSE(shutdown_returned.load()) << "Shutdown returned while a request was in flight";
  EXPECT_FALSE(served_.load()) << "Serve returned while a request was in flight";

  // Releasing the request lets its answer go out with Connection: close, after which Shutdown and
  // Serve can return.
  held.get_future().get()(nullptr);
  Reply r = slow.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "finished");
  EXPECT_EQ(r.headers["connection"], "close");
  stopper.join();
  // TearDown then finds serving_ already joined.
  serving_.join();
  EXPECT_TRUE(served_.load());
}

TEST_F(ServerTest, ShutdownServesARequestThatArrivedOnAnIdleConnection) {
  // One I/O thread, held by a handler while the idle connection's next
  // request lands and the shutdown is posted, so the close-if-idle pass runs
  // before the connection has noticed its request.
  ServerOptions opts;
  // With one I/O thread, no other connection is read while the /hold entry blocks it.
  opts.io_threads = 1;
  std::promise<void> entered;
  std::promise<void> sent;
  std::thread stopper;
  Start(opts, {{"GET", "/hold"}, {"GET", "/echo"}}, [&](const ExchangePtr& ex, Done done) {
    if (ex->req->path == "/echo") return Echo(ex, std::move(done));
    entered.set_value();
    sent.get_future().wait();
    // The stopper thread is started from inside the entry because Shutdown must not run on an I/O
    // thread itself. The test joins it at the end.
    stopper = std::thread([&] { server_->Shutdown(); });
    // Only makes it likely that the shutdown has posted its pass; a slower
    // stopper lets the test pass without exercising the race, never fail.
    std::this_thread::sleep_for(200ms);
    ex->resp.Write("held");
    done(nullptr);
  });
  RawConn idle(port_);
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(idle.ReadResponse().status, 200);

  auto hold = std::async(std::launch::async, [&] { return Client().Do("GET", Url("/hold")); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
  // Lands while the only I/O thread is still held inside the entry.
  ASSERT_TRUE(idle.Send("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n"));
  sent.set_value();

  Reply r = idle.ReadResponse();
  EXPECT_EQ(r.status, 200);
  // Served despite the shutdown, then closed.
  EXPECT_EQ(r.headers["connection"], "close");
  EXPECT_EQ(hold.get().status, 200);
  stopper.join();
}

TEST_F(ServerTest, ClientGoingAwayCancelsTheRequestContext) {
  std::promise<Error> canceled;
  std::promise<Done> held;
  CancelRegistration watch;  // set before `held`, read after it
  Start({}, {{"POST", "/wait"}}, [&](const ExchangePtr& ex, Done done) {
    watch = ex->ctx->OnCancel([&canceled](const Error& err) { canceled.set_value(err); });
    held.set_value(std::move(done));
  });
  RawConn raw(port_);
  // A complete POST, so the entry runs; routes here use the default kMayWait, so the server
  // watches for the peer closing.
  ASSERT_TRUE(raw.Send("POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\n{}"));
  auto done = held.get_future();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
  // The peer closing while the entry still holds Done should cancel the request's context.
  raw.Close();
  auto f = canceled.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(kSafetySeconds)), std::future_status::ready);
  EXPECT_TRUE(IsCanceled(f.get()));
  // The late answer goes nowhere; the server just drops the connection.
  done.get()(nullptr);
}

TEST_F(ServerTest, FaultsInEntriesAnswer500AndKeepServing) {
  ServerOptions opts;
  opts.io_threads = 2;
  Start(opts,
        {{"GET", "/throw"},
         {"GET", "/done-fault"},
         {"GET", "/written-fault"},
         {"GET", "/worker-fault"},
         {"GET", "/bad-code"}},
        [](const ExchangePtr& ex, Done done) {
          const std::string& p = ex->req->path;
          // A synchronous throw from the entry is answered 500.
          if (p == "/throw") throw std::runtime_error("synchronous");
          if (p == "/bad-code") {
            ex->resp.WriteHeader(42);
            ex->resp.Write("oops");
            done(nullptr);
            return;
          }
          // The status is already written before the failed Done, and the case list expects it to
          // stand: 202 with an empty body.
          if (p == "/written-fault") ex->resp.WriteHeader(202);
          if (p == "/worker-fault") {
            // Fails from another thread after setting a header; the case list expects 500 without
            // X-Partial, so the header is dropped.
            std::thread([ex, done] {
              ex->resp.headers.Set("X-Partial", "1");
              done(std::make_exception_ptr(std::logic_error("late")));
            }).detach();
            return;
          }
          done(std::make_exception_ptr(std::runtime_error("reported")));
        });
  Client c;
  const std::pair<const char*, long> cases[] = {
      {"/throw", 500}, {"/done-fault", 500}, {"/written-fault", 202}, {"/worker-fault", 500}};
  for (const auto& [path, status] : cases) {
    SCOPED_TRACE(path);
    Reply r = c.Do("GET", Url(path));
    EXPECT_EQ(r.status, status);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.headers.count("x-partial"), 0u);
  }
  // A code no status line can carry goes out as 500, framed so that the
  // connection serves the next request.
  Reply odd = c.Do("GET", Url("/bad-code"));
  EXPECT_EQ(odd.status, 500);
  EXPECT_EQ(odd.body, "oops");
  EXPECT_EQ(c.Do("GET", Url("/throw")).status, 500);
}

// Entries registered as answering before they return are not waited for:
// what they recorded is the answer, a throw is a 500, and one that returns
// without answering is a fault of its own (500) whose late Done changes
// nothing.
TEST_F(ServerTest, InlineEntriesAnswerBeforeTheyReturn) {
  // Threads for /late's delayed Done, joined before the final request.
  std::mutex late_mu;
  std::vector<std::thread> late;
  Start(
      {}, {{"GET", "/ok"}, {"GET", "/throw"}, {"GET", "/late"}},
      [&](const ExchangePtr& ex, Done done) {
        const std::string& p = ex->req->path;
        if (p == "/throw") throw std::runtime_error("synchronous");
        // Returns without calling Done. Under kInline that is answered 500 at once, and the Done
        // fired 50 ms later must change nothing.
        if (p == "/late") {
          std::lock_guard<std::mutex> lock(late_mu);
          late.emplace_back([done] {
            std::this_thread::sleep_for(50ms);
            done(nullptr);
          });
          return;
        }
        ex->resp.headers.Set("X-Inline", "1");
        ex->resp.WriteHeader(201);
        ex->resp.Write("made");
        done(nullptr);
      },
      Server::Completion::kInline);
  Client c;
  Reply ok = c.Do("GET", Url("/ok"));
  EXPECT_EQ(ok.status, 201);
  EXPECT_EQ(ok.body, "made");
  EXPECT_EQ(ok.headers["x-inline"], "1");
  EXPECT_EQ(c.Do("GET", Url("/throw")).status, 500);
  EXPECT_EQ(c.Do("GET", Url("/late")).status, 500);
  {
    std::lock_guard<std::mutex> lock(late_mu);
    // After the late Done has run, the connection still serves a normal answer.
    for (auto& t : late) t.join();
  }
  EXPECT_EQ(c.Do("GET", Url("/ok")).status, 201);
}

// A throw-away self-signed certificate and key.
void WriteSelfSigned(const std::string& cert_path, const std::string& key_path) {
  // An EC P-256 key; the certificate has serial 1 and is valid from now for 3600 seconds.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // Issuer equals subject, and signing with its own key makes the certificate self-signed.
  X509_set_issuer_name(x, name);
  X509_sign(x, key, EVP_sha256());
  FILE* f = std::fopen(cert_path.c_str(), "w");
  PEM_write_X509(f, x);
  std::fclose(f);
  f = std::fopen(key_path.c_str(), "w");
  // Written without a cipher, so the server can load the key without a passphrase.
  PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  X509_free(x);
  EVP_PKEY_free(key);
}

class TempDir {
 public:
  // mkdtemp replaces the trailing XXXXXX in place and creates a uniquely named directory.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "http-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  // Removes the directory and everything written into it.
  ~TempDir() { std::filesystem::remove_all(path_); }
  // Joins a file name onto the directory, as in dir / "cert.pem".
  std::string operator/(const char* name) const { return (std::filesystem::path(path_) / name).string(); }

 private:
  std::string path_;
};

TEST_F(ServerTest, ServesHttpsWithCertificateFiles) {
  TempDir dir;
  ServerOptions opts;
  opts.cert_file = dir / "cert.pem";
  opts.key_file = dir / "key.pem";
  WriteSelfSigned(opts.cert_file, opts.key_file);
  Start(opts);
  Client c;
  for (int i = 0; i < 2; ++i) {
    // The https scheme over the same Client; the second round must reuse the TLS connection.
    Reply r = c.Do("GET", Url("/echo", "https"));
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("tls=1"), std::string::npos) << r.body;
    EXPECT_EQ(r.connects, i == 0 ? 1 : 0);
  }
}

// Builds servers directly, without the fixture, because every Serve here but one must fail.
TEST(ServerErrors, ServeFailsOnBadTlsFilesAndBusyPort) {
  TempDir dir;
  WriteSelfSigned(dir / "cert.pem", dir / "key.pem");
  {
    FILE* f = std::fopen((dir / "junk.pem").c_str(), "w");
    std::fputs("not a key\n", f);
    std::fclose(f);
  }
  const struct {
    std::string cert, key;
    std::string want;
  } cases[] = {
      {dir / "missing.pem", dir / "key.pem", "open " + (dir / "missing.pem") + ": No such file or directory"},
      {dir / "cert.pem", dir / "missing.pem", "open " + (dir / "missing.pem") + ": No such file or directory"},
      {dir / "cert.pem", dir / "junk.pem", "tls: private key " + (dir / "junk.pem")},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    ServerOptions opts;
    opts.host = "127.0.0.1";
    opts.cert_file = tc.cert;
    opts.key_file = tc.key;
    Server s(opts);
    Error err = s.Serve();
    ASSERT_FALSE(err.ok());
    // rfind from position 0 only matches at the start, so this tests for a prefix.
    EXPECT_EQ(err.Message().rfind(tc.want, 0), 0u) << err.Message();
    // Returns 0 at once after a failed Serve instead of blocking.
    EXPECT_EQ(s.WaitListening(), 0);
  }

  ServerOptions opts;
  opts.host = "127.0.0.1";
  Server first(opts);
  std::thread t([&] { EXPECT_TRUE(first.Serve().ok()); });
  // The second server asks for the exact port the first one was given.
  opts.port = first.WaitListening();
  ASSERT_GT(opts.port, 0);
  Server second(opts);
  Error err = second.Serve();
  ASSERT_FALSE(err.ok());
  // Compared in lower case, since the capitalization of the system's message may vary.
  EXPECT_NE(platform::LowerAscii(err.Message()).find("address already in use"), std::string::npos) << err.Message();
  // Shutdown must come before the join, because Serve returns only after it.
  first.Shutdown();
  t.join();
}

}  // namespace
}  // namespace platform::http
