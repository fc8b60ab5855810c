// The desktop program's updater: checks the update feed, downloads the package it offers,
// verifies the package's minisign signature against the configured key, and installs it beside
// the running program (update_install.h). The page calls it through the commands
// "updater_check" and "updater_download_and_install" and hears the download's progress as the
// event "updater-progress".
//
// The feed is one small JSON object at the configured address:
//   {"version": "1.0.25", "notes": "...", "url": "<package address>", "signature": "<.minisig text>"}
// "url" may be relative to the feed's address. A package is installed only when its signature
// verifies, its trusted comment names the feed's version ("version:1.0.25") and that version is
// newer than the running one; anything else is refused and nothing changes on disk.
//
// Both operations block the calling thread (they run on the command pool) and may be called
// from any thread; one install runs at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

class QEventLoop;
class QNetworkReply;

namespace quillon {

// The most of a feed's answer that is read; a longer one is refused.
inline constexpr std::int64_t kMaxFeedBytes = std::int64_t{1} << 20;

// The texts the page shows for these failures.
extern const char* const kNoPendingUpdate;
extern const char* const kUpdateBusy;

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string url;  // absolute
  std::string signature;
};

class Updater {
 public:
  struct Options {
    std::string feed;     // the feed's address
    std::string pubkey;   // the minisign public key (key file or its Base64)
    std::string current_version;
    std::string program_dir;  // the folder of the running program
    // http is accepted for loopback hosts (tests); otherwise only https.
    bool allow_loopback_http = false;
    std::chrono::milliseconds timeout{60000};    // the check, and the download without data
    // The longest a whole transfer may take, however steadily its data trickles in.
    std::chrono::milliseconds check_deadline{60000};
    std::chrono::milliseconds download_deadline{std::chrono::minutes(30)};
    std::int64_t max_package_bytes = std::int64_t{1} << 30;
    // One "updater-progress" payload (compact JSON), from the calling thread.
    std::function<void(const std::string& payload)> progress;
    // Around the switch to the new version: the server is stopped for good, and started again
    // when the switch fails.
    std::function<void()> stop_server;
    std::function<void()> resume_server;
  };

  explicit Updater(Options options);

  // The feed's offer: JSON null when there is no newer version, else
  // {"version", "currentVersion", "body"}. The offer becomes the pending update (none for null).
  base::Result<base::json::Value> check(const std::string& install_id);

  // Downloads, verifies and installs the pending update, which must be `version`; JSON null.
  base::Result<base::json::Value> download_and_install(const std::string& version);

  // The new program, once an install has succeeded: what a relaunch starts.
  std::optional<std::string> installed_program() const;

  const Options& options() const { return opts_; }

  // Ends a check or download under way (the program is quitting): it fails at once, and so does
  // every later call.
  void cancel() { cancelled_ = true; }

 private:
  base::Result<std::string> download(const UpdateOffer& offer);  // the temporary file
  base::Result<std::string> install(const UpdateOffer& offer, const std::string& package);
  // Runs loop until reply finishes, aborting reply once cancel() was called or once deadline has
  // passed (then true).
  bool wait(QNetworkReply* reply, QEventLoop& loop, std::chrono::milliseconds deadline);

  Options opts_;
  mutable std::mutex mu_;
  std::optional<UpdateOffer> pending_;
  std::optional<std::string> installed_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancelled_{false};
};

// Reads the feed's JSON text; the download address resolved against the feed's address.
base::Result<UpdateOffer> parse_update_feed(std::string_view json_text, const std::string& feed_url);

}  // namespace quillon
