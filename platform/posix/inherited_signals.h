// Signal dispositions the helper inherits from whoever started it. An ignored
// signal stays ignored across exec, so a caller can hand the helper settings
// it cannot work with: SIGCHLD ignored makes the kernel reap every child at
// once, so that no wait can tell how the child ended; SIGXFSZ left at its
// default kills the helper at the file size limit before any write can fail.
#pragma once

namespace posix {

// Remembers the caller's dispositions of SIGCHLD and SIGXFSZ, then sets
// SIGCHLD to its default and ignores SIGXFSZ (a write past the file size
// limit then fails with EFBIG). Called once, first thing at the helper's start.
void takeOverInheritedSignals();

// Gives a forked child, before its exec, the dispositions the caller gave the
// helper, so that the child starts as if the caller had started it. Does
// nothing when takeOverInheritedSignals was not called. Async-signal-safe.
void restoreInheritedSignals();

}  // namespace posix
