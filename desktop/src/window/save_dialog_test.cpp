// The save dialog asked from a command's own thread: the operator's choice comes back, a cancel
// and a window that goes while the dialog shows come back as none, and the dialog is over window
// main, modal to it, proposing the suggested name.
#include <QApplication>
#include <QFileDialog>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <future>

#include "window/save_dialog.h"

using namespace quillon;

namespace {

// The dialog shown now over parent, once there is one.
QFileDialog* shown_dialog(QWidget* parent) {
  QFileDialog* found = nullptr;
  (void)QTest::qWaitFor(
      [&] {
        const auto dialogs = parent->findChildren<QFileDialog*>();
        found = dialogs.isEmpty() || !dialogs.first()->isVisible() ? nullptr : dialogs.first();
        return found != nullptr;
      },
      20000);
  return found;
}

std::future<std::optional<std::string>> ask(QWidget* parent) {
  return std::async(std::launch::async, [parent] {
    return ask_save_path(parent, QStringLiteral("保存诊断文件"), QStringLiteral("quillon-diagnostics.txt"),
                         QStringLiteral("文本文件 (*.txt)"));
  });
}

// The answer, once the thread has it (the event loop runs meanwhile).
std::optional<std::string> answer_of(std::future<std::optional<std::string>>& f) {
  (void)QTest::qWaitFor([&] { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20000);
  return f.get();
}

}  // namespace

class SaveDialogTest : public QObject {
  Q_OBJECT

 private Q_SLOTS:
  void the_operators_choice_comes_back() {
    QWidget window;
    window.show();
    auto answer = ask(&window);
    QFileDialog* dialog = shown_dialog(&window);
    QVERIFY(dialog);
    QCOMPARE(dialog->windowTitle(), QString("保存诊断文件"));
    QCOMPARE(dialog->acceptMode(), QFileDialog::AcceptSave);
    QCOMPARE(dialog->windowModality(), Qt::WindowModal);
    QVERIFY2(dialog->selectedFiles().value(0).endsWith("/quillon-diagnostics.txt"), qPrintable(dialog->selectedFiles().value(0)));
    // The operator goes to another folder and saves under the proposed name.
    QTemporaryDir folder;
    dialog->setDirectory(folder.path());
    static_cast<QDialog*>(dialog)->accept();  // as the dialog's save button does
    QCOMPARE(answer_of(answer).value_or(""), folder.filePath("quillon-diagnostics.txt").toStdString());
  }

  void a_cancel_is_none() {
    QWidget window;
    window.show();
    auto answer = ask(&window);
    QFileDialog* dialog = shown_dialog(&window);
    QVERIFY(dialog);
    dialog->reject();
    QVERIFY(!answer_of(answer));
  }

  // The program quitting takes the window and the dialog with it: the waiting thread is let go.
  void a_window_that_goes_is_none() {
    auto* window = new QWidget;
    window->show();
    auto answer = ask(window);
    QVERIFY(shown_dialog(window));
    delete window;
    QVERIFY(!answer_of(answer));
  }

  // Asked on the window's own thread it would wait for itself: none at once.
  void asked_on_the_windows_thread_is_none() {
    QWidget window;
    QVERIFY(!ask_save_path(&window, "t", "f.txt", "*.txt"));
  }
};

QTEST_MAIN(SaveDialogTest)
#include "save_dialog_test.moc"
