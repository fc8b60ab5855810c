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

}  // namespace base
