/*
 * Installs a downloaded package beside the running program and makes it current by swapping one
 * link. find_layout works out the root folder and checks that its link leads to the running
 * folder; the other steps work on the layout it returns. unpack_package fills a staging folder in
 * the root and checks its manifest, then switch_to renames that folder to its version name and
 * repoints the link. prune_versions belongs later, once the new version runs, because it deletes
 * the version folders other than the layout's current one.
 */
#include "update_install.h"

#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "base/json.h"
#include "log.h"
#include "semver.h"

namespace quillon {

namespace {

constexpr const char* kStagingPrefix = ".quillon-staging-";
constexpr const char* kSpareLinkPrefix = ".current-";

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

base::Result<InstallLayout> find_layout(const std::string& program_dir) {
  const std::string dir = real_path(program_dir);
  if (dir.empty()) return base::errorf("resolve the program's folder: {}", errno_text());
  const auto slash = dir.rfind('/');
  // A folder directly under / has its only slash at index 0, which would leave an empty root.
  if (slash == std::string::npos || slash == 0) return base::Error::make("the program's folder has no parent");
  InstallLayout layout;
  layout.root = dir.substr(0, slash);
  layout.link = layout.root + "/" + kCurrentLink;
  layout.current = dir;
  struct stat st {};
  if (::lstat(layout.link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return base::errorf("this copy is not installed for updates: {} is not a link", layout.link);
  }
  // Both sides are fully resolved, so only the same folder matches; a dangling link resolves to an
  // empty string and is refused here.
  if (real_path(layout.link) != dir) {
    return base::errorf("this copy is not installed for updates: {} does not point at the running program",
                        layout.link);
  }
  return layout;
}

void discard_staging(const std::string& staging) {
  // An empty path means the working directory to QDir, so without this check its contents would be
  // deleted.
  if (!staging.empty()) QDir(QString::fromStdString(staging)).removeRecursively();
}

base::Result<std::string> unpack_package(const InstallLayout& layout, const std::string& package,
                                         std::string_view version) {
  if (!parse_version(version)) return base::errorf("the version {} is not a version", version);
  // The staging folder sits in the root so that switch_to can rename it, which does not work
  // across file systems. mkdtemp replaces the six X in place, for example
  // .quillon-staging-1.0.25-abc123.
  std::string tmpl = layout.root + "/" + kStagingPrefix + std::string(version) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    return base::errorf("the folder {} cannot be written: {}", layout.root, errno_text());
  }
  const std::string staging = tmpl;
  // Once the folder exists, failures return through here so that no staging folder is left behind.
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    discard_staging(staging);
    return e;
  };

  QProcess tar;
  tar.setProcessChannelMode(QProcess::MergedChannels);
  tar.start(QStringLiteral("/usr/bin/tar"), {QStringLiteral("-xzf"), QString::fromStdString(package), QStringLiteral("-C"),
                                           QString::fromStdString(staging), QStringLiteral("--no-same-owner")});
  if (!tar.waitForStarted(10000)) return fail(base::Error::make("tar cannot be started"));
  tar.waitForFinished(600000);
  if (tar.exitStatus() != QProcess::NormalExit || tar.exitCode() != 0) {
    const std::string out = QString::fromUtf8(tar.readAll()).trimmed().left(300).toStdString();
    return fail(base::errorf("the package cannot be unpacked: {}", out.empty() ? "tar failed" : out));
  }

  QFile mf(QString::fromStdString(staging + "/" + kPackageManifest));
  if (!mf.open(QIODevice::ReadOnly)) return fail(base::Error::make("the package has no manifest"));
  auto manifest = base::json::parse(mf.readAll().toStdString());
  if (!manifest || !manifest->is_object()) return fail(base::Error::make("the package's manifest is not a JSON object"));
  auto text = [&](const char* key) {
    auto it = manifest->find(key);
    return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("name") != "quillon") return fail(base::Error::make("the package is not one of this program"));
  if (text("version") != version) {
    return fail(base::errorf("the package holds version {}, not {}", text("version"), version));
  }
  const std::string program = text("program");
  // Only a bare file name passes: ../x fails on its slash and .. on its leading dot, so the path
  // below stays inside staging.
  if (program.empty() || program.find('/') != std::string::npos || program[0] == '.') {
    return fail(base::Error::make("the package's manifest names no program"));
  }
  const QFileInfo exe(QString::fromStdString(staging + "/" + program));
  if (!exe.isFile() || !exe.isExecutable() || exe.isSymLink()) {
    return fail(base::errorf("the package's program {} is missing or not executable", program));
  }
  return staging;
}

// Takes over staging: it either becomes the version's folder or is discarded, whichever way the
// call returns.
base::Result<std::string> switch_to(const InstallLayout& layout, const std::string& staging, std::string_view version) {
  const std::string name = kVersionFolderPrefix + std::string(version);
  const std::string target = layout.root + "/" + name;
  // Has to come first, since the removal below would otherwise delete the folder the program runs
  // from.
  if (real_path(target) == layout.current) {
    discard_staging(staging);
    return base::errorf("version {} is the one running", version);
  }
  // A folder of that version left by an install that never became current.
  if (QFileInfo::exists(QString::fromStdString(target)) && !QDir(QString::fromStdString(target)).removeRecursively()) {
    discard_staging(staging);
    return base::errorf("the old folder {} cannot be removed", target);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    // Saved before the cleanup, whose own system calls may change errno.
    const std::string why = errno_text();
    discard_staging(staging);
    return base::errorf("move the new version into {}: {}", target, why);
  }
  const std::string spare = layout.root + "/" + kSpareLinkPrefix + std::to_string(::getpid());
  ::unlink(spare.c_str());
  // symlink cannot replace an existing name, so the link is made under a spare name and renamed
  // over current in one atomic step. Its target is the bare folder name, for example
  // quillon-1.0.25, resolved relative to the root.
  if (::symlink(name.c_str(), spare.c_str()) != 0 || ::rename(spare.c_str(), layout.link.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(spare.c_str());
    QDir(QString::fromStdString(target)).removeRecursively();
    return base::errorf("switch {} to the new version: {}", layout.link, why);
  }
  return layout.link + "/quillon";
}

void prune_versions(const InstallLayout& layout) {
  const QString current = QFileInfo(QString::fromStdString(layout.current)).fileName();
  QDir root(QString::fromStdString(layout.root));
  // Staging folders and spare links start with a dot, so Hidden is needed; System also lists links
  // whose target is gone.
  const auto entries = root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& e : entries) {
    const std::string name = e.fileName().toStdString();
    const bool versioned = name.starts_with(kVersionFolderPrefix) &&
                           parse_version(std::string_view(name).substr(std::strlen(kVersionFolderPrefix)));
    const bool staging = name.starts_with(kStagingPrefix);
    const bool spare = name.starts_with(kSpareLinkPrefix) && e.isSymLink();
    if (e.fileName() == current || !(versioned || staging || spare)) continue;
    bool ok;
    // Tested before isDir, which follows links: a link to a folder must lose only itself, not the
    // folder's contents.
    if (e.isSymLink()) {
      ok = ::unlink(e.absoluteFilePath().toLocal8Bit().constData()) == 0;
    } else if (e.isDir()) {
      ok = QDir(e.absoluteFilePath()).removeRecursively();
    } else {
      continue;
    }
    logf("[updater] {} {}", ok ? "removed" : "could not remove", name);
  }
}

}  // namespace quillon
