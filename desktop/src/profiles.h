// The web profiles: one for the app's own page, one shared by the Douyin console views. Both are
// named, so both keep their data on disk (the engine's default profile keeps nothing), and they
// keep it apart: clearing the consoles' site data never touches the app's own storage.
#pragma once

#include <QString>

class QWebEngineProfile;

namespace quillon {

class Profiles {
 public:
  // Data under <data_dir>/web/.
  explicit Profiles(const QString& data_dir);
  // Views and pages of either profile must be gone first.
  ~Profiles();
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;

  // The app's page, with the quillon scheme.
  QWebEngineProfile* ui() const { return ui_; }
  // The console views; made on first use.
  QWebEngineProfile* consoles();

 private:
  QString dir_;
  QWebEngineProfile* ui_ = nullptr;
  QWebEngineProfile* consoles_ = nullptr;
};

}  // namespace quillon
