#include "window/main_window.h"

#include <QCloseEvent>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebEnginePage>
#include <QWebEngineView>
#include <QWindow>

#include "core/app_config.h"
#include "core/log.h"
#include "window/close_guard.h"
#include "window/edit_menu.h"

namespace quillon {

MainWindow::MainWindow(QWebEnginePage* page, CloseGuard* guard, std::function<void()> quit, QWidget* parent)
    : QMainWindow(parent), view_(new QWebEngineView), guard_(guard), quit_(std::move(quit)) {
  setWindowTitle(QString::fromUtf8(config::kWindowTitle));
  setWindowIcon(QIcon(QStringLiteral(":/quillon/icon-32.png")));
  setMinimumSize(config::kWindowMinWidth, config::kWindowMinHeight);
  resize(config::kWindowWidth, config::kWindowHeight);
  // The central widget holds the page's view; the console views will sit on top of it.
  auto* central = new QWidget;
  auto* layout = new QVBoxLayout(central);
  layout->setContentsMargins(0, 0, 0, 0);
  page->setParent(view_);
  view_->setPage(page);
  install_edit_menu(view_);
  layout->addWidget(view_);
  setCentralWidget(central);
}

bool MainWindow::event(QEvent* event) {
  // The native window is made anew when the web view asks for another kind of surface: the
  // filter that sees its first exposure follows it.
  if (event->type() == QEvent::WinIdChange && windowHandle()) windowHandle()->installEventFilter(this);
  return QMainWindow::event(event);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  // The window takes its exposure after the filters have seen the event.
  if (!shown_logged_ && event->type() == QEvent::Expose) {
    QTimer::singleShot(0, this, [this] {
      if (shown_logged_ || !windowHandle() || !windowHandle()->isExposed()) return;
      shown_logged_ = true;
      log_line("[app] window main shown");
    });
  }
  return QMainWindow::eventFilter(watched, event);
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (closing_) {
    event->accept();
    return;
  }
  event->ignore();
  if (!guard_) {
    closing_ = true;
    if (quit_) quit_();
    return;
  }
  guard_->check([this](bool quit) {
    if (!quit) return;
    closing_ = true;
    if (quit_) quit_();
  });
}

}  // namespace quillon
