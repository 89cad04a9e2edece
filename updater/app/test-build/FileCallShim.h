#pragma once
// Test support only: the C library's file calls as ORVupdater.exe of the end-to-end tests makes
// them, watched and, on request, failed. FileCallShim.cpp defines them in the program itself, so
// they take the place of the library's for the program and every library it loads; each goes on
// to the next definition (a preloaded test library's, or the C library's), so that a library a
// test preloads still sees every call, and its faults reach the program. Nothing changes until the
// shim is armed.
//
//   ORV_TEST_FAIL_WRITE=<text>       the first write whose bytes hold the text reaches the file and
//                                    is then answered with EIO and no byte counted, as a write
//                                    through to the disk whose flush failed
//   ORV_TEST_DISK_ORDER_FILE=<file>  each change to a name in a folder and each flush of a folder
//                                    is appended to the file as it happens, one a line, fields
//                                    parted by tabs: "create", "mkdir", "link", "unlink" or
//                                    "rmdir" and the path; "rename", the old and the new path;
//                                    "flush" and the folder; "sync" (a whole volume). Paths are
//                                    absolute, their folders without links.

namespace test_build {

/// Arms the shim with what the environment asks for (for the watched run only).
void armFileCallShim();

} // namespace test_build
