#pragma once

#include <QtGlobal>

// Which side of its platform branches this build takes.
//
// Much of the file-system code is written twice: once with what POSIX and Linux offer
// (directory descriptors, openat and friends, renameat2, sync_file_range, FICLONE), and once
// with Qt and standard C++ alone, the side a Windows build takes. No Windows build can be
// made on the machines that build and test the agent, so a build configured with
// SOFTWARE_UPGRADE_PORTABLE=ON takes the portable side of every such branch on Linux too,
// and the tests run it there.
//
// Each branch tests this beside the system it needs:
//
//     #if defined(Q_OS_UNIX) && !PORTABLE_BUILD()
//
// It is a function-like macro so that a file which uses it without including this header
// fails to compile, rather than silently taking the native side in a portable build.
//
// What belongs to the system rather than to a way of doing things stays on Q_OS_UNIX alone:
// SIGPIPE is ignored on every Unix, since there a write to a closed pipe ends the process
// whichever branch wrote it.
#ifdef SOFTWARE_UPGRADE_PORTABLE
#define PORTABLE_BUILD() 1
#else
#define PORTABLE_BUILD() 0
#endif
