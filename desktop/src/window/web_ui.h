// The built web UI, embedded in the program as one resource tree under :/web.
#pragma once

namespace quillon {

// Makes :/web available; false when the embedded data is not a resource tree.
bool register_web_ui();

}  // namespace quillon
