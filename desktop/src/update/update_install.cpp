#include "update/update_install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "core/log.h"
#include "update/semver.h"

namespace quillon {

namespace {

constexpr const char* kStagingPrefix = ".quillon-staging-";
constexpr const char* kSpareLinkPrefix = ".current-";
constexpr const char* kNotGzipTar = "更新包不是 gzip 压缩的 tar 文件";
constexpr std::size_t kMaxMembers = 65536;
// libarchive's error number for data in no format it reads (its public header leaves it out).
#ifdef EFTYPE
constexpr int kNoFormatErrno = EFTYPE;
#else
constexpr int kNoFormatErrno = EILSEQ;
#endif

std::string real_path(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

std::string errno_text() { return std::strerror(errno); }

// A descriptor closed when it goes.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// One member of the package as the listing saw it. A name passes as the package's bytes; one from
// a pax header (UTF-8) is turned into the locale's charset, which this program makes UTF-8 at its
// start.
struct Member {
  std::string name;                // exactly as the package gives it
  std::vector<std::string> parts;  // its path inside the package, without "." parts; none: the top
  bool folder = false;
  bool executable = false;
  la_int64_t size = 0;
};

std::string joined(const std::vector<std::string>& parts, std::size_t count) {
  std::string path;
  for (std::size_t i = 0; i < count; ++i) path += (i ? "/" : "") + parts[i];
  return path;
}

using Reader = std::unique_ptr<archive, decltype(&archive_read_free)>;

std::string reader_text(archive* a) {
  const char* text = archive_error_string(a);
  return text && *text ? text : "unknown error";
}

// A reader of the package from its start: a gzip-compressed tar (ustar, pax or GNU), nothing else.
base::Result<Reader> open_reader(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return base::errorf("read the package: {}", errno_text());
  Reader a(archive_read_new(), archive_read_free);
  if (!a) return base::Error::make("read the package: out of memory");
  // Anything but OK would mean gzip through an outside program: this build reads it itself.
  if (archive_read_support_filter_gzip(a.get()) != ARCHIVE_OK) {
    return base::Error::make("read the package: this build cannot read gzip itself");
  }
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), fd, 64 * 1024) != ARCHIVE_OK) {
    if (archive_errno(a.get()) == kNoFormatErrno) return base::Error::make(kNotGzipTar);
    return base::errorf("the package cannot be read: {}", reader_text(a.get()));
  }
  return a;
}

// The next member's header; false at the end. A warning counts as a failure: a name the reader
// could not take exactly, or a damaged header, is never unpacked.
base::Result<bool> next_header(archive* a, archive_entry** entry) {
  const int r = archive_read_next_header(a, entry);
  if (r == ARCHIVE_EOF) return false;
  if (r != ARCHIVE_OK) return base::errorf("the package cannot be read: {}", reader_text(a));
  return true;
}

bool gzip_tar(archive* a) {
  return archive_filter_count(a) == 2 && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP &&
         (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR;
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

// One member as its header says, refused unless it is a regular file or a folder with a
// relative name inside the package.
base::Result<Member> member_of(archive_entry* e) {
  Member m;
  const char* name = archive_entry_pathname(e);
  m.name = name ? name : "";
  const auto type = archive_entry_filetype(e);
  if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) || archive_entry_symlink(e)) {
    return base::errorf("the package holds {}, which is not a file or a folder", base::quote(m.name));
  }
  m.folder = type == AE_IFDIR;
  if (m.name.empty()) return base::errorf("the package's member {} has no name", base::quote(m.name));
  if (!inside_the_package(m.name)) return base::errorf("the package's member {} is not inside it", base::quote(m.name));
  std::size_t i = 0;
  while (i <= m.name.size()) {
    const std::size_t end = std::min(m.name.find('/', i), m.name.size());
    std::string part = m.name.substr(i, end - i);
    if (!part.empty() && part != ".") m.parts.push_back(std::move(part));
    i = end + 1;
  }
  if (m.parts.empty() && !m.folder) return base::errorf("the package's member {} has no name", base::quote(m.name));
  m.executable = (archive_entry_perm(e) & 0111) != 0;
  m.size = m.folder ? 0 : archive_entry_size(e);
  return m;
}

