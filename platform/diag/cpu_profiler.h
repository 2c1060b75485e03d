#pragma once

// Declarations only: the CPU profiler library is loaded at first use, so a
// process that never profiles never maps it (nor its unwinder).
#include <gperftools/profiler.h>

#include "platform/core/error.h"

namespace platform::diag {

struct CpuProfilerApi {
  decltype(&ProfilerStart) start;  // writes the profile to the named file; 0 when it cannot
  decltype(&ProfilerStop) stop;
};

// The profiler, loaded by the first call. Later calls return the same table,
// or the same error when the library is missing.
Result<const CpuProfilerApi*> LoadCpuProfiler();

}  // namespace platform::diag
