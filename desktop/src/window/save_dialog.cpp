#include "window/save_dialog.h"

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QStandardPaths>
#include <QThread>
#include <QWidget>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace quillon {

namespace {

// The one answer of a dialog: the first of its chosen file, its cancel or its going.
struct Answer {
  std::mutex mu;
  std::condition_variable cv;
  bool given = false;
  std::optional<std::string> path;

  void give(std::optional<std::string> p) {
    {
      std::lock_guard lock(mu);
      if (given) return;
      given = true;
      path = std::move(p);
    }
    cv.notify_all();
  }
};

}  // namespace

std::optional<std::string> ask_save_path(QWidget* parent, const QString& title, const QString& suggested,
                                         const QString& filter) {
  if (!parent || QThread::currentThread() == parent->thread()) return std::nullopt;
  auto answer = std::make_shared<Answer>();
  // A window that goes before or while the dialog shows answers none: what is posted to it then is
  // dropped, and the dialog goes with it.
  QPointer<QWidget> window(parent);
  const auto gone = QObject::connect(parent, &QObject::destroyed, [answer] { answer->give(std::nullopt); });
  QMetaObject::invokeMethod(
      parent,
      [parent, title, suggested, filter, answer] {
        QString folder = QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
        if (folder.isEmpty() || !QDir(folder).exists()) folder = QDir::homePath();
        auto* dialog = new QFileDialog(parent, title, QDir(folder).filePath(suggested), filter);
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->setDefaultSuffix(QStringLiteral("txt"));
        dialog->setWindowModality(Qt::WindowModal);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        QObject::connect(dialog, &QFileDialog::fileSelected,
                         [answer](const QString& file) { answer->give(QDir::toNativeSeparators(file).toStdString()); });
        QObject::connect(dialog, &QDialog::finished, [answer](int) { answer->give(std::nullopt); });
        QObject::connect(dialog, &QObject::destroyed, [answer] { answer->give(std::nullopt); });
        dialog->open();
      },
      Qt::QueuedConnection);
  if (window.isNull()) answer->give(std::nullopt);
  std::unique_lock lock(answer->mu);
  answer->cv.wait(lock, [&] { return answer->given; });
  std::optional<std::string> path = answer->path;
  lock.unlock();
  QObject::disconnect(gone);
  return path;
}

}  // namespace quillon
