#include "update/update_install.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "core/child_process.h"
#include "core/log.h"
#include "update/semver.h"

extern char** environ;  // the process environment, passed on to tar

namespace quillon {

namespace {

constexpr const char* kStagingPrefix = ".quillon-staging-";
constexpr const char* kSpareLinkPrefix = ".current-";

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string errno_text() { return std::strerror(errno); }

// Runs tar with argv (posix_spawn: no fork of this many-threaded process) and waits for it. What
// it writes, up to max_output bytes, goes to output when given; its first line is the error when
// it fails.
base::Error run_tar(const std::vector<std::string>& argv, std::string* output = nullptr,
                    std::size_t max_output = 4096) {
  int out[2];
  if (!make_pipe(out)) return base::errorf("pipe: {}", errno_text());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  keep_only_standard_streams(actions, attr);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return base::errorf("start tar: {}", std::strerror(rc));
  }
  std::string text;
  bool cut = false;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n > 0) {
      if (text.size() < max_output) {
        text.append(buf, static_cast<std::size_t>(n));
      } else {
        cut = true;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    if (cut && output) return base::Error::make("the package lists too many members");
    if (output) *output = std::move(text);
    return base::Error();
  }
  const QString first = QString::fromStdString(text).trimmed().section('\n', 0, 0).left(200);
  return base::Error::make(first.isEmpty() ? std::string("tar failed") : first.toStdString());
}

// A member's name is relative and stays inside the package: no leading "/", no ".." part.
bool inside_the_package(std::string_view name) {
  if (name.empty() || name.front() == '/') return false;
  std::size_t i = 0;
  while (i <= name.size()) {
    const std::size_t end = std::min(name.find('/', i), name.size());
    if (name.substr(i, end - i) == "..") return false;
    i = end + 1;
  }
  return true;
}

// Lists the package's members before anything is unpacked: only regular files and folders with
// relative names inside the package pass (no symbolic or hard links, devices or pipes).
base::Error check_members(const std::string& package) {
  std::string listing;
  if (base::Error e = run_tar({"/usr/bin/tar", "-tvzf", package, "--quoting-style=escape", "--numeric-owner"}, &listing,
                              std::size_t{4} << 20)) {
    return e;
  }
  // "<type><mode> <uid>/<gid> <size> <date> <time> <name>", the name escaped onto one line.
  static const QRegularExpression line_re(QStringLiteral(R"(^(\S)\S*\s+\S+\s+\S+\s+\S+\s+\S+\s(.*)$)"));
  int members = 0;
  for (const QString& line : QString::fromStdString(listing).split('\n', Qt::SkipEmptyParts)) {
    const QRegularExpressionMatch m = line_re.match(line);
    if (!m.hasMatch()) return base::Error::make("the package's member list cannot be read");
    const QChar type = m.captured(1).at(0);
    const std::string name = m.captured(2).toStdString();
    if (type != '-' && type != 'd') {
      return base::errorf("the package holds {}, which is not a file or a folder", base::quote(name));
    }
    if (!inside_the_package(name)) return base::errorf("the package's member {} is not inside it", base::quote(name));
    ++members;
  }
  if (members == 0) return base::Error::make("the package is empty");
  return base::Error();
}

// The manifest's text, read only from a regular file (never through a link).
base::Result<std::string> read_manifest(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::Error::make("the package has no manifest");
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    ::close(fd);
    return base::Error::make("the package's manifest is not a file");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  text.resize(got);
  return text;
}

}  // namespace

