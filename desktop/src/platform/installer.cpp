/*
 * Finds the shipped package, has the opener run it as a child process, and reads the outcome from
 * the file system. The package's path is settled before anything is started, and the same exists
 * check serves both the package and the driver.
 */
#include "platform/installer.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include "core/app_config.h"
#include "core/child_process.h"
#include "core/executable.h"

namespace quillon {

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// The application's resource folder: Contents/Resources of the application bundle on macOS,
// the executable's own folder elsewhere.
std::string app_resource_dir() {
  auto dir = executable_dir();
  if (!dir) return "";
#ifdef __APPLE__
  return *dir + "/../Resources";
#else
  return *dir;
#endif
}

}  // namespace

InstallerOptions InstallerOptions::built_in() {
  return {app_resource_dir(), config::kDevResourceDir, config::kVirtualAudioPackage,
          resolve_beside_executable(config::kPackageOpener), config::kVirtualAudioDriver};
}

std::string missing_package_text(const std::string& relative) { return "安装包缺失: " + relative; }

base::Result<std::string> locate_resource(const InstallerOptions& o, const std::string& relative) {
  // The application's own copy wins over the development one; an empty folder is skipped, since it
  // would turn the path into one from the root.
  for (const std::string& dir : {o.resource_dir, o.dev_dir}) {
    if (dir.empty()) continue;
    const std::string path = dir + "/" + relative;
    if (exists(path)) return path;
  }
  return base::Error::make(missing_package_text(relative));
}

base::Result<bool> install_virtual_cable(const InstallerOptions& o) {
  auto package = locate_resource(o, o.package);
  if (!package) return package.error();
  auto pid = spawn_program(o.opener, {"-W", *package}, Streams::Shared);
  if (!pid) return base::Error::make("无法打开安装程序: " + pid.error().text());
  int status = 0;
  pid_t r;
  // A signal can interrupt the wait with EINTR while the opener still runs; just that case is
  // retried.
  while ((r = ::waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (r != *pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::Error::make("无法打开安装程序");
  // A zero exit says only that the opener ended well; a cancelled install gives false, not an
  // error.
  return exists(o.driver);
}

bool virtual_cable_installed(const InstallerOptions& o) { return exists(o.driver); }

}  // namespace quillon
