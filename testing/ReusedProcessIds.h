#pragma once
// A process id given again: a test starts an outside process under the id of one that ended, as the
// kernel does by itself once its ids wrap around, to show that what still holds the old id reaches
// only the old process.

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

/// Starts the program (looked up in PATH) outside the layer under exactly that id, which must be
/// free. The kernel gives the id after the last one it gave, which root may set. -1 when the id
/// cannot be set or another process starting meanwhile took it (it is not tried again: that
/// process's id would be given on while what holds it, another test's handle, counts on it): the
/// caller skips. Afterwards the kernel's ids go on from where they stood before, so that the
/// processes of other tests get no ids that ended a moment ago.
pid_t startWithProcessId(pid_t wanted, const std::string& program, const std::vector<std::string>& arguments);

/// Whether any process (a zombie included) has the id now.
bool processIdInUse(pid_t id);

} // namespace testing_support
