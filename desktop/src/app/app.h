// The desktop program: assembles the application and runs its event loop.
#pragma once

namespace quillon {

// The whole program; its exit status.
int run(int argc, char** argv);

}  // namespace quillon
