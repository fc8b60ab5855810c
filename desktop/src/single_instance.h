// One running copy of the program per data folder: a second copy would start a second server on
// the same database and audio device and share the web profiles. The first copy holds a lock
// file and listens on a local socket; a later copy asks it to raise its window, then exits.
#pragma once

#include <QLockFile>
#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;

namespace quillon {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  // The lock of this copy, or nullptr when another copy runs (which was asked to raise).
  static std::unique_ptr<SingleInstance> acquire(const QString& data_dir);
  ~SingleInstance() override;

  // Lets go of the lock and the socket (before a new copy is started).
  void release();

 Q_SIGNALS:
  void raise_requested();

 private:
  SingleInstance(std::unique_ptr<QLockFile> lock, QLocalServer* server);
  std::unique_ptr<QLockFile> lock_;
  QLocalServer* server_;
};

// The local socket's name for a data folder.
QString instance_socket_name(const QString& data_dir);

}  // namespace quillon
