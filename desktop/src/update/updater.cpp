/*
 * Checks a JSON feed for a newer version, fetches the signed package it names, verifies and
 * unpacks it, then switches the installation over and relaunches. check() leaves the offer in
 * pending_, download() turns it into staged_, and install() turns that into installed_, so the
 * calls come in this order and a version that the step before did not leave behind is refused. mu_
 * guards these three and last_error_ and is held only for short reads and swaps, not during
 * network or disk work. busy_ lets one download or install run at a time. Network calls block
 * their caller in a local event loop, which cancelled_ ends early.
 */
#include "update/updater.h"

#include <QCoreApplication>
#include <QDir>
#include <QEventLoop>
#include <QHostAddress>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QTimer>
#include <QUrl>
#include <algorithm>
#include <climits>
#include <utility>

#include "base/error.h"
#include "core/log.h"
#include "update/minisign.h"
#include "update/semver.h"
#include "update/update_install.h"

namespace quillon {

const char* const kNoPendingUpdate = "没有待安装的更新,请先检查更新";
const char* const kUpdateBusy = "更新正在进行";
const char* const kRoomLive = "直播间正在直播,没有切换到新版本";

namespace {

using base::json::Value;

bool loopback(const QUrl& url) {
  const QString host = url.host();
  if (host == QStringLiteral("localhost")) return true;
  QHostAddress a;
  return a.setAddress(host) && a.isLoopback();
}

// Used for both the feed's address and the package's. Plain http needs the option and a loopback
// host together; with the option set, http to any other host is still refused.
base::Result<QUrl> checked_url(const QUrl& url, bool allow_loopback_http) {
  if (!url.isValid() || url.host().isEmpty()) return base::Error::make("the address is not valid");
  if (url.scheme() == QStringLiteral("https")) return url;
  if (url.scheme() == QStringLiteral("http") && allow_loopback_http && loopback(url)) return url;
  return base::Error::make("the address is not https");
}

// A network failure in words for the user, the common ones in Chinese; the detail (the network
// layer's own word for it, never the address, which the maker may sign with a query) goes to the
// log under step.
std::string failure_text(QNetworkReply* reply, std::string_view step) {
  // The status is 0 when no HTTP answer arrived, and then the network error below decides. It is
  // looked at first because Qt reports a 404 as a reply error too, which would otherwise end up as
  // the general network error and lose its number.
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (status != 0 && (status < 200 || status > 299)) {
    logf("[updater] {}: HTTP {}", step, status);
    return fmt::format("更新服务器出错 (HTTP {})", status);
  }
  std::string user, detail;
  switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
      user = "无法连接更新服务器", detail = "connection refused";
      break;
    case QNetworkReply::RemoteHostClosedError:
      user = "更新服务器断开了连接", detail = "the connection was closed";
      break;
    case QNetworkReply::HostNotFoundError:
      user = "找不到更新服务器,请检查网络", detail = "host not found";
      break;
    case QNetworkReply::TimeoutError:
    // Qt can report its own transfer timeout as a cancelled operation. Both callers return for a
    // quit, their own abort or a passed deadline before they ask for this text, so a cancel that
    // gets here is a timeout.
    case QNetworkReply::OperationCanceledError:
      user = "连接更新服务器超时", detail = "timed out";
      break;
    case QNetworkReply::SslHandshakeFailedError:
      user = "与更新服务器的安全连接失败", detail = "TLS handshake failed";
      break;
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
      user = "网络不可用,请检查网络", detail = "the network is not available";
      break;
    default:
      user = "网络错误", detail = "network error";
      break;
  }
  logf("[updater] {}: {} (error {})", step, detail, static_cast<int>(reply->error()));
  return user;
}

QNetworkRequest request_for(const QUrl& url, std::chrono::milliseconds timeout) {
  QNetworkRequest r(url);
  // This timeout runs only while no bytes move, so a server that trickles data can outlast it. The
  // total time is bounded by the deadline in wait().
  r.setTransferTimeout(static_cast<int>(timeout.count()));
  // Redirects are followed, but not from https down to http, which keeps the rule of checked_url()
  // past the first address.
  r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
  r.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  return r;
}

std::string compact(const Value& v) { return base::json::marshal(v); }

// The page's install id goes out as a header only when it is a plain id (a UUID, or the time and
// base-36 digits of the page's fallback).
bool install_id_ok(std::string_view id) {
  // A UUID has 36 characters, well inside the bound. An id that fails here only costs the header:
  // check() still sends the request without it.
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// Version, url and signature are required and notes may be absent. The url is only resolved here;
// whether its scheme is allowed is decided in fetch().
base::Result<UpdateOffer> parse_update_feed(std::string_view json_text, const std::string& feed_url) {
  auto v = base::json::parse(json_text);
  if (!v || !v->is_object()) return base::Error::make("the feed is not a JSON object");
  // A value of the wrong type counts as absent, so a numeric version gives the same error as none,
  // and get() is not called on a non-string.
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = v->find(key);
    if (it == v->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  UpdateOffer o;
  auto version = text("version"), url = text("url"), signature = text("signature");
  if (!version || !parse_version(*version)) return base::Error::make("the feed's version is missing or not a version");
  if (!url || url->empty()) return base::Error::make("the feed has no package address");
  if (!signature || signature->empty()) return base::Error::make("the feed has no signature");
  o.version = *version;
  o.notes = QString::fromStdString(text("notes").value_or("")).trimmed().toStdString();
  // A relative url is taken from the feed's folder: pkg/quillon.tar.gz in a feed at
  // /quillon/latest.json becomes /quillon/pkg/quillon.tar.gz on the same host. An absolute url
  // replaces the feed's address altogether.
  o.url = QUrl(QString::fromStdString(feed_url)).resolved(QUrl(QString::fromStdString(*url))).toString().toStdString();
  o.signature = *signature;
  return o;
}

// These three callbacks become no-ops when unset, so they are called without a test. room_live and
// relaunch stay empty when unset, and install() tests them before use.
Updater::Updater(Options options) : opts_(std::move(options)) {
  if (!opts_.progress) opts_.progress = [](const std::string&) {};
  if (!opts_.stop_server) opts_.stop_server = [] {};
  if (!opts_.resume_server) opts_.resume_server = [] {};
}

// Runs the loop until the reply finishes, fails or is aborted. Returns true only when the deadline
// ended it; a quit takes precedence, and other failures are left in reply->error().
bool Updater::wait(QNetworkReply* reply, QEventLoop& loop, std::chrono::milliseconds deadline) {
  QTimer poll;
  // cancelled_ sends no signal, so it is polled; a quit is noticed within about 100 ms.
  QObject::connect(&poll, &QTimer::timeout, reply, [this, reply] {
    if (cancelled_) reply->abort();
  });
  poll.start(100);
  bool late = false;
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, reply, [reply, &late] {
    late = true;
    reply->abort();
  });
  // QTimer takes an int of milliseconds, so a longer deadline is cut to INT_MAX, about 24 days,
  // instead of wrapping.
  limit.start(static_cast<int>(std::min<std::chrono::milliseconds::rep>(deadline.count(), INT_MAX)));
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  if (cancelled_) reply->abort();
  // abort() can finish the reply at once. Its quit() would then come before exec() and have no
  // effect, and the loop would wait for a signal already sent.
  if (!reply->isFinished()) loop.exec();
  return late && !cancelled_;
}

// Returns null when the feed has nothing newer, else the version and notes for the page. A failed
// check leaves an earlier pending_ as it was.
base::Result<Value> Updater::check(const std::string& install_id) {
  auto fail = [](const std::string& why) { return base::Error::make("检查更新失败: " + why); };
  auto feed = checked_url(QUrl(QString::fromStdString(opts_.feed)), opts_.allow_loopback_http);
  if (!feed) return fail(feed.error().text());

  QNetworkAccessManager net;
  QNetworkRequest req = request_for(*feed, opts_.timeout);
  req.setRawHeader("Accept", "application/json");
  if (install_id_ok(install_id)) req.setRawHeader("X-Install-Id", QByteArray::fromStdString(install_id));
  QNetworkReply* reply = net.get(req);
  // The answer is read as it comes, and no further than the bound; the network stops reading
  // while the reply holds that much, so nothing piles up between two reads either.
  reply->setReadBufferSize(kMaxFeedBytes);
  QByteArray body;
  bool too_large = false;
  auto take = [&] {
    // Asks for at most one byte past the bound. With the bound already held, one more byte is
    // enough to prove the answer too large, and body cannot grow beyond that.
    body += reply->read(kMaxFeedBytes + 1 - body.size());
    if (body.size() > kMaxFeedBytes && !too_large) {
      too_large = true;
      reply->abort();
    }
  };
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, take);
  const bool late = wait(reply, loop, opts_.check_deadline);
  // Picks up bytes that no readyRead announced before the reply finished.
  if (!too_large && reply->error() == QNetworkReply::NoError) take();
  // Deletion waits for an event loop, so the reply can still be read below.
  reply->deleteLater();
  // Our own aborts are sorted out first, since reply->error() shows them as a cancelled operation
  // and failure_text() would call them a timeout.
  if (cancelled_) return fail("the program is quitting");
  if (too_large) {
    log_line("[updater] check: the feed's answer is larger than 1 MiB");
    return fail("更新服务器的回答超过 1 MiB");
  }
  if (late) {
    logf("[updater] check: the feed took longer than {} s", opts_.check_deadline.count() / 1000);
    return fail(fmt::format("更新服务器超过 {} 秒没有答完", opts_.check_deadline.count() / 1000));
  }
  if (reply->error() != QNetworkReply::NoError) return fail(failure_text(reply, "check"));
  auto offer = parse_update_feed(std::string_view(body.constData(), static_cast<std::size_t>(body.size())), opts_.feed);
  if (!offer) return fail(offer.error().text());

  std::lock_guard lock(mu_);
  // An offer that is no longer newer also drops the earlier one, so download() refuses it from
  // then on.
  if (!is_newer_version(offer->version, opts_.current_version)) {
    pending_.reset();
    return Value(nullptr);
  }
  // The address and signature stay here and the page gets neither. It names a version, and
  // download() looks up the rest.
  pending_ = *offer;
  Value info = Value::object();
  info["version"] = offer->version;
  info["currentVersion"] = opts_.current_version;
  info["body"] = offer->notes;
  return info;
}

// Returns the path of a temporary file that the caller must remove. On failure the QTemporaryFile
// deletes it itself.
base::Result<std::string> Updater::fetch(const UpdateOffer& offer) {
  auto url = checked_url(QUrl(QString::fromStdString(offer.url)), opts_.allow_loopback_http);
  if (!url) return url.error();
  QTemporaryFile file(QDir::tempPath() + QStringLiteral("/quillon-update-XXXXXX.tar.gz"));
  if (!file.open()) return base::errorf("no temporary file: {}", file.errorString().toStdString());

  QNetworkAccessManager net;
  QNetworkReply* reply = net.get(request_for(*url, opts_.timeout));
  reply->setReadBufferSize(kMaxFeedBytes);  // what arrives faster than it is written waits in the network
  QEventLoop loop;
  bool started = false;
  std::int64_t received = 0;
  std::string local_error;
  // Sends Started once, at the first successful data or after the end for an empty body. A
  // contentLength of 0 means the server gave no length.
  auto start = [&] {
    if (started) return;
    started = true;
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    Value e = Value::object();
    e["event"] = "Started";
    e["contentLength"] = length.isValid() ? length.toLongLong() : 0;
    opts_.progress(compact(e));
  };
  QObject::connect(reply, &QNetworkReply::readyRead, &loop, [&] {
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // The body of an error answer is not package data; the status is reported by failure_text()
    // after the wait.
    if (status < 200 || status > 299) return;
    start();
    const QByteArray chunk = reply->readAll();
    received += chunk.size();
    // Tested before the write, so the file on disk stays within the limit whatever length the
    // server declared.
    if (received > opts_.max_package_bytes) {
      logf("[updater] download: the package is over {} bytes", opts_.max_package_bytes);
      // Set before abort(), so that the code after the wait reports this reason and not the
      // cancelled operation.
      local_error = "更新包太大";
      reply->abort();
      return;
    }
    if (file.write(chunk) != chunk.size()) {
      logf("[updater] write the download: {}", file.errorString().toStdString());
      local_error = "下载的文件无法写入（详情见日志）";
      reply->abort();
      return;
    }
    Value e = Value::object();
    e["event"] = "Progress";
    e["chunkLength"] = chunk.size();
    opts_.progress(compact(e));
  });
  const bool late = wait(reply, loop, opts_.download_deadline);
  reply->deleteLater();
  if (cancelled_) return base::Error::make("程序正在退出");
  if (!local_error.empty()) return base::Error::make(local_error);
  if (late) {
    logf("[updater] download: it took longer than {} s", opts_.download_deadline.count() / 1000);
    return base::errorf("下载超过 {} 秒没有完成", opts_.download_deadline.count() / 1000);
  }
  if (reply->error() != QNetworkReply::NoError) return base::Error::make(failure_text(reply, "download"));
  start();
  // The package is next opened by name, so buffered bytes must reach the file first, and a full
  // disk shows up here.
  if (!file.flush()) {
    logf("[updater] write the download: {}", file.errorString().toStdString());
    return base::Error::make("下载的文件无法写入（详情见日志）");
  }
  opts_.progress(R"({"event":"Finished"})");
  file.setAutoRemove(false);
  return file.fileName().toStdString();
}

// Returns the folder with the unpacked version and fills layout for the later switch. The running
// installation is not switched here.
base::Result<std::string> Updater::verify_and_stage(const UpdateOffer& offer, const std::string& package,
                                                    InstallLayout& layout) {
  // Nothing is unpacked before the signature and the signed version are right. The page is told
  // in its own words; the detail (English, with the folders' paths) goes to the log.
  const auto failed = [&](std::string_view step, const std::string& said, const std::string& detail) {
    logf("[updater] version {}: {}", offer.version, detail);
    return base::errorf("{}: {}", step, said);
  };
  auto key = parse_minisign_key(opts_.pubkey);
  if (!key) return failed("更新包校验失败", "程序内置的更新公钥无法读取", key.error().text());
  auto comment = verify_minisign_file(*key, package, offer.signature);
  if (!comment) return failed("更新包校验失败", "更新包的签名不符", comment.error().text());
  // The version comes from the signed comment, not from the feed. A package correctly signed as
  // 1.0.24 but offered as 1.0.25 is refused here, though its signature matches.
  const std::string signed_version = trusted_comment_version(*comment);
  if (signed_version != offer.version) {
    const std::string shown = signed_version.empty() ? "（无）" : signed_version;
    return failed("更新包校验失败", fmt::format("签名的版本 {} 与提供的版本 {} 不符", shown, offer.version),
                  fmt::format("the package is signed as version {}, the feed offers {}", shown, offer.version));
  }
  // check() compared the feed's word; this repeats the comparison on the signed version, so an
  // equal or older one is not unpacked.
  if (!is_newer_version(signed_version, opts_.current_version)) {
    return failed("更新包校验失败", fmt::format("版本 {} 不比当前的 {} 新", signed_version, opts_.current_version),
                  fmt::format("version {} is not newer than {}", signed_version, opts_.current_version));
  }

  auto found = find_layout(opts_.program_dir);
  if (!found) return failed("安装更新失败", "找不到程序的安装位置（详情见日志）", found.error().text());
  layout = *found;
  auto staging = unpack_package(layout, package, offer.version);
  if (!staging) return failed("安装更新失败", "更新包无法解开（详情见日志）", staging.error().text());
  return staging;
}

// Keeps the text for last_error() after the failed call has returned. download() clears it when it
// starts a new fetch.
void Updater::remember_failure(const std::string& text) {
  std::lock_guard lock(mu_);
  last_error_ = text;
}

std::optional<std::string> Updater::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

// Null means the version is ready for install(), whether fetched now, staged earlier or already
// switched to.
base::Result<Value> Updater::download(const std::string& version) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(mu_);
    // Switched already (the relaunch failed): the install step only relaunches.
    if (installed_ && installed_->version == version) return Value(nullptr);
    // A copy, so a check() that replaces pending_ during the download does not change what is
    // fetched and verified.
    offer = pending_;
  }
  if (!offer || offer->version != version) return base::Error::make(kNoPendingUpdate);
  // exchange() returns the old value: true means another call holds the flag. Release is declared
  // only after this, so a refused call does not clear the flag of the one running.
  if (busy_.exchange(true)) return base::Error::make(kUpdateBusy);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{busy_};
  bool have = false;
  {
    std::lock_guard lock(mu_);
    // A version staged earlier is not fetched again, as when a reloaded page asks for the same
    // update; it only gets the Finished event.
    have = staged_ && staged_->version == version;
    if (!have) last_error_.reset();
  }
  if (have) {
    opts_.progress(R"({"event":"Finished"})");
    return Value(nullptr);
  }

  auto package = fetch(*offer);
  if (!package) {
    logf("[updater] the download of version {} failed: {}", offer->version, package.error().text());
    const std::string text = "下载更新失败: " + package.error().text();
    remember_failure(text);
    return base::Error::make(text);
  }
  InstallLayout layout;
  auto staging = verify_and_stage(*offer, *package, layout);
  // Removed on success and failure alike, because install() works from the unpacked folder.
  QFile::remove(QString::fromStdString(*package));
  if (!staging) {
    logf("[updater] version {} was not installed: {}", offer->version, staging.error().text());
    remember_failure(staging.error().text());
    return staging.error();
  }
  logf("[updater] version {} downloaded and verified", offer->version);
  std::optional<Staged> earlier;
  {
    std::lock_guard lock(mu_);
    // Only another version can be replaced here, since the same one returned above. Its folder is
    // deleted after the lock is released.
    earlier = std::exchange(staged_, Staged{offer->version, layout, *staging});
  }
  if (earlier) discard_staging(earlier->staging);
  return Value(nullptr);
}

