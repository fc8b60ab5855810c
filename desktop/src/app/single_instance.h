// One running copy of the program per data folder: a second copy would start a second server on
// the same database and audio device and share the web profiles. The first copy holds a lock on
// a file of the data folder (the system's advisory lock, which goes with the process that holds
// it, so no power cut or crash leaves a lock behind) and listens on a local socket; a later copy
// asks it to raise its window and exits once it has answered.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <memory>
#include <string>

class QLocalServer;

namespace quillon {

class SingleInstance : public QObject {
  Q_OBJECT

 public:
  enum class Outcome {
    Acquired,  // this copy runs: `instance` holds the lock
    Raised,    // another copy runs and has answered the request to show its window
    NoAnswer,  // another copy holds the lock but neither answers nor lets go of it (quitting, hung)
    Unusable,  // the data folder cannot hold the lock: `reason` says why (in Chinese)
  };
  struct Acquisition {
    Outcome outcome;
    std::unique_ptr<SingleInstance> instance;
    std::string reason;
  };
  struct Timings {
    std::chrono::milliseconds answer{2000};  // for the running copy's answer
    std::chrono::milliseconds lock{8000};    // for a copy that does not answer to let go (it may be quitting)
  };

  // Takes the lock of data_dir (made when missing), or asks the copy that holds it to raise.
  static Acquisition acquire(const QString& data_dir, Timings timings);
  static Acquisition acquire(const QString& data_dir) { return acquire(data_dir, Timings{}); }
  ~SingleInstance() override;

  // Lets go of the lock and the socket (before a new copy is started).
  void release();

 Q_SIGNALS:
  void raise_requested();

 private:
  SingleInstance(int lock_fd, QLocalServer* server);
  int lock_fd_;
  QLocalServer* server_;
};

// The local socket's name for a data folder.
QString instance_socket_name(const QString& data_dir);

// Why a folder or file operation failed, for the user: the common causes in Chinese, else the
// system's text.
std::string file_problem(int error);

}  // namespace quillon
