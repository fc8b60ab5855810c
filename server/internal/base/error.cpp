#include "error.h"

namespace base {

bool is(const Error& err, const Error& target) {
  if (!target) return !err;
  for (Error e = err; e; e = e.cause()) {
    if (e.same(target)) return true;
  }
  return false;
}

}  // namespace base
