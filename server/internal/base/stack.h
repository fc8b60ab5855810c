// The calling task's stack as text, for crash logs.
#pragma once

#include <cstddef>
#include <string>

namespace base {

// The frames of the calling thread's stack, innermost first, one a line (" 0# function at
// file:line", or "in program" where the program has no line tables; no line feed after the
// last), without the frame of this function itself; at most max_frames of them. Called in a
// catch handler it shows the task that caught the crash (the thrower's frames are gone by then).
// Never throws: when the stack cannot be read the text says so.
std::string stack_trace(std::size_t max_frames = 48);

// Logs head, a line feed and the calling thread's stack as stack_trace names it, in one log line,
// without waiting for the frames to be named: naming reads the program's line tables, which takes
// seconds the first time in a process, and a task that caught a crash goes on at once. The frames
// are taken here; the line is written once they are named, by the thread that names every stack.
// Never throws.
void log_with_stack(std::string head, std::size_t max_frames = 48);

}  // namespace base
