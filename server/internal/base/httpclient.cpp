/*
 * Carries out one HTTP request per call on libcurl and turns its outcome into a Response or a
 * typed TransportError. do_request and download both lead to run, which checks the request, sets
 * up an easy handle and drives it through the multi interface until it finishes or the context
 * ends. Meanwhile libcurl calls on_header, on_write and on_read, which share one Call with run and
 * leave there the cause of any stop they ask for. transfer_error reads those notes with libcurl's
 * code. A download goes to a ".part" file that gets its final name only after everything else
 * succeeded.
 */
#include "httpclient.h"

#include <curl/curl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "text.h"

namespace base::http {

namespace {

void global_init() {
  // Threads that arrive together wait here until the one set-up is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Wrapping the cause in a TransportError lets failure_kind find the kind, and is or as the cause,
// even after callers wrap the error again.
Error fail(FailureKind kind, std::string text, Error cause = Error()) {
  return Error::of(std::make_shared<TransportError>(kind, std::move(text), std::move(cause)));
}

Error errno_error(int e) { return Error::make(std::strerror(e)); }

bool is_tchar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // strchr also finds the terminating zero of its list, so a zero byte would pass is_tchar and
    // has to be caught first.
    if (c == '\0' || !is_tchar(c)) return false;
  }
  return true;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (equal_fold_ascii(k, name)) return true;
  }
  return false;
}

long to_millis(Duration d) {
  // Zero stands for "no limit": run then leaves the option unset. Rounding up keeps a short limit
  // from turning into none, so 0.3 ms becomes 1 ms.
  if (d <= Duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return ms > 0x7fffffff ? 0x7fffffff : static_cast<long>(ms);
}

// Checks that url is an absolute http or https URL with a host.
Error check_url(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return fail(FailureKind::InvalidRequest, "http: out of memory");
  // The flag lets unknown schemes through the parser, so that the check below can name the scheme
  // in its error.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return fail(FailureKind::InvalidRequest, "http: invalid url");
  }
  char* part = nullptr;
  std::string scheme;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) == CURLUE_OK && part) scheme = to_lower_ascii(part);
  // libcurl allocates the part and the caller frees it; after a failed call it is null, which
  // curl_free accepts.
  curl_free(part);
  if (scheme != "http" && scheme != "https") {
    return fail(FailureKind::InvalidRequest, "http: unsupported protocol scheme " + quote(scheme));
  }
  // libcurl would read "http:///x" as the host "x"; an empty authority means no host.
  if (const auto sep = url.find("://"); sep == std::string::npos || url.size() <= sep + 3 ||
                                        url[sep + 3] == '/' || url[sep + 3] == '?' || url[sep + 3] == '#') {
    return fail(FailureKind::InvalidRequest, "http: url has no host");
  }
  part = nullptr;
  const bool host_ok = curl_url_get(u.get(), CURLUPART_HOST, &part, 0) == CURLUE_OK && part && *part;
  curl_free(part);
  if (!host_ok) return fail(FailureKind::InvalidRequest, "http: url has no host");
  return Error();
}

// The state of one call, shared with libcurl's callbacks.
struct Call {
  // opt, req and target are borrowed from run's caller, which waits until the transfer is over.
  const Client::Options* opt = nullptr;
  const Request* req = nullptr;
  CURL* easy = nullptr;
  Response resp;
  std::size_t body_bytes = 0;
  // too_large and truncated both stop the transfer with the same libcurl code; the flags let
  // transfer_error make the first an error and the second a success.
  bool too_large = false;
  bool truncated = false;

  // Download: where a 2xx body goes.
  const std::string* target = nullptr;
  std::string part_path;
  // While this is set the destructor closes and deletes the ".part" file, so an early return in
  // run leaves no partial download.
  std::FILE* out = nullptr;
  bool decided = false;
  Error file_err;  // the cause of a LocalIo failure on the download side
  // The start of the message for file_err, naming the step that failed.
  std::string file_what;

  // Upload.
  std::FILE* in = nullptr;
  Error upload_err;

  ~Call() {
    if (in) std::fclose(in);
    if (out) {
      std::fclose(out);
      std::remove(part_path.c_str());
    }
  }

  bool open_part() {
    out = std::fopen(part_path.c_str(), "wb");
    if (!out) {
      file_err = errno_error(errno);
      file_what = "http: create download file: ";
      return false;
    }
    return true;
  }

