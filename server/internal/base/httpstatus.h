// The standard reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace base::http {

// "Not Found" for 404; empty for codes it does not know.
std::string_view status_text(int status);

}  // namespace base::http
