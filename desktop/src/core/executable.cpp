/*
 * Finds the folder of the running executable by asking the operating system, and uses it to turn a
 * bare program name into a full path.
 */
#include "core/executable.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

#include "base/error.h"

namespace quillon {

base::Result<std::string> executable_dir() {
  std::string exe;
#ifdef __APPLE__
  char buf[PATH_MAX];
  uint32_t size = sizeof buf;
  if (_NSGetExecutablePath(buf, &size) != 0) return base::Error::make("the executable's path is too long");
  char real[PATH_MAX];
  // The reported path may go through symbolic links; realpath follows them to the real folder.
  if (!::realpath(buf, real)) return base::errorf("resolve {}: {}", buf, std::strerror(errno));
  exe = real;
#else
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return base::errorf("read /proc/self/exe: {}", std::strerror(errno));
  // readlink adds no terminating zero, so the length it returned sets the end.
  exe.assign(buf, static_cast<std::size_t>(n));
#endif
  const auto slash = exe.rfind('/');
  if (slash == std::string::npos) return base::errorf("no folder in the executable's path {}", exe);
  return exe.substr(0, slash);
}

std::string resolve_beside_executable(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  auto dir = executable_dir();
  // If the folder cannot be found, the bare name is returned and the error dropped.
  return dir ? *dir + "/" + program : program;
}

}  // namespace quillon