// Lists the package's members before anything is unpacked: only regular files and folders with
// relative names inside the package pass (no symbolic or hard links, devices or pipes), each
// path once, and nothing under a file.
base::Result<std::vector<Member>> list_members(int fd) {
  auto reader = open_reader(fd);
  if (!reader) return reader.error();
  archive* a = reader->get();
  std::vector<Member> members;
  std::map<std::string, std::size_t> paths;  // a member's path inside the package -> its index
  bool checked = false;
  for (;;) {
    archive_entry* e = nullptr;
    auto more = next_header(a, &e);
    if (!more) return more.error();
    if (!checked && !gzip_tar(a)) return base::Error::make(kNotGzipTar);
    checked = true;
    if (!*more) break;
    auto m = member_of(e);
    if (!m) return m.error();
    if (members.size() == kMaxMembers) return base::Error::make("the package lists too many members");
    if (!m->parts.empty() && !paths.emplace(joined(m->parts, m->parts.size()), members.size()).second) {
      return base::errorf("the package holds {} twice", base::quote(m->name));
    }
    members.push_back(std::move(*m));
  }
  if (members.empty()) return base::Error::make("the package is empty");
  for (const Member& m : members) {
    for (std::size_t n = 1; n < m.parts.size(); ++n) {
      auto it = paths.find(joined(m.parts, n));
      if (it != paths.end() && !members[it->second].folder) {
        return base::errorf("the package's member {} lies inside the file {}", base::quote(m.name),
                            base::quote(members[it->second].name));
      }
    }
  }
  return members;
}

// The folder of parts[0 .. count) under top, made where it is missing; never through a link.
base::Result<Fd> open_folder(int top, const Member& m, std::size_t count) {
  Fd dir(::dup(top));
  if (dir.fd < 0) return base::errorf("open the staging folder: {}", errno_text());
  for (std::size_t i = 0; i < count; ++i) {
    const char* part = m.parts[i].c_str();
    if (::mkdirat(dir.fd, part, 0755) != 0 && errno != EEXIST) {
      return base::errorf("make the folder of {}: {}", base::quote(m.name), errno_text());
    }
    Fd next(::openat(dir.fd, part, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.fd < 0) return base::errorf("open the folder of {}: {}", base::quote(m.name), errno_text());
    dir = std::move(next);
  }
  return dir;
}

base::Error write_file(archive* a, int dir, const Member& m) {
  Fd out(::openat(dir, m.parts.back().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  m.executable ? 0755 : 0644));
  if (out.fd < 0) return base::errorf("write {}: {}", base::quote(m.name), errno_text());
  std::vector<char> buf(64 * 1024);
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) return base::errorf("read {}: {}", base::quote(m.name), reader_text(a));
    for (la_ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.fd, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return base::errorf("write {}: {}", base::quote(m.name), errno_text());
      done += w;
    }
  }
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return base::errorf("write {}: {}", base::quote(m.name), errno_text());
  return base::Error();
}

// Unpacks the listed members under the staging folder, reading the package a second time: a
// member that is not the one listed stops it.
base::Error write_members(int fd, const std::vector<Member>& members, const std::string& staging) {
  auto reader = open_reader(fd);
  if (!reader) return reader.error();
  archive* a = reader->get();
  Fd top(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (top.fd < 0) return base::errorf("open the staging folder: {}", errno_text());
  const auto changed = base::Error::make("the package changed while it was unpacked");
  for (const Member& listed : members) {
    archive_entry* e = nullptr;
    auto more = next_header(a, &e);
    if (!more) return more.error();
    if (!*more) return changed;
    auto m = member_of(e);
    if (!m || m->name != listed.name || m->folder != listed.folder || m->size != listed.size) return changed;
    if (m->parts.empty()) continue;  // the package's top folder: the staging folder itself
    auto dir = open_folder(top.fd, *m, m->parts.size() - 1);
    if (!dir) return dir.error();
    if (m->folder) {
      struct stat st {};
      const char* leaf = m->parts.back().c_str();
      if (::mkdirat(dir->fd, leaf, 0755) != 0 &&
          (errno != EEXIST || ::fstatat(dir->fd, leaf, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))) {
        return base::errorf("make the folder {}: {}", base::quote(m->name), errno_text());
      }
    } else if (base::Error err = write_file(a, dir->fd, *m)) {
      return err;
    }
  }
  archive_entry* e = nullptr;
  auto more = next_header(a, &e);
  if (!more) return more.error();
  if (*more) return changed;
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

  {
    Fd fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.fd < 0) return fail(base::errorf("the package cannot be read: {}", errno_text()));
    auto members = list_members(fd.fd);
    if (!members) return fail(base::Error::wrap("the package is refused: " + members.error().text(), members.error()));
    if (base::Error e = write_members(fd.fd, *members, staging)) {
      return fail(base::Error::wrap("the package cannot be unpacked: " + e.text(), e));
    }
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