// Switches to the staged version and relaunches. For a version already switched to, it only
// relaunches, without asking about a live room or stopping the server.
base::Result<Value> Updater::install(const std::string& version) {
  if (busy_.exchange(true)) return base::Error::make(kUpdateBusy);
  struct Release {
    std::atomic<bool>& flag;
    ~Release() { flag = false; }
  } release{busy_};
  std::string program;
  bool switched_already = false;
  {
    std::lock_guard lock(mu_);
    if (installed_ && installed_->version == version) {
      program = installed_->program;
      switched_already = true;
    } else if (!staged_ || staged_->version != version) {
      return base::Error::make(kNoPendingUpdate);
    }
  }
  std::optional<Staged> staged;
  if (!switched_already) {
    // Decided here, not when the page asked: a room may have gone live during the download. The
    // download stays (busy_ keeps any other download or install away meanwhile).
    if (opts_.room_live) {
      auto live = opts_.room_live();
      // Not knowing whether a room is live counts as a refusal. staged_ is untouched here and
      // below, so a later install() needs no new download.
      if (!live) {
        logf("[updater] version {} was not switched to: {}", version, live.error().text());
        return base::Error::make(live.error().text() + ",没有切换到新版本");
      }
      if (*live) {
        logf("[updater] version {} was not switched to: a room is live", version);
        return base::Error::make(kRoomLive);
      }
    }
    std::lock_guard lock(mu_);
    // Taken out before the switch, so a failed switch leaves nothing staged and the version has to
    // go through download() again.
    staged = std::exchange(staged_, std::nullopt);
  }
  if (staged) {
    // The server is stopped only for the switch; if the switch fails it starts again.
    opts_.stop_server();
    auto switched = switch_to(staged->layout, staged->staging, version);
    if (!switched) {
      opts_.resume_server();
      logf("[updater] version {} was not installed: {}", version, switched.error().text());
      const std::string text = "安装更新失败: 无法切换到新版本（详情见日志）";
      remember_failure(text);
      return base::Error::make(text);
    }
    logf("[updater] installed version {}; {} is current", version, staged->layout.link);
    program = *switched;
    std::lock_guard lock(mu_);
    // Recorded before the relaunch is tried: if that fails, the next install() of this version
    // finds it here and does not switch twice.
    installed_ = Installed{version, program};
    pending_.reset();
  }
  // The new version starts by itself; when that cannot be done now, the page may ask again.
  if (opts_.relaunch) {
    if (base::Error e = opts_.relaunch(program)) {
      logf("[updater] relaunch {}: {}", program, e.text());
      const std::string text = "重启失败: 新版本没有启动（详情见日志）";
      remember_failure(text);
      return base::Error::make(text);
    }
  }
  return Value(nullptr);
}

// busy_ is free for a moment between the two steps, so install() may still answer busy if another
// call gets in.
base::Result<Value> Updater::download_and_install(const std::string& version) {
  auto downloaded = download(version);
  if (!downloaded) return downloaded;
  return install(version);
}

// Empty until install() has switched in this process; a version that is only staged does not
// count.
std::optional<std::string> Updater::installed_program() const {
  std::lock_guard lock(mu_);
  if (!installed_) return std::nullopt;
  return installed_->program;
}

}  // namespace quillon