base::Result<InstallLayout> find_layout(const std::string& program_dir) {
  const std::string dir = real_path(program_dir);
  if (dir.empty()) return base::errorf("resolve the program's folder: {}", errno_text());
  const auto slash = dir.rfind('/');
  if (slash == std::string::npos || slash == 0) return base::Error::make("the program's folder has no parent");
  InstallLayout layout;
  layout.root = dir.substr(0, slash);
  layout.link = layout.root + "/" + kCurrentLink;
  layout.current = dir;
  struct stat st {};
  if (::lstat(layout.link.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    return base::errorf("this copy is not installed for updates: {} is not a link", layout.link);
  }
  if (real_path(layout.link) != dir) {
    return base::errorf("this copy is not installed for updates: {} does not point at the running program",
                        layout.link);
  }
  return layout;
}

void discard_staging(const std::string& staging) {
  if (!staging.empty()) QDir(QString::fromStdString(staging)).removeRecursively();
}

base::Result<std::string> unpack_package(const InstallLayout& layout, const std::string& package,
                                         std::string_view version) {
  if (!parse_version(version)) return base::errorf("the version {} is not a version", version);
  std::string tmpl = layout.root + "/" + kStagingPrefix + std::string(version) + "-XXXXXX";
  if (!::mkdtemp(tmpl.data())) {
    return base::errorf("the folder {} cannot be written: {}", layout.root, errno_text());
  }
  const std::string staging = tmpl;
  auto fail = [&](base::Error e) -> base::Result<std::string> {
    discard_staging(staging);
    return e;
  };

  if (base::Error e = check_members(package)) return fail(base::Error::wrap("the package is refused: " + e.text(), e));
  if (base::Error e = run_tar({"/usr/bin/tar", "-xzf", package, "-C", staging, "--no-same-owner"})) {
    return fail(base::Error::wrap("the package cannot be unpacked: " + e.text(), e));
  }

  auto manifest_text = read_manifest(staging + "/" + kPackageManifest);
  if (!manifest_text) return fail(manifest_text.error());
  auto manifest = base::json::parse(*manifest_text);
  if (!manifest || !manifest->is_object()) return fail(base::Error::make("the package's manifest is not a JSON object"));
  auto text = [&](const char* key) {
    auto it = manifest->find(key);
    return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (text("name") != "quillon") return fail(base::Error::make("the package is not one of this program"));
  if (text("version") != version) {
    return fail(base::errorf("the package holds version {}, not {}", text("version"), version));
  }
  // The new copy is started as <root>/current/quillon, as the installed program always is: a
  // manifest naming another program is not one of this program's packages.
  const std::string program = text("program");
  if (program != kProgramName) {
    return fail(base::errorf("the package's manifest names the program {}, not {}", base::quote(program),
                             base::quote(kProgramName)));
  }
  const QFileInfo exe(QString::fromStdString(staging + "/" + program));
  if (!exe.isFile() || !exe.isExecutable() || exe.isSymLink()) {
    return fail(base::errorf("the package's program {} is missing or not executable", program));
  }
  return staging;
}

base::Result<std::string> switch_to(const InstallLayout& layout, const std::string& staging, std::string_view version) {
  const std::string name = kVersionFolderPrefix + std::string(version);
  const std::string target = layout.root + "/" + name;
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
    const std::string why = errno_text();
    discard_staging(staging);
    return base::errorf("move the new version into {}: {}", target, why);
  }
  const std::string spare = layout.root + "/" + kSpareLinkPrefix + std::to_string(::getpid());
  ::unlink(spare.c_str());
  if (::symlink(name.c_str(), spare.c_str()) != 0 || ::rename(spare.c_str(), layout.link.c_str()) != 0) {
    const std::string why = errno_text();
    ::unlink(spare.c_str());
    QDir(QString::fromStdString(target)).removeRecursively();
    return base::errorf("switch {} to the new version: {}", layout.link, why);
  }
  return layout.link + "/" + kProgramName;
}

void prune_versions(const InstallLayout& layout) {
  const QString current = QFileInfo(QString::fromStdString(layout.current)).fileName();
  QDir root(QString::fromStdString(layout.root));
  const auto entries = root.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
  for (const QFileInfo& e : entries) {
    const std::string name = e.fileName().toStdString();
    const bool versioned = name.starts_with(kVersionFolderPrefix) &&
                           parse_version(std::string_view(name).substr(std::strlen(kVersionFolderPrefix)));
    const bool staging = name.starts_with(kStagingPrefix);
    const bool spare = name.starts_with(kSpareLinkPrefix) && e.isSymLink();
    if (e.fileName() == current || !(versioned || staging || spare)) continue;
    bool ok;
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
