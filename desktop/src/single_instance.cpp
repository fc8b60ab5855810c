/*
 * Decides by a lock file which copy may run, and lets a later copy reach the first through a local
 * socket. The lock alone decides; the socket only carries the request, which the first copy's
 * event loop turns into raise_requested.
 */
#include "single_instance.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>

#include "log.h"

namespace quillon {

// Sixteen hex digits of the path's SHA-256 stand for the folder, so a deep path cannot push the
// name past the system's limit on socket paths.
QString instance_socket_name(const QString& data_dir) {
  const QByteArray hash = QCryptographicHash::hash(QDir(data_dir).absolutePath().toUtf8(), QCryptographicHash::Sha256);
  return QDir::tempPath() + "/quillon-" + QString::fromLatin1(hash.toHex().left(16)) + ".sock";
}

std::unique_ptr<SingleInstance> SingleInstance::acquire(const QString& data_dir) {
  QDir().mkpath(data_dir);
  auto lock = std::make_unique<QLockFile>(data_dir + "/quillon.lock");
  lock->setStaleLockTime(0);  // stale only when its process is gone
  const QString name = instance_socket_name(data_dir);
  if (lock->tryLock(0)) {
    // A crashed copy leaves its socket file behind, on which listen() would fail; with the lock
    // held, no running copy is using it.
    QLocalServer::removeServer(name);
    auto* server = new QLocalServer;
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(name)) {
      logf("[app] the single-copy socket cannot listen: {}", server->errorString().toStdString());
    }
    return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(lock), server));
  }
  // Another copy runs; it may still be starting, so its socket gets a few seconds.
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < 5000) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(500)) {
      socket.write("raise\n");
      socket.waitForBytesWritten(1000);
      socket.disconnectFromServer();
      return nullptr;
    }
    QThread::msleep(100);
  }
  return nullptr;
}

SingleInstance::SingleInstance(std::unique_ptr<QLockFile> lock, QLocalServer* server)
    : lock_(std::move(lock)), server_(server) {
  server_->setParent(this);
  connect(server_, &QLocalServer::newConnection, this, [this] {
    while (QLocalSocket* s = server_->nextPendingConnection()) {
      connect(s, &QLocalSocket::readyRead, this, [this, s] {
        if (s->readAll().contains("raise")) Q_EMIT raise_requested();
      });
      connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
    }
  });
}

SingleInstance::~SingleInstance() { release(); }

void SingleInstance::release() {
  // Socket first: once the lock is free, a new copy may listen under the same name, and closing
  // then could remove its socket file.
  if (server_) server_->close();
  if (lock_) lock_->unlock();
}

}  // namespace quillon
