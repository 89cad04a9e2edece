#pragma once
// What a program's web engine costs in processes: the processes below a program (read from /proc),
// how many of them are the engine's renderers, and how much memory the whole tree holds.

#include <sys/types.h>

#include <vector>

namespace testing_support {

/// The processes started, directly or further down, by the given one (not itself), as they are
/// now; a process that ends meanwhile may be missing.
std::vector<pid_t> descendantsOf(pid_t root);

/// How many of the processes below `root` are the web engine's renderers: the processes its
/// sandboxed zygote forked (they keep the zygote's command line) that have started none of their
/// own. The engine keeps one renderer in reserve for the next page besides those in use.
int rendererProcessesBelow(pid_t root);

/// The resident memory of the process and of every process below it, in kilobytes.
long residentKilobytesOfProcessTree(pid_t root);

} // namespace testing_support
