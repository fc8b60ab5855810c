#include "error.h"

#include <unistd.h>

#include <cstdlib>

#include "result.h"

namespace base {

namespace detail {

void failed_result_access(const Error& err) {
  // Straight to standard error in one write: the log's sink may be a test's, and this is the
  // last thing the process does.
  std::string line = "base: value of a failed Result: " + err.text() + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
  std::abort();
}

}  // namespace detail

bool is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

std::string exception_text(const std::exception_ptr& e) {
  if (!e) return "no exception";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace base
