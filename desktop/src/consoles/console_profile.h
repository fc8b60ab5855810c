// The web profile the Douyin console views share. It is named, so the consoles' sign-ins are kept
// on disk, and it is apart from the app's own page's (window/ui_profile.h): dropping the
// consoles' site data never touches the app's own storage.
#pragma once

#include <QString>

class QWebEngineProfile;

namespace quillon {

class ConsoleProfile {
 public:
  // Data under web_dir (web_profiles_dir). Folders of console profiles that were dropped are
  // removed here.
  explicit ConsoleProfile(const QString& web_dir);
  // Views and pages of the profile must be gone first.
  ~ConsoleProfile();
  ConsoleProfile(const ConsoleProfile&) = delete;
  ConsoleProfile& operator=(const ConsoleProfile&) = delete;

  // The profile; made on first use.
  QWebEngineProfile* profile();

  // Drops the profile with everything it stored (sign-ins, local storage, IndexedDB, caches) and
  // starts a fresh one under a new storage name, which later runs use too. The engine cannot
  // clear a profile's local storage or IndexedDB, so the whole profile goes. Every view and page
  // of the profile must be gone first.
  QWebEngineProfile* reset();

 private:
  void remove_stale() const;

  QString dir_;
  QString name_;  // the storage name in use
  QWebEngineProfile* profile_ = nullptr;
};

}  // namespace quillon
