/*
 * Wraps HttpPost as an Exporter: each batch is encoded whole with EncodeJaegerBinary and POSTed to
 * the collector URL as application/x-thrift, with no extra headers and a 10-second timeout, so any
 * status outside 2xx becomes the batch's error.
 */
#include "platform/trace/jaeger_collector_exporter.h"

#include <chrono>

#include "platform/trace/http_post.h"
#include "platform/trace/jaeger_thrift.h"

namespace platform::trace {
namespace {

class CollectorExporter : public Exporter {
 public:
  CollectorExporter(std::string url, std::string service) : url_(std::move(url)), service_(std::move(service)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    return HttpPost(url_, EncodeJaegerBinary(batch, service_), "application/x-thrift", {}, std::chrono::seconds(10));
  }

 private:
  std::string url_;
  std::string service_;
};

}  // namespace

std::unique_ptr<Exporter> NewJaegerCollectorExporter(std::string url, std::string service) {
  return std::make_unique<CollectorExporter>(std::move(url), std::move(service));
}

}  // namespace platform::trace
