#pragma once

// Resource limits of the process.
namespace platform::service {

// Raises the soft limit of open files to the hard limit: the usual soft limit
// of 1024 would refuse connections long before the server's own limit on
// concurrent requests. A failure leaves the limit as it was.
void RaiseOpenFileLimit();

}  // namespace platform::service
