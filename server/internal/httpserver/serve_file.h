// Answers that serve stored content (a file or any source that can be read at an offset), with
// the HTTP machinery of validators, conditional requests and byte ranges (RFC 9110 sections 8.8,
// 13 and 14).
//
// serveContent writes, in this order:
//  1. "Last-Modified" from the modification time, when one is known.
//  2. The preconditions (RFC 9110 13.2.2): If-Match (strong comparison; "*" always holds) and,
//     without it, If-Unmodified-Since fail with 412; If-None-Match (weak comparison; "*" always
//     matches) answers 304 to GET and HEAD and 412 to other methods; without it,
//     If-Modified-Since answers 304 to GET and HEAD when the content did not change after the
//     date. Dates compare at whole seconds; an unparsable date or an unknown modification time
//     makes a date condition count as absent. Entity tags come from the "ETag" header the
//     caller set on the writer before the call; without one, no tag list matches (but "*"
//     does). A 304 drops Content-Type, Content-Length and (when there is an ETag)
//     Last-Modified; 304 and 412 have no body.
//  3. The content type, when the caller set none: from the name's extension, else detected
//     from the first 512 bytes of the content. A "Content-Type" the caller set to the empty
//     text means "send none".
//  4. The range answer, for GET and HEAD with a "Range" header whose If-Range (strong entity tag,
//     or the exact Last-Modified date) holds or is absent:
//       - "bytes=a-b", "bytes=a-" and "bytes=-n" (unit letters in any case, optional white
//         space around list elements); an end past the content is cut to it;
//       - one satisfiable range: 206 with "Content-Range: bytes a-b/size";
//       - several: 206 "multipart/byteranges", one part per range in the order asked, each with
//         the content type and its Content-Range; but when the ranges add up to more bytes than
//         the content has (overlaps, repeats), the whole content with 200 instead;
//       - ranges that are all unsatisfiable (start at or past the end, "-0") or a malformed
//         bytes range set: 416 with "Content-Range: bytes */size" and a short text;
//       - another range unit: ignored (whole content);
//       - empty content: Range is ignored (200, no body), as no Content-Range can describe it.
//  5. "Accept-Ranges: bytes", "Content-Length" of what the answer carries, the status, and the
//     content itself except for HEAD.
//
// A failure before the status was written (size or content unreadable) answers 500 with its
// text. Every failure is also returned, for the caller's log; after a failure while the content
// was being sent the answer is cut short.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "httpserver/net.h"

namespace httpserver {

using TimePoint = std::chrono::system_clock::time_point;

// Content that can be read at any offset.
class ContentSource {
 public:
  virtual ~ContentSource() = default;
  virtual base::Result<std::uint64_t> size() = 0;
  // Reads up to n bytes at offset into buf; 0 only at or past the end.
  virtual base::Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) = 0;
};

// Content held in memory.
class StringSource : public ContentSource {
 public:
  explicit StringSource(std::string data) : data_(std::move(data)) {}
  base::Result<std::uint64_t> size() override { return static_cast<std::uint64_t>(data_.size()); }
  base::Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) override;

 private:
  std::string data_;
};

// The path names no file (or a path element is no folder).
extern const base::Error ErrNoSuchFile;

// An open regular file; closed with the object.
class FileSource : public ContentSource {
 public:
  // Fails for anything that is not a regular file; ErrNoSuchFile (wrapped) when it is missing.
  static base::Result<std::unique_ptr<FileSource>> open(const std::string& path);
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Size and modification time as they were when the file was opened.
  base::Result<std::uint64_t> size() override { return size_; }
  TimePoint modTime() const { return modTime_; }
  base::Result<std::size_t> readAt(std::uint64_t offset, char* buf, std::size_t n) override;

 private:
  FileSource(int fd, std::string path, std::uint64_t size, TimePoint modTime)
      : fd_(fd), path_(std::move(path)), size_(size), modTime_(modTime) {}
  int fd_;
  std::string path_;
  std::uint64_t size_;
  TimePoint modTime_;
};

// t as an HTTP date in GMT, "Sun, 06 Nov 1994 08:49:37 GMT" (fractions of seconds dropped).
std::string httpDate(TimePoint t);
// Reads the three HTTP date forms (RFC 9110 5.6.7): "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" (a two-digit year more than 50 years ahead is taken as the
// past century's) and "Sun Nov  6 08:49:37 1994". Names in any letter case; the weekday is not
// checked against the date.
base::Result<TimePoint> parseHTTPDate(std::string_view s);

// Serves content as described at the top. name only lends its extension to the content type
// (may be empty). modTime: the content's last change; nullopt or the Unix epoch for unknown.
base::Error serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                          std::optional<TimePoint> modTime, ContentSource& content);

// serveContent of the file at path with its modification time; 404 when there is no such
// file, 500 when it cannot be opened or is no regular file.
base::Error serveFile(ResponseWriter& w, const Request& r, const std::string& path);

}  // namespace httpserver