  // Takes up to len bytes; false stops the transfer.
  bool take(const char* p, std::size_t len) {
    if (target && !decided) {
      // The status is looked at once, when the first body bytes arrive. Only a 2xx body goes to
      // the file; an error reply stays in memory for the caller to read.
      decided = true;
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      if (code / 100 == 2 && !open_part()) return false;
    }
    std::size_t n = len;
    if (!out && req->body_read_limit > 0) {
      // With a limit of 10 and 8 bytes held, a piece of 5 finds room for 2: those are kept and the
      // transfer stops. Bodies written to a file skip this limit.
      const std::size_t room = req->body_read_limit - resp.body.size();
      if (n > room) {
        n = room;
        truncated = true;
      }
    }
    // A piece that would pass the cap is refused whole. This counts bytes as they arrive, so it
    // also holds for replies that declare no length.
    if (opt->max_body_bytes > 0 && body_bytes + n > opt->max_body_bytes) {
      too_large = true;
      return false;
    }
    if (out) {
      if (std::fwrite(p, 1, n, out) != n) {
        file_err = errno_error(errno);
        file_what = "http: write download file: ";
        return false;
      }
    } else {
      resp.body.append(p, n);
    }
    body_bytes += n;
    return !truncated;
  }
};

std::size_t on_write(char* p, std::size_t size, std::size_t nmemb, void* ud) {
  auto* c = static_cast<Call*>(ud);
  const std::size_t len = size * nmemb;
  try {
    // Any count other than len tells libcurl to stop with CURLE_WRITE_ERROR. Exceptions are caught
    // because they must not pass through its C code.
    return c->take(p, len) ? len : 0;
  } catch (...) {
    c->file_err = Error::make("out of memory");
    c->file_what = "http: reading reply: ";
    return 0;
  }
}

std::size_t on_header(char* p, std::size_t size, std::size_t nmemb, void* ud) {
  auto* c = static_cast<Call*>(ud);
  const std::size_t len = size * nmemb;
  try {
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (has_prefix(line, "HTTP/")) {
      c->resp.headers.clear();  // a new reply: an interim one or the next after a redirect
    } else if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      // A line that starts with a blank continues the header before it and is joined to its value
      // with one space.
      if (!c->resp.headers.empty()) c->resp.headers.back().second += " " + trim_space(line);
    } else if (auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      // Repeated headers stay separate entries in the order they came, and lines with no name
      // before the colon are dropped.
      c->resp.headers.emplace_back(std::string(line.substr(0, colon)), trim_space(line.substr(colon + 1)));
    }
    return len;
  } catch (...) {
    return 0;
  }
}

std::size_t on_read(char* buf, std::size_t size, std::size_t nmemb, void* ud) {
  auto* c = static_cast<Call*>(ud);
  const std::size_t n = size * nmemb;
  try {
    if (c->in) {
      const std::size_t got = std::fread(buf, 1, n, c->in);
      // A short read alone is just the end of the file, and the next call's 0 tells libcurl that
      // the body is complete.
      if (got < n && std::ferror(c->in)) {
        c->upload_err = errno_error(errno);
        return CURL_READFUNC_ABORT;
      }
      return got;
    }
    Result<std::size_t> r = c->req->body_reader(buf, n);
    if (!r.ok()) {
      // The reader's own error is kept as the cause, so callers can still recognise it after
      // transfer_error wraps it.
      c->upload_err = r.error();
      return CURL_READFUNC_ABORT;
    }
    if (*r > n) {
      c->upload_err = Error::make("body reader returned more bytes than asked for");
      return CURL_READFUNC_ABORT;
    }
    return *r;
  } catch (const std::exception& e) {
    c->upload_err = Error::make(e.what());
  } catch (...) {
    c->upload_err = Error::make("body reader threw");
  }
  return CURL_READFUNC_ABORT;
}

int on_seek(void* ud, curl_off_t offset, int origin) {
  auto* c = static_cast<Call*>(ud);
  // libcurl rewinds when it must send the body again, for instance after a redirect. Only a file
  // can go back; what a body_reader has handed out is gone.
  if (!c->in) return CURL_SEEKFUNC_CANTSEEK;
  return fseeko(c->in, static_cast<off_t>(offset), origin) == 0 ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
}

