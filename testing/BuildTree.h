#pragma once
// The files of this build and of its source tree, as test programs and test tools find them at run
// time. Their builds compile in only paths relative to the build folder (orv_build_paths in
// cmake/OrvTargets.cmake), so that a clone of the tree in another folder compiles to the same units
// and builds from the compiler cache.

namespace testing_support {

/// The build folder joined with `relative` (a path relative to the build folder, as CMake wrote it),
/// lexically normalised. The build folder is the nearest folder above the running program that holds
/// CMakeCache.txt. The text lives as long as the process. Throws std::runtime_error when the running
/// program lies outside any build folder.
const char* buildTreePath(const char* relative);

} // namespace testing_support
