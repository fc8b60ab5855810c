// Window main: the product's one window, showing the web UI. Closing it quits the whole program
// (console windows included), after the close guard has let go.
#pragma once

#include <QMainWindow>
#include <functional>

class QWebEngineView;
class QWebEnginePage;

namespace quillon {

class CloseGuard;

class MainWindow : public QMainWindow {
  Q_OBJECT

 public:
  // The view shows page (which the window takes over); quit ends the program.
  MainWindow(QWebEnginePage* page, CloseGuard* guard, std::function<void()> quit, QWidget* parent = nullptr);

  QWebEngineView* view() const { return view_; }

 protected:
  bool event(QEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWebEngineView* view_;
  CloseGuard* guard_;
  std::function<void()> quit_;
  bool closing_ = false;
  bool shown_logged_ = false;
};

}  // namespace quillon
