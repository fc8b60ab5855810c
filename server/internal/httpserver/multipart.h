// A streaming reader of multipart bodies (RFC 2046; forms as RFC 7578), for uploads that must
// never sit in memory whole.
//
// The reader pulls the body through a read function (a request's readSome) into a buffer of
// fixed size and hands out one part at a time: its header fields, then its content through the
// part's own readSome. Nothing but the current piece of the body is held, so a part can be any
// size. Taking the next part passes over what is left of the current one.
//
// Body syntax accepted: an optional preamble; the dash-boundary ("--" and the boundary) at the
// start of a line, followed by optional transport padding (spaces and tabs) and a line break;
// each part's header fields and an empty line; its content, ended by a line break and the
// dash-boundary (a dash-boundary followed by anything else than padding and a line break, or
// "--", is content); the close delimiter (the dash-boundary followed by "--"), after which
// nothing more is read. Line breaks are CRLF, or bare LF when the first boundary line ends with
// one (some older clients).
//
// A limit caps the bytes read from the body as a whole; the reader never reads more than one
// byte past it, and fails with ErrBodyTooLarge when the body has more. Every failure sticks:
// after one, every call returns it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "httpserver/net.h"

namespace httpserver {

// The request's Content-Type is missing, malformed or no multipart type.
extern const base::Error ErrNotMultipart;
// The multipart Content-Type has no usable boundary parameter (missing, empty, longer than 70
// characters, ending in a space, or holding control characters).
extern const base::Error ErrMissingBoundary;
// The body is longer than the reader's limit.
extern const base::Error ErrBodyTooLarge;
// The body ended before the close delimiter (inside the preamble, a part's header or content).
extern const base::Error ErrUnexpectedEnd;
// A part's header fields cannot be read: a line that is no "name: value" field, a field
// block over kMaxPartHeaderBytes, a malformed Content-Disposition.
extern const base::Error ErrMalformedPart;
// savePart: the part's content is longer than the given maximum.
extern const base::Error ErrPartTooLarge;

// The most bytes of header fields one part may have.
inline constexpr std::size_t kMaxPartHeaderBytes = 16 * 1024;
inline constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();

// A header value of the form type/subtype (or a bare token such as a disposition type) with
// ";"-separated parameters, as Content-Type and Content-Disposition.
struct MediaType {
  // Lower case.
  std::string type;
  // Names in lower case, in order of appearance; values unquoted. An extended parameter
  // (RFC 2231/8187, name*=utf-8''%E4%B8%AD) is decoded and stored under its plain name,
  // replacing a plain one of that name.
  std::vector<std::pair<std::string, std::string>> params;

  // The value of the parameter name (lower case); empty when absent.
  std::string param(std::string_view name) const;
  bool hasParam(std::string_view name) const;
};
// Fails on a missing type, a parameter without "=", a value that is neither token nor quoted
// string, an unterminated quoted string or a repeated parameter. Inside quotes a backslash
// escapes only '"' and '\'; before any other character it stays as it is (Windows paths in
// file names).
base::Result<MediaType> parseMediaType(std::string_view value);

// The boundary parameter of a multipart Content-Type value. ErrNotMultipart when the value is
// no multipart/* type, ErrMissingBoundary when it has no usable boundary.
base::Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader;

// One part of a multipart body. Valid until the next call of nextPart of its reader.
class Part {
 public:
  const Headers& headers() const { return headers_; }
  // The "name" parameter of a "form-data" Content-Disposition; empty otherwise.
  const std::string& formName() const { return formName_; }
  // The "filename" parameter of the Content-Disposition as sent (it may be a path); empty
  // when there is none.
  const std::string& fileName() const { return fileName_; }
  bool hasFileName() const { return hasFileName_; }
  // The part's own Content-Type; empty when it has none.
  std::string contentType() const { return headers_.get("Content-Type"); }

  // Reads up to n bytes of the part's content into buf; 0 at its end (n == 0 reads nothing).
  base::Result<std::size_t> readSome(char* buf, std::size_t n);

 private:
  friend class MultipartReader;
  MultipartReader* reader_ = nullptr;
  Headers headers_;
  std::string formName_, fileName_;
  bool hasFileName_ = false;
};

class MultipartReader {
 public:
  // Reads up to n bytes into buf; 0 at the end of the body.
  using ReadFunc = std::function<base::Result<std::size_t>(char* buf, std::size_t n)>;

  // A reader of a body from source, with the boundary without its leading "--". At most limit
  // bytes are read from source (kNoLimit: no limit).
  MultipartReader(ReadFunc source, std::string boundary, std::uint64_t limit);
  MultipartReader(const MultipartReader&) = delete;
  MultipartReader& operator=(const MultipartReader&) = delete;

  // A reader of r's body, with the boundary from r's Content-Type (see multipartBoundary).
  // r must outlive the reader.
  static base::Result<std::unique_ptr<MultipartReader>> open(Request& r, std::uint64_t limit);

  // The next part, after passing over what is left of the current one; nullptr when the close
  // delimiter was reached. The part belongs to the reader.
  base::Result<Part*> nextPart();

  // Bytes read from the source so far.
  std::uint64_t bytesRead() const { return consumed_; }

 private:
  friend class Part;
  enum class State { kPreamble, kContent, kDone };
  enum class After { kNeedMore, kNotDelimiter, kDelimiter, kClose };

  base::Result<bool> fill();
  base::Error fail(base::Error e);
  base::Error findFirstBoundary();
  base::Error readHeaders();
  base::Result<std::size_t> readContent(char* buf, std::size_t n);
  After classify(std::string_view after, std::size_t& used) const;
  std::string_view buffered() const { return {buf_.data() + beg_, end_ - beg_}; }

  ReadFunc source_;
  std::string dashBoundary_;  // "--" boundary
  std::string delimiter_;      // line break, "--", boundary; set by the first boundary line
  std::string newline_ = "\r\n";
  std::uint64_t limit_;
  std::uint64_t consumed_ = 0;
  std::vector<char> buf_;
  std::size_t beg_ = 0, end_ = 0;
  bool eof_ = false;
  base::Error err_;
  State state_ = State::kPreamble;
  bool contentDone_ = true;
  std::size_t knownContent_ = 0;  // buffered bytes from beg_ known to be the part's content
  Part part_;
};

// Copies what is left of part's content to the file path, which is replaced only when the
// whole content arrived: the content goes to a fresh temporary file beside path (so in the same
// file system), which is flushed to disk and renamed to path on success and removed on every
// failure, so no partial file is ever left behind (an existing file at path stays as it was).
// The new file is readable by its owner only. Fails with ErrPartTooLarge (wrapped) when the
// content has more than maxBytes bytes (reading at most one byte past them), and with the
// reader's error (wrapped) when the body cannot be read. Returns the number of bytes written.
base::Result<std::uint64_t> savePart(Part& part, const std::string& path, std::uint64_t maxBytes = kNoLimit);

}  // namespace httpserver
