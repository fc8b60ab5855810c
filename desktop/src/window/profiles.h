// The web profiles: one for the app's own page, one shared by the Douyin console views. Both are
// named, so both keep their data on disk (the engine's default profile keeps nothing), and they
// keep it apart: clearing the consoles' site data never touches the app's own storage.
#pragma once

#include <QString>

class QWebEngineProfile;

namespace quillon {

class Profiles {
 public:
  // Data under <data_dir>/web/. Folders of console profiles that were dropped are removed here.
  explicit Profiles(const QString& data_dir);
  // Views and pages of either profile must be gone first.
  ~Profiles();
  Profiles(const Profiles&) = delete;
  Profiles& operator=(const Profiles&) = delete;

  // The app's page, with the quillon scheme.
  QWebEngineProfile* ui() const { return ui_; }
  // The console views; made on first use.
  QWebEngineProfile* consoles();

  // Drops the console profile with everything it stored (sign-ins, local storage, IndexedDB,
  // caches) and starts a fresh one under a new storage name, which later runs use too. The
  // engine cannot clear a profile's local storage or IndexedDB, so the whole profile goes. Every
  // view and page of the console profile must be gone first; the app's profile is not touched.
  QWebEngineProfile* reset_consoles();

 private:
  QWebEngineProfile* make_consoles();
  void remove_stale_consoles() const;

  QString dir_;
  QString consoles_name_;  // the console profile's storage name
  QWebEngineProfile* ui_ = nullptr;
  QWebEngineProfile* consoles_ = nullptr;
};

}  // namespace quillon
