// The virtual audio device's installer: the shipped installer package (BlackHole 2ch) opened in
// the system's installer, waited for until the installer is closed, and whether the driver is
// present then. The driver counts as present when a file-status query on its installed path
// succeeds (it is a bundle, a folder).
#pragma once

#include <string>

#include "base/result.h"

namespace quillon {

// The places and programs the installer uses; built_in() gives the program's own (the package
// opener and the driver's path from app-config.cmake; on Linux, stand-ins).
struct InstallerOptions {
  std::string resource_dir;  // the application's resource folder; empty when there is none
  std::string dev_dir;       // the project's desktop folder, for a development build
  std::string package;       // the package's path, relative to either folder
  std::string opener;        // opens a package and, with -W, returns once the installer has quit
  std::string driver;        // the installed driver
  static InstallerOptions built_in();
};

// The text of a package found in neither folder: "安装包缺失: " and the relative path.
std::string missing_package_text(const std::string& relative);

// A shipped file: relative resolved against the resource folder, else against the development
// folder, whichever a file-status query finds first; missing_package_text otherwise.
base::Result<std::string> locate_resource(const InstallerOptions& o, const std::string& relative);

// install_virtual_cable's body: opens the package with "<opener> -W <package>" (standard streams
// shared with this program) and waits until the opener exits, however long the user takes; then
// whether the driver is present. Errors: the package missing; "无法打开安装程序: " and the error
// when the opener cannot be started; "无法打开安装程序" when it ends without success.
base::Result<bool> install_virtual_cable(const InstallerOptions& o);

// virtual_cable_installed's body: one file-status query on the driver's path.
bool virtual_cable_installed(const InstallerOptions& o);

}  // namespace quillon
