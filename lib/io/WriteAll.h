// Writing whole buffers to a descriptor, and what a write to a reader that
// has gone does: every tool writes through here.
#pragma once

#include <string_view>

namespace halvo::io {

// Writes every byte, again after short and interrupted writes; false (errno
// telling why) when a write fails. A pipe or socket whose reader has gone
// fails the write with EPIPE instead of ending the process: SIGPIPE is held
// back on this thread while it writes and one the write raised is taken off
// again. The disposition, which a child process would inherit, is left alone.
bool writeAll(int fd, std::string_view bytes);

} // namespace halvo::io
