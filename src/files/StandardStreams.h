#pragma once

namespace bmpdpi::files {

// Opens /dev/null as each of the standard input, output and error that is closed, as long-lived
// system tools do, so that no file the program opens later gets descriptor 0, 1 or 2 and has
// reports written into it. Returns false when /dev/null cannot be opened (every file is then
// still opened above 2, see AboveStandardStreams). Call first thing in main().
bool ReopenClosedStandardStreams() noexcept;

}  // namespace bmpdpi::files
