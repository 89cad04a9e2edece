#pragma once
// A process id given again: a test starts an outside process under the id of one that ended, as the
// kernel does by itself once its ids wrap around, to show that what still holds the old id reaches
// only the old process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

/// Starts the program (looked up in PATH) outside the layer under exactly that id, which must be
/// free. The kernel gives the id after the last one it gave, which root may set; other processes
/// starting meanwhile may take the id first, and the start is tried again. -1 when the id cannot be
/// set or was taken every time: the caller skips.
pid_t startWithProcessId(pid_t wanted, const std::string& program, const std::vector<std::string>& arguments);

} // namespace testing_support
