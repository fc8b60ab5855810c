// The one outbound HTTP client (libcurl) for every call to an outside service.
//
// Only http and https are spoken, for the first request and for every redirect; loopback hosts
// never go through a proxy. A call is bound to its context: cancelling it or reaching its
// deadline ends the transfer at once, and the error then wraps ErrCanceled or ErrDeadlineExceeded.
// Error texts never hold the URL, which may carry keys or signed query values.
//
// A Client holds only its options; one Client may serve any number of threads at once (each
// call has its own connection).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "result.h"

namespace base::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fills buf with up to n bytes of a streamed request body; returns the count, 0 at the end, or
// an error that ends the call.
using BodyReader = std::function<Result<std::size_t>(char* buf, std::size_t n)>;

struct Response;

// Every member has a default, so designated initializers can name just the ones they need.
struct Request {
  std::string method = "GET";
  std::string url{};
  // Sent as given. The client adds no Accept, Expect or Content-Type of its own.
  Headers headers{};
  std::string body{};
  // A streamed body instead of `body`: body_reader with body_size bytes (sent as
  // Content-Length; -1 for unknown, sent chunked), or the content of body_file.
  BodyReader body_reader{};
  std::int64_t body_size = -1;
  std::string body_file{};
  // Keep at most this many bytes of an in-memory reply body and stop reading there; not an
  // error (0: keep it all, up to the client's max_body_bytes). A downloaded file is never cut.
  std::size_t body_read_limit = 0;
  // Send the URL's path exactly as written: "." and ".." segments are not folded away, so a
  // path built from untrusted parts cannot turn into one against another endpoint.
  bool path_as_is = false;
  // download only: called with the final reply once the whole 2xx body is in the partial file,
  // before that file is renamed into place, so whatever belongs with the file is written first.
  // An error it returns removes the partial file and is the call's error (LocalIo).
  std::function<Error(const Response&)> before_rename{};
};

struct Response {
  int status = 0;
  Headers headers{};  // of the final reply, in the order received
  std::string body{};

  // The first value of a header (any letter case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// What went wrong in one call. Every error of do_request and download is a TransportError.
enum class FailureKind {
  InvalidRequest,  // the request cannot be sent as written (URL, scheme, header, method)
  Canceled,        // the context ended; the cause is ErrCanceled or ErrDeadlineExceeded
  Timeout,         // the client's own time limits
  Resolve,         // host name unknown
  Connect,         // no connection
  Tls,             // TLS handshake or certificate
  Redirect,        // too many redirects, or one to a scheme other than http/https
  BodyTooLarge,    // the reply body is longer than max_body_bytes
  Transfer,        // the connection failed while sending or receiving
  LocalIo,         // the request body source or the download file failed
};

class TransportError : public ErrorNode {
 public:
  TransportError(FailureKind kind, std::string text, Error cause = Error())
      : ErrorNode(std::move(text)), kind_(kind), cause_(std::move(cause)) {}
  FailureKind kind() const { return kind_; }
  Error unwrap() const override { return cause_; }

 private:
  FailureKind kind_;
  Error cause_;
};

// The kind of the TransportError in err's chain, if there is one.
std::optional<FailureKind> failure_kind(const Error& err);

class Client {
 public:
  struct Options {
    Duration timeout{0};          // the whole call, reading the body included; 0 = none
    Duration connect_timeout{0};  // 0 = no limit of its own
    std::size_t max_body_bytes = 0;  // 0 = none; a longer reply body is an error
    int max_redirects = 10;
  };

  Client();
  explicit Client(Options options);
  const Options& options() const { return options_; }

  // Sends req and reads the whole reply. Any status is a Response, not an error.
  Result<Response> do_request(const Context& ctx, const Request& req) const;

  // As do_request, but a 2xx reply body is streamed into file_path: written to
  // file_path + ".part" (created or truncated), renamed to file_path once complete and once
  // req.before_rename (when given) has passed. On any failure neither a partial file nor a
  // changed file_path is left. Other statuses leave the file system alone and keep their body
  // in the Response. The Response body is empty on 2xx.
  Result<Response> download(const Context& ctx, const Request& req, const std::string& file_path) const;

 private:
  Options options_;
};

}  // namespace base::http