Error check_request(const Request& req) {
  if (!req.method.empty() && !is_token(req.method)) return fail(FailureKind::InvalidRequest, "http: invalid method");
  for (const auto& [k, v] : req.headers) {
    if (!is_token(k)) return fail(FailureKind::InvalidRequest, "http: invalid header name " + quote(k));
    // The explicit length 3 makes the zero byte part of the set. A line break in a value would
    // begin a new header line.
    if (v.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return fail(FailureKind::InvalidRequest, "http: invalid value for header " + quote(k));
    }
  }
  // Each term counts as 0 or 1, so the sum is the number of body kinds the caller filled in.
  const int bodies = !req.body.empty() + bool(req.body_reader) + !req.body_file.empty();
  if (bodies > 1) return fail(FailureKind::InvalidRequest, "http: request has more than one body");
  // A size of -1 means unknown; run then gives libcurl no length.
  if (req.body_reader && req.body_size < -1) return fail(FailureKind::InvalidRequest, "http: invalid body size");
  return check_url(req.url);
}

// The error of a finished transfer, or nil.
Error transfer_error(CURLcode rc, const Call& c) {
  switch (rc) {
    case CURLE_OK:
      return Error();
    case CURLE_WRITE_ERROR:
      // take stopped on purpose at body_read_limit, so the shortened body is a good reply.
      if (c.truncated) return Error();
      if (c.too_large) break;
      if (c.file_err) return fail(FailureKind::LocalIo, c.file_what + c.file_err.text(), c.file_err);
      return fail(FailureKind::Transfer, "http: reading reply failed");
    // libcurl gives this code when the declared length is over the cap; it shares the message
    // after the switch with too_large.
    case CURLE_FILESIZE_EXCEEDED:
      break;
    case CURLE_READ_ERROR:
    case CURLE_ABORTED_BY_CALLBACK:
      if (c.upload_err) {
        return fail(FailureKind::LocalIo, "http: reading request body: " + c.upload_err.text(), c.upload_err);
      }
      return fail(FailureKind::LocalIo, "http: reading request body failed");
    case CURLE_UNSUPPORTED_PROTOCOL:
      // check_url has already refused other schemes in the request's own url, so this code is put
      // down to a redirect.
      return fail(FailureKind::Redirect, "http: redirect to an unsupported protocol scheme");
    case CURLE_TOO_MANY_REDIRECTS:
      return fail(FailureKind::Redirect, fmt::format("http: stopped after {} redirects", c.opt->max_redirects));
    case CURLE_URL_MALFORMAT:
      return fail(FailureKind::InvalidRequest, "http: invalid url");
    case CURLE_COULDNT_RESOLVE_HOST:
      return fail(FailureKind::Resolve, "http: cannot resolve host");
    case CURLE_COULDNT_RESOLVE_PROXY:
      return fail(FailureKind::Resolve, "http: cannot resolve proxy");
    case CURLE_COULDNT_CONNECT:
      return fail(FailureKind::Connect, "http: connect failed");
    case CURLE_OPERATION_TIMEDOUT: {
      curl_off_t connected = 0;
      // The connect time stays 0 until a connection is made, which tells a slow reply from a host
      // that never answered.
      curl_easy_getinfo(c.easy, CURLINFO_CONNECT_TIME_T, &connected);
      return fail(FailureKind::Timeout, connected > 0 ? "http: timeout" : "http: connect timeout");
    }
    case CURLE_PEER_FAILED_VERIFICATION:
      return fail(FailureKind::Tls, "http: tls certificate not trusted");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_ENGINE_INITFAILED:
      return fail(FailureKind::Tls, "http: tls handshake failed");
    case CURLE_GOT_NOTHING:
      return fail(FailureKind::Transfer, "http: server closed the connection without replying");
    case CURLE_PARTIAL_FILE:
      return fail(FailureKind::Transfer, "http: reply body cut short");
    case CURLE_SEND_ERROR:
      return fail(FailureKind::Transfer, "http: sending request failed");
    case CURLE_RECV_ERROR:
      return fail(FailureKind::Transfer, "http: receiving reply failed");
    case CURLE_WEIRD_SERVER_REPLY:
      return fail(FailureKind::Transfer, "http: malformed reply");
    default:
      return fail(FailureKind::Transfer, std::string("http: ") + curl_easy_strerror(rc));
  }
  return fail(FailureKind::BodyTooLarge, fmt::format("http: reply body larger than {} bytes", c.opt->max_body_bytes));
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct EasyFree {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};

Result<Response> run(const Client::Options& opt, const Context& ctx, const Request& req, const std::string* target) {
  if (Error e = check_request(req)) return e;
  if (ctx.done()) return fail(FailureKind::Canceled, ctx.err().text(), ctx.err());
  global_init();

  Call c;
  c.opt = &opt;
  c.req = &req;
  c.target = target;
  // Next to the target, so the final rename stays within one folder.
  if (target) c.part_path = *target + ".part";

  std::int64_t upload_size = -1;
  const bool streamed = req.body_reader || !req.body_file.empty();
  if (!req.body_file.empty()) {
    c.in = std::fopen(req.body_file.c_str(), "rb");
    struct stat st {};
    if (!c.in || ::fstat(::fileno(c.in), &st) != 0) {
      Error cause = errno_error(errno);
      return fail(FailureKind::LocalIo, "http: open request body file: " + cause.text(), cause);
    }
    upload_size = st.st_size;
  } else if (req.body_reader) {
    upload_size = req.body_size;
  }

  // Declared after c, so it is cleaned up first: the handle holds pointers to c for its callbacks.
  std::unique_ptr<CURL, EasyFree> easy(curl_easy_init());
  if (!easy) return fail(FailureKind::Transfer, "http: cannot start a transfer");
  CURL* e = easy.get();
  c.easy = e;

  const std::string method = req.method.empty() ? "GET" : req.method;
  std::unique_ptr<curl_slist, SlistFree> headers;
  auto add_header = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headers.get(), line.c_str());
    if (l) {
      (void)headers.release();
      headers.reset(l);
    }
  };
  // In libcurl's header list "Name;" sends a header with an empty value, while "Name:" removes
  // one, so an empty value needs the semicolon.
  for (const auto& [k, v] : req.headers) add_header(v.empty() ? k + ";" : k + ": " + v);
  // Send only what the caller asked for: drop libcurl's own defaults.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (!has_header(req.headers, name)) add_header(std::string(name) + ":");
  }

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Keeps libcurl from using signals for its timeouts, which does not go together with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  if (req.path_as_is) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // With no redirects allowed the 3xx reply itself is handed back; following with a maximum of 0
  // would make it an error.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, opt.max_redirects > 0 ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(opt.max_redirects));
  // This option replaces libcurl's own reading of the environment, so the variable's hosts are
  // added by hand. The first variable that is not empty wins, the lower-case one before the other.
  std::string no_proxy = "localhost,127.0.0.1,::1";
  for (const char* var : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(var); v && *v) {
      no_proxy += ",";
      no_proxy += v;
      break;
    }
  }
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  if (long ms = to_millis(opt.timeout)) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, ms);
  if (long ms = to_millis(opt.connect_timeout)) curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, ms);
  // Refuses a reply by its declared length before any body is read. With a body_read_limit a long
  // reply is no error, since only its start is wanted.
  if (opt.max_body_bytes > 0 && req.body_read_limit == 0) {
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(opt.max_body_bytes));
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &c);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &c);

  if (streamed) {
    // An upload is a PUT to libcurl, so any other method has to replace the word in the request
    // line.
    curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, on_read);
    curl_easy_setopt(e, CURLOPT_READDATA, &c);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, on_seek);
    curl_easy_setopt(e, CURLOPT_SEEKDATA, &c);
    // Without a length libcurl sends the body in chunks over HTTP/1.1.
    if (upload_size >= 0) curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload_size));
    if (method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (method == "HEAD") {
    // Without this libcurl would wait for a body that a HEAD reply never has.
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.body.empty() && method != "POST" && method != "PUT" && method != "PATCH") {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else {
    // POST stays a plain POST so that a 301/302/303 redirect turns it into a GET.
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl keeps this pointer and makes no copy, so req.body must stay unchanged until the
    // transfer ends. The size set before it lets the body contain zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The multi interface lets a context that ends wake the wait at once.
  std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl_multi_init(), curl_multi_cleanup);
  if (!multi || curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return fail(FailureKind::Transfer, "http: cannot start a transfer");
  }
  CURLM* m = multi.get();
  // curl_multi_wakeup is the one multi call that may come from another thread while this one waits
  // in curl_multi_poll.
  const Context::CallbackId wake_id = ctx.on_done([m] { curl_multi_wakeup(m); });

  Error ctx_err;
  bool multi_failed = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(m, &running) != CURLM_OK) {
      multi_failed = true;
      break;
    }
    // Tested before the context, so a transfer that finished in this turn keeps its result even if
    // the context ended too.
    if (running == 0) break;
    if (ctx.done()) {
      ctx_err = ctx.err();
      break;
    }
    int wait_ms = 1000;  // a ceiling only: libcurl's timers and the wake-up end the wait sooner
    if (auto dl = ctx.deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*dl - Clock::now()).count();
      // With 0.4 ms left the wait is 1 ms, with 5 s left 1000 ms. The floor of 1 keeps a deadline
      // just passed from giving a negative wait.
      wait_ms = static_cast<int>(std::clamp<long long>(left, 1, wait_ms));
    }
    if (curl_multi_poll(m, nullptr, 0, wait_ms, nullptr) != CURLM_OK) {
      multi_failed = true;
      break;
    }
  }
  // The callback holds m, so it is taken off before multi is cleaned up.
  ctx.remove(wake_id);

  CURLcode rc = CURLE_OK;
  bool finished = false;
  if (!ctx_err && !multi_failed) {
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        // Copied out at once, because the message is no longer valid after the handle is removed
        // below.
        rc = msg->data.result;
        finished = true;
      }
    }
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);

  Error err;
  if (ctx_err) {
    err = fail(FailureKind::Canceled, ctx_err.text(), ctx_err);
  } else if (!finished) {
    err = fail(FailureKind::Transfer, "http: transfer failed");
  } else {
    err = transfer_error(rc, c);
  }
  // A failure while the context has ended is the context's doing.
  if (err && !ctx_err && ctx.done()) err = fail(FailureKind::Canceled, ctx.err().text(), ctx.err());
  if (err) return err;  // Call's destructor removes a partial download

  c.resp.status = static_cast<int>(status);
  if (target && status / 100 == 2) {
    // A 2xx reply with an empty body never reaches take, so the empty file is made here.
    if (!c.out && !c.open_part()) return fail(FailureKind::LocalIo, c.file_what + c.file_err.text(), c.file_err);
    std::FILE* f = c.out;
    // From here the destructor no longer cleans up, and each failure below removes the ".part"
    // file itself.
    c.out = nullptr;
    const bool flushed = std::fflush(f) == 0;
    // Saved because fclose may overwrite errno; the first failure is the one reported.
    const int flush_errno = errno;
    const bool closed = std::fclose(f) == 0;
    if (!flushed || !closed) {
      std::remove(c.part_path.c_str());
      Error cause = errno_error(flushed ? errno : flush_errno);
      return fail(FailureKind::LocalIo, "http: write download file: " + cause.text(), cause);
    }
    if (req.before_rename) {
      Error cause;
      try {
        // The hook sees the reply while the complete file is closed but still under its ".part"
        // name. An error or exception from it drops the download and leaves an existing target as
        // it was.
        cause = req.before_rename(c.resp);
      } catch (...) {
        cause = Error::make(exception_text(std::current_exception()));
      }
      if (cause) {
        std::remove(c.part_path.c_str());
        return fail(FailureKind::LocalIo, cause.text(), cause);
      }
    }
    if (std::rename(c.part_path.c_str(), target->c_str()) != 0) {
      Error cause = errno_error(errno);
      std::remove(c.part_path.c_str());
      return fail(FailureKind::LocalIo, "http: rename download file: " + cause.text(), cause);
    }
  }
  // A member is not moved by a plain return, so without std::move the whole body would be copied.
  return std::move(c.resp);
}

}  // namespace

std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // The first match wins, and a missing header reads like an empty one; has_header tells the two
    // apart.
    if (equal_fold_ascii(k, name)) return v;
  }
  return "";
}

bool Response::has_header(std::string_view name) const { return http::has_header(headers, name); }

std::optional<FailureKind> failure_kind(const Error& err) {
  // Looks through wrapping errors as well; an error with no TransportError in its chain, or a nil
  // one, has no kind.
  if (const auto* t = as<TransportError>(err)) return t->kind();
  return std::nullopt;
}

Client::Client() : Client(Options{}) {}
// The library's global set-up (its TLS library's included, milliseconds) waits for the first
// transfer: a client is made at start, before the hand-shake.
Client::Client(Options options) : options_(options) {}

Result<Response> Client::do_request(const Context& ctx, const Request& req) const {
  // The null target keeps every body in memory. Each call makes its own libcurl handles, so calls
  // have only options_ in common.
  return run(options_, ctx, req, nullptr);
}

Result<Response> Client::download(const Context& ctx, const Request& req, const std::string& file_path) const {
  if (file_path.empty()) return fail(FailureKind::InvalidRequest, "http: no download file");
  return run(options_, ctx, req, &file_path);
}

}  // namespace base::http
