/*
 * Sends span batches to a Jaeger agent as compact-Thrift UDP datagrams over a socket that
 * NewJaegerAgentExporter connects once. Export hands the whole batch to Send, which encodes it
 * and, when the result is too big, splits it into halves recursively. The halves are std::span
 * views, so the spans are not copied. The exporter owns the socket and closes it when destroyed.
 */
#include "platform/trace/jaeger_agent_exporter.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>

#include "platform/trace/jaeger_thrift.h"

namespace platform::trace {
namespace {

class AgentExporter : public Exporter {
 public:
  AgentExporter(int fd, std::string service) : fd_(fd), service_(std::move(service)) {}
  ~AgentExporter() override { ::close(fd_); }

  Error Export(const std::vector<SpanData>& batch) override { return Send(batch); }

 private:
  // Halves the batch until each datagram fits.
  Error Send(std::span<const SpanData> spans) {
    // seq_ advances on each encoding attempt, oversized ones included, so the sequence numbers
    // actually sent can have gaps.
    std::string packet = EncodeJaegerAgentCompact(spans, service_, ++seq_);
    if (packet.size() > kMaxJaegerDatagram) {
      if (spans.size() == 1) {
        return NewError("jaeger agent: span \"" + spans.front().name + "\" exceeds the datagram size");
      }
      // Five spans split into 2 and 3. Both halves are always tried, and the first error is the
      // one returned.
      size_t mid = spans.size() / 2;
      Error first = Send(spans.first(mid));
      Error second = Send(spans.subspan(mid));
      return !first.ok() ? first : second;
    }
    if (::send(fd_, packet.data(), packet.size(), MSG_DONTWAIT) < 0) {
      return NewError(std::string("jaeger agent: ") + std::strerror(errno));
    }
    return OkError();
  }

  int fd_;
  std::string service_;
  int32_t seq_ = 0;
};

}  // namespace

Result<std::unique_ptr<Exporter>> NewJaegerAgentExporter(std::string_view endpoint, std::string service) {
  std::string hostport(endpoint.substr(endpoint.starts_with(kJaegerAgentScheme) ? kJaegerAgentScheme.size() : 0));
  while (!hostport.empty() && hostport.back() == '/') {
    hostport.pop_back();
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string::npos) {
    return NewError("jaeger agent endpoint needs host:port: " + std::string(endpoint));
  }
  std::string host = hostport.substr(0, colon), port = hostport.substr(colon + 1);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return NewError("jaeger agent endpoint " + hostport + ": " + gai_strerror(rc));
  }
  // From here on, the resolved address list is freed on every return, error or success.
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> addrs(res, freeaddrinfo);
  int fd = ::socket(res->ai_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, res->ai_addr, res->ai_addrlen) != 0) {
    Error err = NewError("jaeger agent endpoint " + hostport + ": " + std::strerror(errno));
    if (fd >= 0) {
      ::close(fd);
    }
    return err;
  }
  return std::unique_ptr<Exporter>(std::make_unique<AgentExporter>(fd, std::move(service)));
}

}  // namespace platform::trace
