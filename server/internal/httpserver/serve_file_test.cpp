/*
 * Drives serveContent, serveFile and the date functions with GoogleTest, writing the answers into
 * a ResponseRecorder and comparing status, headers and body. The tests of ranges and preconditions
 * describe a request as a Call, whose defaults give a plain 200, and hand it to serve(), which
 * builds the request, the writer and an in-memory source. Tests that need a preset header, a
 * failing source or a path on disk build those pieces themselves. The date tests call httpDate and
 * parseHTTPDate directly. What the tests share is constant, so they can run in any order.
 */
#include "httpserver/serve_file.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "httpserver/multipart.h"
#include "testlib/process.h"

namespace httpserver {
namespace serve_file_test {

using namespace std::chrono;
using namespace std::string_literals;

// 26 different letters, so a byte's offset can be read off the letter: a is 0, u is 20, z is 25. A
// slice taken one byte off shows up in the compared body.
const std::string kAlpha = "abcdefghijklmnopqrstuvwxyz";
// Half a second after the stamp below: dates compare at whole seconds.
const TimePoint kMod = sys_days{1994y / November / 6} + 8h + 49min + 37s + 500ms;
// kMod with its half second dropped. If fractions counted, content changed at 37.5 s would look
// newer than this text, and the rows that expect 304 for it would get 200.
const std::string kModText = "Sun, 06 Nov 1994 08:49:37 GMT";
// This and kModLater lie one second to either side of kModText, the smallest step an HTTP date can
// express, so a comparison with the wrong boundary is caught.
const std::string kModEarlier = "Sun, 06 Nov 1994 08:49:36 GMT";
const std::string kModLater = "Sun, 06 Nov 1994 08:49:38 GMT";

using Fields = std::vector<std::pair<std::string, std::string>>;

// The inputs of one serveContent call. A test sets just the fields it is about; left alone, the
// defaults ask for all of kAlpha with a known modification time and no entity tag.
struct Call {
  std::string method = "GET";
  Fields request;
  std::string etag;                  // set on the writer before serving
  std::string name = "letters.txt";  // its extension gives the type
  std::string content = kAlpha;
  std::optional<TimePoint> mod = kMod;
};

// Runs one call and returns the recorder for inspection. It expects no error, so it suits the 304,
// 412 and 416 answers too, which serveContent does not report as failures, but not a source that
// fails.
ResponseRecorder serve(const Call& c) {
  Headers h;
  // Fields are added one by one so that a repeated name stays two fields; the "over two fields"
  // precondition row depends on that.
  for (const auto& [k, v] : c.request) h.add(k, v);
  Request req(c.method, "/content", std::move(h));
  ResponseRecorder w;
  // The tag has to be on the writer before the call, because serveContent takes the current entity
  // tag from there. Empty means no header at all, which is what the "no tag" rows need.
  if (!c.etag.empty()) w.header().set("ETag", c.etag);
  StringSource src(c.content);
  base::Error e = serveContent(w, req, c.name, c.mod, src);
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return without a value and
  // this function returns a recorder.
  EXPECT_FALSE(e) << e.text();
  return w;
}

TEST(ServeContent, WholeContentAndHead) {
  for (const char* method : {"GET", "HEAD"}) {
    SCOPED_TRACE(method);
    Call call;
    call.method = method;
    ResponseRecorder w = serve(call);
    const Headers& h = w.sentHeaders();
    EXPECT_EQ(w.code(), 200);
    EXPECT_EQ(h.get("Last-Modified"), kModText);
    EXPECT_EQ(h.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(h.get("Content-Length"), "26");
    EXPECT_EQ(h.get("Content-Type"), "text/plain; charset=utf-8");
    // HEAD has to announce the same 26 bytes as GET while sending none of them.
    EXPECT_EQ(w.body(), std::string(method) == "GET" ? kAlpha : "");
  }
  // Unknown modification time: no Last-Modified, date conditions count as absent.
  for (std::optional<TimePoint> mod : {std::optional<TimePoint>(), std::optional<TimePoint>(TimePoint{})}) {
    Call call;
    // Each date would change the answer if the default kMod were in force: the first would give
    // 304, the second 412. A 200 therefore shows that both were passed over. The epoch has to
    // count as unknown too; taken as a real time it would be older than the first date and give
    // 304.
    call.request = {{"If-Modified-Since", kModText}, {"If-Unmodified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}};
    call.mod = mod;
    ResponseRecorder w = serve(call);
    EXPECT_EQ(w.code(), 200);
    EXPECT_FALSE(w.sentHeaders().has("Last-Modified"));
    EXPECT_EQ(w.body(), kAlpha);
  }
}

// Checks the Range syntax and arithmetic against 26 bytes. A suffix longer than the content starts
// at 0, and an end of 1000 is cut to 25. In "30-40, 2-3" one range survives, so the answer is a
// plain 206 and not multipart. "0-20,5-" asks for 21 + 21 = 42 bytes, more than 26, so the whole
// content is sent. The twenty-digit start does not fit in 64 bits and must give 416 instead of
// wrapping round to a small offset.
TEST(ServeContent, RangeHeaders) {
  struct Case {
    std::string range;
    int code;
    // Compared with get() directly, so the 200 rows rely on an absent header reading as empty
    // text.
    std::string contentRange;  // empty: none
    std::string body;           // for 200 and 206
  } cases[] = {
      {"bytes=0-4", 206, "bytes 0-4/26", "abcde"},
      {"bytes=20-", 206, "bytes 20-25/26", "uvwxyz"},
      {"bytes=-3", 206, "bytes 23-25/26", "xyz"},
      {"bytes=-100", 206, "bytes 0-25/26", kAlpha},
      {"bytes=10-1000", 206, "bytes 10-25/26", "klmnopqrstuvwxyz"},
      {"bytes=25-25", 206, "bytes 25-25/26", "z"},
      {"BYTES = 1-1", 206, "bytes 1-1/26", "b"},
      {"bytes=30-40, 2-3", 206, "bytes 2-3/26", "cd"},  // the unsatisfiable one is dropped
      {"bytes=,1-1,", 206, "bytes 1-1/26", "b"},
      {"items=0-1", 200, "", kAlpha},                    // unknown unit: ignored
      {"bytes=0-25,0-25", 200, "", kAlpha},              // more than the content: sent whole
      {"bytes=0-20,5-", 200, "", kAlpha},
      {"bytes=26-", 416, "bytes */26", ""},
      {"bytes=-0", 416, "bytes */26", ""},
      {"bytes=30-40,50-", 416, "bytes */26", ""},
      {"bytes=5-2", 416, "bytes */26", ""},
      {"bytes=abc", 416, "bytes */26", ""},
      {"bytes=1-2-3", 416, "bytes */26", ""},
      {"bytes=+1-2", 416, "bytes */26", ""},
      {"bytes=-", 416, "bytes */26", ""},
      {"bytes=", 416, "bytes */26", ""},
      {"bytes", 416, "bytes */26", ""},
      {"bytes=0-1,x", 416, "bytes */26", ""},
      {"bytes=99999999999999999999-", 416, "bytes */26", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    Call call;
    call.request = {{"Range", c.range}};
    ResponseRecorder w = serve(call);
    const Headers& h = w.sentHeaders();
    EXPECT_EQ(w.code(), c.code);
    EXPECT_EQ(h.get("Content-Range"), c.contentRange);
    // A 416 carries a short message of its own, so the checks of body and length below do not
    // apply to it; the wording of the message is left open.
    if (c.code == 416) {
      EXPECT_EQ(h.get("Content-Type"), "text/plain; charset=utf-8");
      continue;
    }
    EXPECT_EQ(w.body(), c.body);
    // The length is that of the slice: 5 for "bytes=0-4", not 26.
    EXPECT_EQ(h.get("Content-Length"), std::to_string(c.body.size()));
    EXPECT_EQ(h.get("Accept-Ranges"), "bytes");
    EXPECT_EQ(h.get("Content-Type"), "text/plain; charset=utf-8");
  }
  // Range handling is defined for GET (and HEAD) only.
  Call call;
  // The same range on a GET would give 206 with "ab".
  call.method = "POST";
  call.request = {{"Range", "bytes=0-1"}};
  ResponseRecorder post = serve(call);
  EXPECT_EQ(post.code(), 200);
  EXPECT_EQ(post.body(), kAlpha);
  // Empty content: nothing a Content-Range could describe; the range is ignored.
  call.method = "GET";
  // call is reused, so the method is set back to GET first; otherwise the range would be ignored
  // because of POST and the empty content would not be tested.
  call.request = {{"Range", "bytes=-5"}};
  call.content = "";
  ResponseRecorder empty = serve(call);
  EXPECT_EQ(empty.code(), 200);
  EXPECT_EQ(empty.sentHeaders().get("Content-Length"), "0");
}

TEST(ServeContent, SeveralRangesAsMultipart) {
  Call call;
  // Two ranges of two bytes each, "ab" and "yz". Their sum of 4 is below 26, so the answer stays
  // multipart instead of falling back to the whole content.
  call.request = {{"Range", "bytes=0-1, 24-"}};
  ResponseRecorder w = serve(call);
  ASSERT_EQ(w.code(), 206);
  const Headers& h = w.sentHeaders();
  EXPECT_FALSE(h.has("Content-Range"));
  // The length also covers the boundaries and part headers, so it is compared with the recorded
  // body and not with the 4 bytes asked for.
  EXPECT_EQ(h.get("Content-Length"), std::to_string(w.body().size()));
  ASSERT_TRUE(h.get("Content-Type").starts_with("multipart/byteranges; boundary="));

  // The boundary is taken from the header, so the test does not depend on its text, just on header
  // and body agreeing.
  auto boundary = multipartBoundary(h.get("Content-Type"));
  ASSERT_TRUE(boundary) << boundary.error().text();
  std::string body = w.body();
  std::size_t pos = 0;
  MultipartReader reader(
      [&](char* buf, std::size_t n) -> base::Result<std::size_t> {
        // Hands out at most 3 bytes per call, so boundaries and headers reach the reader in
        // pieces. pos grows by what was copied and cannot pass the end, where copy would throw; at
        // the end copy gives 0, which signals the end of input.
        std::size_t k = body.copy(buf, std::min<std::size_t>(n, 3), pos);
        pos += k;
        return k;
      },
      *boundary, kNoLimit);
  struct Want {
    const char* range;
    const char* content;
  } wants[] = {{"bytes 0-1/26", "ab"}, {"bytes 24-25/26", "yz"}};
  for (const auto& want : wants) {
    // nextPart has three outcomes: an error, a null pointer after the last part, or a part. Both
    // levels are checked before the part is used.
    auto p = reader.nextPart();
    ASSERT_TRUE(p && *p) << (p ? "no part" : p.error().text());
    EXPECT_EQ((*p)->headers().get("Content-Range"), want.range);
    EXPECT_EQ((*p)->contentType(), "text/plain; charset=utf-8");
    std::string got;
    char buf[64];
    for (;;) {
      auto n = (*p)->readSome(buf, sizeof buf);
      ASSERT_TRUE(n) << n.error().text();
      if (*n == 0) break;
      got.append(buf, *n);
    }
    EXPECT_EQ(got, want.content);
  }
  // After the last part the reader must report a regular end, a success holding null; a missing
  // closing boundary should not pass as one.
  auto end = reader.nextPart();
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, nullptr);

  call.method = "HEAD";
  ResponseRecorder head = serve(call);
  EXPECT_EQ(head.code(), 206);
  // Only the total length is compared with the GET answer, so the two boundaries may differ in
  // text but not in length.
  EXPECT_EQ(head.sentHeaders().get("Content-Length"), std::to_string(w.body().size()));
  EXPECT_EQ(head.body(), "");
}

// Each row gives a current tag and request fields and expects one status. The content changed at
// 37.5 s, which counts as 37: If-Modified-Since gives 304 for :37 and 200 for :36, while
// If-Unmodified-Since gives 200 for :37 and 412 for :36. Rows with two kinds of condition are
// chosen so that the overridden one alone would give another status.
TEST(ServeContent, Preconditions) {
  struct Case {
    const char* what;
    std::string method;
    // Written as it goes on the wire, with quotes and any W/ prefix; empty for no tag.
    std::string etag;
    Fields request;
    int code;
  } cases[] = {
      // Dates.
      {"not modified since", "GET", "", {{"If-Modified-Since", kModText}}, 304},
      {"not modified since, RFC 850 date", "GET", "", {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}}, 304},
      {"not modified since, asctime date", "GET", "", {{"If-Modified-Since", "Sun Nov  6 08:49:37 1994"}}, 304},
      {"not modified since a later date", "HEAD", "", {{"If-Modified-Since", kModLater}}, 304},
      {"modified since", "GET", "", {{"If-Modified-Since", kModEarlier}}, 200},
      {"bad date is no condition", "GET", "", {{"If-Modified-Since", "yesterday"}}, 200},
      {"If-Modified-Since only for GET and HEAD", "POST", "", {{"If-Modified-Since", kModText}}, 200},
      {"unmodified since", "GET", "", {{"If-Unmodified-Since", kModText}}, 200},
      {"modified after", "GET", "", {{"If-Unmodified-Since", kModEarlier}}, 412},
      // Entity tags without a current tag.
      {"no tag: a list never matches", "GET", "", {{"If-None-Match", "\"x\""}}, 200},
      {"no tag: * matches", "GET", "", {{"If-None-Match", "*"}}, 304},
      {"no tag: * matches, not GET", "POST", "", {{"If-None-Match", "*"}}, 412},
      {"no tag: If-Match list fails", "GET", "", {{"If-Match", "\"x\""}}, 412},
      {"no tag: If-Match * holds", "GET", "", {{"If-Match", "*"}}, 200},
      // With a current tag.
      {"tag matches", "GET", "\"v1\"", {{"If-None-Match", "\"v1\""}}, 304},
      {"weak comparison", "GET", "\"v1\"", {{"If-None-Match", "W/\"v1\""}}, 304},
      {"in a list", "GET", "\"v1\"", {{"If-None-Match", "\"v0\" , \"v1\""}}, 304},
      {"over two fields", "GET", "\"v1\"", {{"If-None-Match", "\"v0\""}, {"If-None-Match", "\"v1\""}}, 304},
      {"other tag", "GET", "\"v1\"", {{"If-None-Match", "\"v2\""}}, 200},
      {"If-None-Match overrides If-Modified-Since", "GET", "\"v1\"",
       {{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModText}}, 200},
      {"matching tag, not GET", "PUT", "\"v1\"", {{"If-None-Match", "\"v1\""}}, 412},
      {"If-Match holds", "GET", "\"v1\"", {{"If-Match", "\"v0\", \"v1\""}}, 200},
      {"If-Match compares strongly", "GET", "\"v1\"", {{"If-Match", "W/\"v1\""}}, 412},
      {"If-Match fails", "GET", "\"v1\"", {{"If-Match", "\"v2\""}}, 412},
      {"If-Match overrides If-Unmodified-Since", "GET", "\"v1\"",
       {{"If-Match", "\"v1\""}, {"If-Unmodified-Since", kModEarlier}}, 200},
      {"weak current tag never matches If-Match", "GET", "W/\"v1\"", {{"If-Match", "W/\"v1\""}}, 412},
      {"weak current tag, If-None-Match", "GET", "W/\"v1\"", {{"If-None-Match", "\"v1\""}}, 304},
      // If-Range decides whether Range counts.
      {"If-Range exact date", "GET", "", {{"Range", "bytes=0-0"}, {"If-Range", kModText}}, 206},
      {"If-Range earlier date", "GET", "", {{"Range", "bytes=0-0"}, {"If-Range", kModEarlier}}, 200},
      {"If-Range later date", "GET", "", {{"Range", "bytes=0-0"}, {"If-Range", kModLater}}, 200},
      {"If-Range bad date", "GET", "", {{"Range", "bytes=0-0"}, {"If-Range", "soon"}}, 200},
      {"If-Range tag", "GET", "\"v1\"", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 206},
      {"If-Range weak tag", "GET", "\"v1\"", {{"Range", "bytes=0-0"}, {"If-Range", "W/\"v1\""}}, 200},
      {"If-Range other tag", "GET", "\"v1\"", {{"Range", "bytes=0-0"}, {"If-Range", "\"v2\""}}, 200},
      {"If-Range against a weak tag", "GET", "W/\"v1\"", {{"Range", "bytes=0-0"}, {"If-Range", "W/\"v1\""}}, 200},
      {"If-Range tag without a current tag", "GET", "", {{"Range", "bytes=0-0"}, {"If-Range", "\"v1\""}}, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Call call;
    call.method = c.method;
    call.request = c.request;
    call.etag = c.etag;
    ResponseRecorder w = serve(call);
    const Headers& h = w.sentHeaders();
    EXPECT_EQ(w.code(), c.code);
    switch (c.code) {
      case 304:
        EXPECT_EQ(w.body(), "");
        EXPECT_FALSE(h.has("Content-Type"));
        EXPECT_FALSE(h.has("Content-Length"));
        // Compares two truth values, so it fails both when the date is missing without a tag and
        // when it is sent along with one.
        EXPECT_EQ(h.has("Last-Modified"), c.etag.empty()) << "Last-Modified only without an ETag";
        break;
      case 412:
        EXPECT_EQ(w.body(), "");
        break;
      case 206:
        // The rows that expect 206 all ask for "bytes=0-0", hence a single letter.
        EXPECT_EQ(w.body(), "a");
        break;
      default:
        // For the If-Range rows the full body shows that Range was really dropped, not just that
        // the status is 200.
        EXPECT_EQ(w.body(), c.method == "HEAD" ? "" : kAlpha);
    }
  }
}

TEST(ServeContent, ContentType) {
  // The s suffix keeps the zero bytes: all 16 bytes are stored, where a string made from a plain
  // character pointer would stop after 8.
  const std::string png = "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s;
  struct Case {
    const char* what;
    std::string name;
    // Three states: nullopt leaves the choice to serveContent, empty text asks for no header, and
    // other text must be sent unchanged.
    std::optional<std::string> preset;
    std::string content;
    std::optional<std::string> want;  // nullopt: no Content-Type at all
  } cases[] = {
      {"by extension", "a.PNG", {}, "plain words", "image/png"},
      {"sniffed html", "", {}, "  <HTML><p>hi", "text/html; charset=utf-8"},
      {"sniffed png", "blob", {}, png, "image/png"},
      {"sniffed binary", "blob", {}, "\x01\x02"s, "application/octet-stream"},
      {"sniffed empty", "blob", {}, "", "text/plain; charset=utf-8"},
      {"caller's type", "a.png", "image/webp", png, "image/webp"},
      {"caller says none", "a.png", "", png, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each row runs with and without a range, as the type must come from the start of the content
    // and not from the slice. The HTML row's slice is " <H", which alone would not show the type.
    for (const char* range : {"", "bytes=1-3"}) {
      Headers h;
      if (*range) h.add("Range", range);
      Request req("GET", "/x", std::move(h));
      ResponseRecorder w;
      if (c.preset) w.header().set("Content-Type", *c.preset);
      StringSource src(c.content);
      EXPECT_FALSE(serveContent(w, req, c.name, kMod, src));
      if (c.want) {
        EXPECT_EQ(w.sentHeaders().get("Content-Type"), *c.want);
      } else {
        EXPECT_FALSE(w.sentHeaders().has("Content-Type"));
      }
      // Bytes 1 to 3 exist only from a size of 4 on. For the shorter contents the range is cut or
      // ignored, so just the type is checked there.
      if (*range && c.content.size() >= 4) {
        EXPECT_EQ(w.code(), 206);
        EXPECT_EQ(w.body(), c.content.substr(1, 3)) << "sniffing must not disturb what is sent";
      } else if (!*range) {
        EXPECT_EQ(w.body(), c.content);
      }
    }
  }
}

// A source that cannot be read: 500 before anything was sent.
class BrokenSource : public ContentSource {
 public:
  // The size is given without trouble, so the failure comes from the first read.
  base::Result<std::uint64_t> size() override { return std::uint64_t{10}; }
  base::Result<std::size_t> readAt(std::uint64_t, char*, std::size_t) override {
    return base::Error::make("disk on fire");
  }
};

TEST(ServeContent, UnreadableSource) {
  Request req("GET", "/x", {});
  ResponseRecorder w;
  BrokenSource src;
  // The empty name gives no extension, so the content must be read to detect its type. That
  // happens before the status is written, which is why a 500 can still be sent.
  base::Error e = serveContent(w, req, "", kMod, src);
  EXPECT_NE(e.text().find("disk on fire"), std::string::npos) << e.text();
  EXPECT_EQ(w.code(), 500);
}

TEST(ServeFile, FromDisk) {
  testlib::TempDir dir;
  // The name has no extension, so the type expected below has to come from the file's bytes.
  const std::string path = dir.path() + "/clip";
  testlib::writeFile(path, kAlpha);
  // The first entry is the access time, left as it is; the second sets the modification time.
  // Without it Last-Modified would be the moment of the test run.
  struct timespec times[2] = {{0, UTIME_OMIT}, {784111777, 0}};  // Sun, 06 Nov 1994 08:49:37 GMT
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);

  Headers h;
  h.add("Range", "bytes=-2");
  Request req("GET", "/x", std::move(h));
  ResponseRecorder w;
  EXPECT_FALSE(serveFile(w, req, path));
  EXPECT_EQ(w.code(), 206);
  EXPECT_EQ(w.body(), "yz");
  EXPECT_EQ(w.sentHeaders().get("Last-Modified"), kModText);
  EXPECT_EQ(w.sentHeaders().get("Content-Type"), "text/plain; charset=utf-8");

  struct Case {
    std::string path;
    int code;
  } failures[] = {{dir.path() + "/missing", 404}, {path + "/below-a-file", 404}, {dir.path(), 500}};
  // A missing file and a path that goes through a regular file both count as "no such file". The
  // folder exists but is no regular file, hence 500 instead of 404.
  for (const auto& c : failures) {
    ResponseRecorder fw;
    // An Error tests true when it holds a failure: serveFile must report the failure to its caller
    // as well as answer the client.
    EXPECT_TRUE(serveFile(fw, Request("GET", "/x", {}), c.path)) << c.path;
    EXPECT_EQ(fw.code(), c.code) << c.path;
  }
}

TEST(HttpDate, FormatAndParse) {
  EXPECT_EQ(httpDate(kMod), kModText);
  EXPECT_EQ(httpDate(sys_days{2024y / February / 29} + 23h + 59min + 59s), "Thu, 29 Feb 2024 23:59:59 GMT");
  EXPECT_EQ(httpDate(TimePoint{}), "Thu, 01 Jan 1970 00:00:00 GMT");

  // Parsed dates have whole seconds, so kMod with its half second would never compare equal.
  const TimePoint stamp = floor<seconds>(kMod);
  // Accepted rows cover the three date forms and the century rule, by which 30 becomes 2030 but 99
  // becomes 1999. Rejected rows each break one detail: a day without its padding, a date or hour
  // that does not exist, a zone other than GMT, or a trailing space.
  struct Case {
    std::string text;
    std::optional<TimePoint> want;  // nullopt: rejected
  } cases[] = {
      {kModText, stamp},
      {"sun, 06 nov 1994 08:49:37 GMT", stamp},
      {"Sunday, 06-Nov-94 08:49:37 GMT", stamp},
      {"Sun Nov  6 08:49:37 1994", stamp},
      {"Tue, 01-Jan-30 00:00:00 GMT", std::nullopt},  // RFC 850 needs the long day name
      {"Tuesday, 01-Jan-30 00:00:00 GMT", sys_days{2030y / January / 1}},
      {"Friday, 01-Jan-99 00:00:00 GMT", sys_days{1999y / January / 1}},  // 2099 is too far ahead
      {"Sun Nov 16 08:49:37 1994", sys_days{1994y / November / 16} + 8h + 49min + 37s},
      {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
      {"Sun, 6 Nov 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 GMT ", std::nullopt},
      {"Sun Nov 6 08:49:37 1994", std::nullopt},
      {"Sun, 06 Xyz 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = parseHTTPDate(c.text);
    if (c.want) {
      ASSERT_TRUE(t) << c.text << ": " << t.error().text();
      EXPECT_EQ(*t, *c.want) << c.text;
    } else {
      EXPECT_FALSE(t) << c.text;
    }
  }
}

}  // namespace serve_file_test
}  // namespace httpserver
