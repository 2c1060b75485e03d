#pragma once

namespace platform::service {

// Keeps the allocator from handing memory back to the kernel after every
// response: a response body of tens of kilobytes freed at the top of the heap
// would otherwise shrink it, and the next one would fault the pages back in
// (and flush the TLB) on every request. Up to a few mebibytes of free memory
// stay with the process instead; blocks larger than that still come straight
// from the kernel and go back to it.
void TuneAllocator();

}  // namespace platform::service
