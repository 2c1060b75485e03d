#pragma once

#include <memory>
#include <string>

#include "platform/core/error.h"
#include "platform/trace/exporter.h"

namespace platform::trace {

// Appends spans as JSON lines to the file at `path`, created with
// permissions 0666 (less the umask) when missing. A file that cannot be
// opened fails with "file exporter endpoint error: ...".
Result<std::unique_ptr<Exporter>> NewFileExporter(const std::string& path, std::string service);

// One span as its line of the file, line feed included.
std::string EncodeFileLine(const SpanData& span, const std::string& service);

}  // namespace platform::trace
