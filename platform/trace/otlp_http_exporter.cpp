/*
 * Exports span batches by posting their OTLP protobuf encoding to a collector over plain HTTP. The
 * factory builds the full URL once. Each Export encodes the batch with EncodeOtlp and hands it to
 * HttpPost with the stored headers and kOtlpExportTimeout.
 */
#include "platform/trace/otlp_http_exporter.h"

#include "platform/trace/http_post.h"
#include "platform/trace/otlp_encode.h"

namespace platform::trace {
namespace {

class OtlpHttpExporter : public Exporter {
 public:
  OtlpHttpExporter(std::string url, std::map<std::string, std::string> headers, std::string service)
      : url_(std::move(url)), headers_(std::move(headers)), service_(std::move(service)) {}
  Error Export(const std::vector<SpanData>& batch) override {
    return HttpPost(url_, EncodeOtlp(batch, service_), "application/x-protobuf", headers_, kOtlpExportTimeout);
  }

 private:
  std::string url_;
  std::map<std::string, std::string> headers_;
  std::string service_;
};

}  // namespace

std::unique_ptr<Exporter> NewOtlpHttpExporter(const std::string& hostport, std::string_view path,
                                              std::map<std::string, std::string> headers, std::string service) {
  std::string url = "http://" + hostport;
  if (path.empty()) {
    url += "/v1/traces";
  } else {
    if (path.front() != '/') {
      url += '/';
    }
    url += path;
  }
  return std::make_unique<OtlpHttpExporter>(std::move(url), std::move(headers), std::move(service));
}

}  // namespace platform::trace
