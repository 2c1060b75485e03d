/*
 * Loads the CPU profiler library on first use and binds ProfilerStart and ProfilerStop into a
 * static table. LoadCpuProfiler keeps the first result in a function-local static, so the library
 * is opened at most once and a missing library gives the same error on each call.
 */
#include "platform/diag/cpu_profiler.h"

#include "platform/core/dynlib.h"

namespace platform::diag {
namespace {

constexpr char kSoname[] = "libprofiler.so.0";

Result<const CpuProfilerApi*> Open() {
  auto lib = DynamicLibrary::Open(kSoname);
  if (!lib.ok()) {
    return Wrap(lib.error(), "cpu profiler unavailable (is libgoogle-perftools4 installed?)");
  }
  static CpuProfilerApi api;
  for (Error err : {lib.value().Bind("ProfilerStart", api.start), lib.value().Bind("ProfilerStop", api.stop)}) {
    if (!err.ok()) {
      return Wrap(err, "cpu profiler unavailable");
    }
  }
  return &api;
}

}  // namespace

Result<const CpuProfilerApi*> LoadCpuProfiler() {
  static const Result<const CpuProfilerApi*> loaded = Open();
  return loaded;
}

}  // namespace platform::diag
