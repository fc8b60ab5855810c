/*
 * Decides at start-up whether this process may use a data folder, with a file lock as the judge
 * and a local socket as the way to reach the holder. acquire() opens and locks the file first;
 * only when the lock is taken does it send "raise" over the socket, and without an "ok" it tries
 * the lock again for a while. The winner writes its process id, then listens on a name derived
 * from the folder. Requests are served from the owner's event loop, so an owner that doesn't run
 * one gives no answer.
 */
#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "core/log.h"

namespace quillon {

namespace {

constexpr char kLockName[] = "quillon.lock";

SingleInstance::Acquisition unusable(const QString& dir, const std::string& reason) {
  return {SingleInstance::Outcome::Unusable, nullptr, dir.toStdString() + ": " + reason};
}

// Asks the copy behind name to raise; true once it has answered.
bool ask_to_raise(const QString& name, std::chrono::milliseconds wait) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < wait.count()) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(500)) {
      socket.write("raise\n");
      socket.waitForBytesWritten(1000);
      QByteArray answer;
      // The answer may come in pieces, so reading goes on until the newline, on the same clock as
      // the connection attempts.
      while (!answer.contains('\n') && t.elapsed() < wait.count() &&
             socket.waitForReadyRead(static_cast<int>(wait.count() - t.elapsed()))) {
        answer += socket.readAll();
      }
      if (answer.startsWith("ok")) return true;
      socket.abort();
    }
    QThread::msleep(100);
  }
  return false;
}

}  // namespace

std::string file_problem(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
      return "没有写入权限";
    case ENOTDIR:
    case EEXIST:
      return "路径上有同名的文件,不是文件夹";
    case EISDIR:
      return std::string(kLockName) + " 是一个文件夹";
    case ENOSPC:
#ifdef EDQUOT
    case EDQUOT:
#endif
      return "磁盘空间已满";
    default:
      return std::strerror(error);
  }
}

QString instance_socket_name(const QString& data_dir) {
  // Hashing the absolute path gives relative and absolute spellings one name, and 16 hex digits
  // keep it short however deep the folder is, as socket paths have a small length limit.
  const QByteArray hash = QCryptographicHash::hash(QDir(data_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
  return QDir::tempPath() + "/quillon-" + QString::fromLatin1(hash.toHex().left(16)) + ".sock";
}

SingleInstance::Acquisition SingleInstance::acquire(const QString& data_dir, Timings timings) {
  const std::filesystem::path dir = data_dir.toStdString();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unusable(data_dir, file_problem(ec.value()));
  if (!std::filesystem::is_directory(dir, ec)) return unusable(data_dir, file_problem(ENOTDIR));

  // The file's content means nothing: whatever an earlier version or a cut write left there, the
  // lock is the system's, held only by a live process.
  const std::string path = (dir / kLockName).string();
  // An flock lasts as long as any descriptor sharing this open file, so without O_CLOEXEC a child
  // program could keep the lock after this process ends.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  int open_error = errno;
  // rmdir removes only an empty folder; with something inside, open_error stays EISDIR and is
  // reported.
  if (fd < 0 && open_error == EISDIR && ::rmdir(path.c_str()) == 0) {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // an empty folder in its place
    open_error = errno;
  }
  if (fd < 0) return unusable(data_dir, file_problem(open_error));
  auto take = [fd] { return ::flock(fd, LOCK_EX | LOCK_NB) == 0; };
  const QString name = instance_socket_name(data_dir);

  bool held = take();
  if (!held && errno != EWOULDBLOCK) {
    const int e = errno;
    ::close(fd);
    return unusable(data_dir, file_problem(e));
  }
  if (!held) {
    if (ask_to_raise(name, timings.answer)) {
      ::close(fd);
      return {Outcome::Raised, nullptr, ""};
    }
    // No answer: the copy may be quitting; it lets go once it has.
    QElapsedTimer t;
    t.start();
    while (!(held = take()) && t.elapsed() < timings.lock.count()) QThread::msleep(100);
    if (!held) {
      ::close(fd);
      return {Outcome::NoAnswer, nullptr, ""};
    }
    log_line("[app] the copy that held the lock has let go of it");
  }
  // This copy's process id, for a person who looks; a disk that cannot take these few bytes
  // cannot hold the program's data either.
  const std::string pid = std::to_string(::getpid()) + "\n";
  // Emptied first, since writing "99\n" over "12345\n" would leave "45\n" behind it.
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()) ||
      ::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return unusable(data_dir, file_problem(e));
  }
  // A crashed copy's leftover socket file would make listen() fail. Removing it is right only with
  // the lock held; earlier it could cut off a running copy.
  QLocalServer::removeServer(name);
  auto* server = new QLocalServer;
  server->setSocketOptions(QLocalServer::UserAccessOption);
  // Not fatal: the lock still keeps other copies out, but they can't reach this one and end with
  // NoAnswer while it runs.
  if (!server->listen(name)) {
    logf("[app] the single-copy socket cannot listen: {}", server->errorString().toStdString());
  }
  return {Outcome::Acquired, std::unique_ptr<SingleInstance>(new SingleInstance(fd, server)), ""};
}

SingleInstance::SingleInstance(int lock_fd, QLocalServer* server) : lock_fd_(lock_fd), server_(server) {
  server_->setParent(this);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        if (!s->readAll().contains("raise")) return;
        // Emitted before the reply, so directly connected slots have run by the time the other
        // copy reads "ok".
        Q_EMIT raise_requested();
        s->write("ok\n");
        s->flush();
      });
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  // The socket closes before the lock goes: in the other order a new copy could already be
  // listening on the name, and this close would remove its socket file.
  if (server_) server_->close();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // the lock goes with it
  // Makes a second call harmless, as when the destructor follows an explicit release(); the old
  // number may by then belong to another open file.
  lock_fd_ = -1;
}

}  // namespace quillon
