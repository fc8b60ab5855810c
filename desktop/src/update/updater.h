// The desktop program's updater: checks the update feed, downloads the package it offers,
// verifies the package's minisign signature against the configured key, and installs it beside
// the running program (update_install.h), in two steps: download (download, verify, unpack beside
// the running program; nothing in use changes) and install (stop the server, switch to the new
// version, relaunch into it by itself). The page calls them through the commands "updater_check",
// "updater_download" and "updater_install", between which it may end a live room, and hears the
// download's progress as the event "updater-progress". The text of the last failure stays here
// ("updater_last_error"), so a page that was reloaded meanwhile can still show it.
//
// The feed is one small JSON object at the configured address:
//   {"version": "1.0.25", "notes": "...", "url": "<package address>", "signature": "<.minisig text>"}
// "url" may be relative to the feed's address. A package is installed only when its signature
// verifies, its trusted comment names the feed's version ("version:1.0.25") and that version is
// newer than the running one; anything else is refused and nothing changes on disk.
//
// The operations block the calling thread (they run on the command pool) and may be called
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
#include "update/update_install.h"

class QEventLoop;
class QNetworkReply;

namespace quillon {

// The most of a feed's answer that is read; a longer one is refused.
inline constexpr std::int64_t kMaxFeedBytes = std::int64_t{1} << 20;

// The texts the page shows for these failures.
extern const char* const kNoPendingUpdate;
extern const char* const kUpdateBusy;
// The switch did not happen because a room is on air: the page asks the operator, who may end the
// broadcast and install again.
extern const char* const kRoomLive;

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string url;  // absolute
  std::string signature;
};

class Updater {
 public:
  struct Options {
    std::string feed{};     // the feed's address
    std::string pubkey{};   // the minisign public key (key file or its Base64)
    std::string current_version{};
    std::string program_dir{};  // the folder of the running program
    // http is accepted for loopback hosts (tests); otherwise only https.
    bool allow_loopback_http = false;
    std::chrono::milliseconds timeout{60000};    // the check, and the download without data
    // The longest a whole transfer may take, however steadily its data trickles in.
    std::chrono::milliseconds check_deadline{60000};
    std::chrono::milliseconds download_deadline{std::chrono::minutes(30)};
    std::int64_t max_package_bytes = std::int64_t{1} << 30;
    // One "updater-progress" payload (compact JSON), from the calling thread.
    std::function<void(const std::string& payload)> progress{};
    // Asked right before the switch, which stops the server and so ends any broadcast: whether a
    // room is on air (then the switch does not happen: kRoomLive), or why that cannot be told
    // (neither then). Not set: nothing is ever on air.
    std::function<base::Result<bool>()> room_live{};
    // Around the switch to the new version: the server is stopped for good, and started again
    // when the switch fails.
    std::function<void()> stop_server{};
    std::function<void()> resume_server{};
    // Once the switch has succeeded: the program quits and starts `program`, the new version. An
    // error (the program cannot be started) leaves this one running; install may be called again.
    std::function<base::Error(const std::string& program)> relaunch{};
  };

  explicit Updater(Options options);

  // The feed's offer: JSON null when there is no newer version, else
  // {"version", "currentVersion", "body"}. The offer becomes the pending update (none for null).
  base::Result<base::json::Value> check(const std::string& install_id);

  // Downloads the pending update, which must be `version`, verifies it and unpacks it beside the
  // running program; JSON null. Nothing in use changes, the server keeps running. Again for the
  // version already downloaded (or installed) it does nothing.
  base::Result<base::json::Value> download(const std::string& version);
  // Switches to the downloaded `version` (the server is stopped for the switch and started again
  // when it fails), then relaunches; JSON null. While a room is on air (or when that cannot be
  // told) nothing is switched, the download stays for a later install, and kRoomLive (or why) is
  // the error. After a failed relaunch it only relaunches again.
  base::Result<base::json::Value> install(const std::string& version);
  // Both steps at once.
  base::Result<base::json::Value> download_and_install(const std::string& version);

  // The new program, once an install has succeeded: what a relaunch starts.
  std::optional<std::string> installed_program() const;
  // The text of the last failed download, install or relaunch; none once a new download starts.
  std::optional<std::string> last_error() const;

  const Options& options() const { return opts_; }

  // Ends a check or download under way (the program is quitting): it fails at once, and so does
  // every later call.
  void cancel() { cancelled_ = true; }

 private:
  struct Staged {
    std::string version;
    InstallLayout layout;
    std::string staging;  // the unpacked, checked package
  };
  struct Installed {
    std::string version;
    std::string program;
  };
  base::Result<std::string> fetch(const UpdateOffer& offer);  // the temporary file
  // The staging folder of the verified package; layout is set on the way.
  base::Result<std::string> verify_and_stage(const UpdateOffer& offer, const std::string& package,
                                             InstallLayout& layout);
  void remember_failure(const std::string& text);
  // Runs loop until reply finishes, aborting reply once cancel() was called or once deadline has
  // passed (then true).
  bool wait(QNetworkReply* reply, QEventLoop& loop, std::chrono::milliseconds deadline);

  Options opts_;
  mutable std::mutex mu_;
  std::optional<UpdateOffer> pending_;
  std::optional<Staged> staged_;
  std::optional<Installed> installed_;
  std::optional<std::string> last_error_;
  std::atomic<bool> busy_{false};
  std::atomic<bool> cancelled_{false};
};

// Reads the feed's JSON text; the download address resolved against the feed's address.
base::Result<UpdateOffer> parse_update_feed(std::string_view json_text, const std::string& feed_url);

}  // namespace quillon
