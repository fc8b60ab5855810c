/*
 * Checks the reader and savePart on bodies held in strings, fed through a fake transport that
 * delivers a few bytes per read, so that boundaries, header lines and padding are split in many
 * places. Bodies are written with "{B}" where the boundary belongs, and withBoundary fills it in.
 * Each body test wraps such a transport in a Request, opens a reader on it and drains the parts
 * with readAll or savePart. The transport's own count of delivered bytes shows how far the reader
 * really went, independently of what the reader reports.
 */
#include "httpserver/multipart.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "testlib/process.h"

namespace httpserver {
namespace multipart_test {

using namespace std::string_literals;
namespace fs = std::filesystem;

// A body that arrives a few bytes at a time: reads of 1, 2, ..., maxChunk bytes in turn.
class DripBody : public detail::Transport {
 public:
  // An empty failAtEnd makes the body end normally; any other error is returned in place of the 0
  // that marks the end.
  DripBody(std::string body, std::size_t maxChunk, base::Error failAtEnd = {})
      : body_(std::move(body)), maxChunk_(maxChunk), failAtEnd_(std::move(failAtEnd)) {}
  base::Result<std::size_t> readSome(char* buf, std::size_t n) override {
    // The error comes only after the last byte was delivered, so the reader has seen the whole
    // text before the source fails.
    if (pos_ == body_.size() && failAtEnd_) return failAtEnd_;
    // With maxChunk 3 the reads offer 1, 2, 3, 1, 2, 3 bytes and so on, cut to n and to what is
    // left. At the end of the body the last term is 0, which signals the end.
    std::size_t k = std::min({n, 1 + calls_++ % maxChunk_, body_.size() - pos_});
    body_.copy(buf, k, pos_);
    pos_ += k;
    return k;
  }
  // Counts every byte taken from the body, including the single byte the reader fetches to see
  // whether the body goes on past its limit.
  std::size_t delivered() const { return pos_; }

 private:
  std::string body_;
  std::size_t maxChunk_, pos_ = 0, calls_ = 0;
  base::Error failAtEnd_;
};

// Holds a quote, '=', ':' and a space on purpose. Defined before the constants below, which are
// built from it when the program starts.
const std::string kBoundary = "bo'un=d:ary 42";
// The quotes are required: an unquoted value would end at the space, and the "42" after it would
// be a parse error.
const std::string kContentType = "multipart/form-data; boundary=\"" + kBoundary + "\"";

// The body is shared, so that a test can keep its own pointer and ask for delivered() after the
// request has taken the other.
Request formRequest(std::shared_ptr<DripBody> body, std::string contentType = kContentType) {
  Headers h;
  h.add("Content-Type", std::move(contentType));
  return Request("POST", "/upload", std::move(h), std::move(body));
}

// The rest of a part's content, read bufsize bytes at a time.
base::Result<std::string> readAll(Part& p, std::size_t bufsize) {
  // bufsize must not be 0: a read of 0 bytes returns 0, which would look like the end of the part.
  // On an error the bytes gathered so far are dropped.
  std::string out;
  std::vector<char> buf(bufsize);
  for (;;) {
    auto r = p.readSome(buf.data(), buf.size());
    if (!r) return r.error();
    if (*r == 0) return out;
    out.append(buf.data(), *r);
  }
}

std::string withBoundary(std::string body) {
  // The search resumes at the start of the inserted text. That ends because the boundary itself
  // contains no "{B}".
  for (std::size_t at = 0; (at = body.find("{B}", at)) != std::string::npos;) body.replace(at, 3, kBoundary);
  return body;
}

// Content that holds everything that looks almost like a delimiter.
const std::string kTricky = withBoundary(
    "line1\r\n--{B} is not a boundary here\r\n--{B}x\r\n--{B}\t\tx\r\n-- {B}\r\n\r\n\r\r\n--\r\n--{B}-x"
    "\x00\xFF\r\n-\r\n--"s
    "{B}\r"s);

// Four parts: a plain field, a file, one without header fields and an empty one. kTricky ends with
// a dash-boundary and a lone '\r', so the real line break after it yields "\r\r\n": the first
// candidate must be rejected and the search must go on to the true delimiter. The text after the
// close delimiter resembles another part and must not be returned.
const std::string kFormBody = withBoundary(
    "This is the preamble.\r\n--{B}x is no boundary line\r\n"
    "--{B} \t\r\n"
    "Content-Disposition: form-data; name=\"note\"\r\n"
    "\r\n"
    "hello\r\n"
    "--{B}\r\n"
    "content-disposition: form-data; name=\"file\"; filename=\"a/b/c.png\"\r\n"
    "Content-Type: image/png\r\n"
    "\r\n" +
    kTricky +
    "\r\n--{B}\r\n"
    "\r\n"
    "no headers\r\n"
    "--{B}\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n--{B}--  \r\n"
    "epilogue\r\n--{B}\r\nnot a part\r\n");

TEST(MultipartReader, PartsAcrossTinyReads) {
  // The last value does not mean one big read: sizes then grow as 1, 2, 3, ... without starting
  // over, which splits the body at yet other places.
  for (std::size_t chunk : {1, 2, 3, 5, 7, 1 << 20}) {
    for (std::size_t bufsize : {1, 5, 4096}) {
      SCOPED_TRACE(testing::Message() << "chunk " << chunk << " bufsize " << bufsize);
      auto body = std::make_shared<DripBody>(kFormBody, chunk);
      Request req = formRequest(body);
      auto reader = MultipartReader::open(req, kNoLimit);
      ASSERT_TRUE(reader) << reader.error().text();
      MultipartReader& mr = **reader;

      // Two checks in one: p is true when the call succeeded, *p when there is a part and not the
      // end of the body.
      auto p = mr.nextPart();
      ASSERT_TRUE(p && *p) << (p ? "" : p.error().text());
      EXPECT_EQ((*p)->formName(), "note");
      EXPECT_FALSE((*p)->hasFileName());
      EXPECT_EQ((*p)->contentType(), "");
      auto c = readAll(**p, bufsize);
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ(*c, "hello");

      // The reader reuses its Part, so everything about the previous one has to be checked before
      // this call.
      p = mr.nextPart();
      ASSERT_TRUE(p && *p) << (p ? "" : p.error().text());
      EXPECT_EQ((*p)->formName(), "file");
      EXPECT_TRUE((*p)->hasFileName());
      EXPECT_EQ((*p)->fileName(), "a/b/c.png");
      EXPECT_EQ((*p)->contentType(), "image/png");
      if (bufsize != 5) {  // with 5 the content is left for nextPart to pass over
        c = readAll(**p, bufsize);
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_EQ(*c, kTricky);
      }

      p = mr.nextPart();
      ASSERT_TRUE(p && *p) << (p ? "" : p.error().text());
      EXPECT_TRUE((*p)->headers().empty());
      EXPECT_EQ((*p)->formName(), "");
      c = readAll(**p, bufsize);
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ(*c, "no headers");

      p = mr.nextPart();
      ASSERT_TRUE(p && *p) << (p ? "" : p.error().text());
      EXPECT_EQ((*p)->formName(), "empty");
      c = readAll(**p, bufsize);
      ASSERT_TRUE(c) << c.error().text();
      EXPECT_EQ(*c, "");

      p = mr.nextPart();
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(*p, nullptr);
      // Asking again after the end must give nullptr again, not an error or a part made from the
      // epilogue.
      p = mr.nextPart();
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, nullptr);
      // The epilogue is 44 bytes, and a read of at most 7 can overshoot the close delimiter by no
      // more than 6. The large chunk size is left out because its reads grow and may take in the
      // rest.
      if (chunk <= 7) {
        EXPECT_LT(body->delivered(), kFormBody.size()) << "the epilogue is not read";
      }
    }
  }
}

// Each body must give exactly the listed parts. In the bare LF case the first part keeps the CRLF
// inside "x\r\ny", because only "\n" and the dash-boundary end it there. Several bodies stop right
// after the final dashes, which is a complete body too.
TEST(MultipartReader, AcceptedForms) {
  struct Want {
    std::string name, fileName, content;
  };
  struct Case {
    const char* what;
    std::string body;
    std::vector<Want> parts;
  } cases[] = {
      {"bare LF line breaks",
       "--{B}\nContent-Disposition: form-data; name=\"a\"\n\nx\r\ny\n--{B}\n\nz\n--{B}--",
       {{"a", "", "x\r\ny"}, {"", "", "z"}}},
      {"folded header, padding after close", "--{B}\r\nContent-Disposition: form-data;\r\n\tname=\"folded\"\r\n\r\n\r\n--{B}--\t",
       {{"folded", "", ""}}},
      {"close delimiter only", "--{B}--", {}},
      {"close delimiter only, with line break", "preamble\r\n--{B}--\r\n", {}},
      {"extended file name wins", "--{B}\r\nContent-Disposition: form-data; name=f; filename=\"x.png\"; filename*=UTF-8''%E4%B8%AD%20a.png\r\n\r\n1\r\n--{B}--",
       {{"f", "中 a.png", "1"}}},
      {"raw UTF-8 and escaped quote", "--{B}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"商品 \\\"图\\\".png\"\r\n\r\n1\r\n--{B}--",
       {{"f", "商品 \"图\".png", "1"}}},
      {"windows path keeps its backslashes", "--{B}\r\nContent-Disposition: form-data; name=\"f\"; filename=\"C:\\dir\\x.txt\"\r\n\r\n1\r\n--{B}--",
       {{"f", "C:\\dir\\x.txt", "1"}}},
      {"not form-data: no form name", "--{B}\r\nContent-Disposition: attachment; filename=a.txt\r\n\r\n1\r\n--{B}--",
       {{"", "a.txt", "1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Reads of 1, 2 and 3 bytes in turn, so that the short header lines also arrive in pieces.
    auto body = std::make_shared<DripBody>(withBoundary(c.body), 3);
    Request req = formRequest(body);
    auto reader = MultipartReader::open(req, kNoLimit);
    ASSERT_TRUE(reader);
    std::vector<Want> got;
    for (;;) {
      auto p = (*reader)->nextPart();
      ASSERT_TRUE(p) << p.error().text();
      if (!*p) break;
      auto content = readAll(**p, 2);
      ASSERT_TRUE(content) << content.error().text();
      // Copies are kept because the next call of nextPart overwrites the names in the Part.
      got.push_back({(*p)->formName(), (*p)->fileName(), *content});
    }
    // Stops the test on a mismatch, as the loop below indexes both lists with the same i.
    ASSERT_EQ(got.size(), c.parts.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, c.parts[i].name) << i;
      EXPECT_EQ(got[i].fileName, c.parts[i].fileName) << i;
      EXPECT_EQ(got[i].content, c.parts[i].content) << i;
    }
  }
}

// Every body must fail with the wanted error, wherever it surfaces. The oversized header is
// "X-Big: " and 16384 letters, 16391 bytes against a cap of 16384.
TEST(MultipartReader, MalformedBodies) {
  // Serves both as the error the source returns and as the one expected, so the reader must keep
  // it recognisable under the text it adds.
  const base::Error sourceFailed = base::Error::make("connection reset");
  struct Case {
    const char* what;
    std::string body;
    base::Error want;
    base::Error failAtEnd = {};
  } cases[] = {
      {"empty body", "", ErrUnexpectedEnd},
      {"no boundary line", "--{B}x\r\n--{B}-\r\n", ErrUnexpectedEnd},
      {"ends inside a header", "--{B}\r\nContent-Disposition: form-data; name=\"a\"\r\n", ErrUnexpectedEnd},
      {"ends inside content", "--{B}\r\n\r\nabc", ErrUnexpectedEnd},
      {"ends after a dash-boundary", "--{B}\r\n\r\nabc\r\n--{B}", ErrUnexpectedEnd},
      {"ends after a delimiter", "--{B}\r\n\r\nabc\r\n--{B}\r\n", ErrUnexpectedEnd},
      {"ends with a final dash only", "--{B}\r\n\r\nabc\r\n--{B}-", ErrUnexpectedEnd},
      {"header line without colon", "--{B}\r\nno colon here\r\n\r\nx\r\n--{B}--", ErrMalformedPart},
      {"space in a field name", "--{B}\r\nBad Name: x\r\n\r\nx\r\n--{B}--", ErrMalformedPart},
      {"continuation first", "--{B}\r\n folded: first\r\n\r\nx\r\n--{B}--", ErrMalformedPart},
      {"bad Content-Disposition", "--{B}\r\nContent-Disposition: form-data; name=\"open\r\n\r\nx\r\n--{B}--",
       ErrMalformedPart},
      {"header too large", "--{B}\r\nX-Big: " + std::string(kMaxPartHeaderBytes, 'a') + "\r\n\r\nx\r\n--{B}--",
       ErrMalformedPart},
      {"source fails", "--{B}\r\n\r\nabc", sourceFailed, sourceFailed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (std::size_t chunk : {1, 7}) {
      auto body = std::make_shared<DripBody>(withBoundary(c.body), chunk, c.failAtEnd);
      Request req = formRequest(body);
      auto reader = MultipartReader::open(req, kNoLimit);
      ASSERT_TRUE(reader);
      base::Error err;
      // The failure may come from nextPart or from reading the content, depending on the case, so
      // both feed the same err.
      while (!err) {
        auto p = (*reader)->nextPart();
        if (!p) {
          err = p.error();
        } else if (!*p) {
          // A body that ends without a failure leaves err unset; the nextPart after the loop would
          // then succeed and trip ASSERT_FALSE.
          break;
        } else if (auto content = readAll(**p, 4); !content) {
          err = content.error();
        }
      }
      EXPECT_TRUE(base::is(err, c.want)) << err.text();
      auto again = (*reader)->nextPart();
      ASSERT_FALSE(again);
      EXPECT_TRUE(again.error().same(err)) << "failures stick";
    }
  }
}

// The usable values include a bare one starting with '=' and one of exactly 70 characters; 71 is
// refused. A Content-Type that cannot be parsed counts as not multipart, even when it begins with
// "multipart/".
TEST(MultipartReader, BoundaryFromContentType) {
  struct Case {
    std::string contentType;
    std::string boundary;  // when it is usable
    base::Error want;
  } cases[] = {
      {"multipart/form-data; boundary=abc", "abc", {}},
      {"Multipart/Form-Data ; BOUNDARY=\"a b:c=d?\" ; charset=utf-8", "a b:c=d?", {}},
      {"multipart/form-data; boundary=----WebKitFormBoundary7MA4YWxkTrZu0gW", "----WebKitFormBoundary7MA4YWxkTrZu0gW", {}},
      {"multipart/mixed; boundary==_Part_1", "=_Part_1", {}},
      {"multipart/form-data; boundary=" + std::string(70, 'x'), std::string(70, 'x'), {}},
      {"", "", ErrNotMultipart},
      {"text/plain; boundary=abc", "", ErrNotMultipart},
      {"multipart/form-data; boundary=\"abc", "", ErrNotMultipart},
      {"multipart/form-data; boundary=a; boundary=b", "", ErrNotMultipart},
      {"multipart/form-data", "", ErrMissingBoundary},
      {"multipart/form-data; boundary=\"\"", "", ErrMissingBoundary},
      {"multipart/form-data; boundary=\"ends in space \"", "", ErrMissingBoundary},
      {"multipart/form-data; boundary=" + std::string(71, 'x'), "", ErrMissingBoundary},
  };
  for (const auto& c : cases) {
    auto b = multipartBoundary(c.contentType);
    if (c.want) {
      ASSERT_FALSE(b) << c.contentType;
      EXPECT_TRUE(base::is(b.error(), c.want)) << c.contentType << ": " << b.error().text();
      // open must report the same error as multipartBoundary. An empty body is enough, because
      // open fails before anything is read from it.
      Request req = formRequest(std::make_shared<DripBody>("", 1), c.contentType);
      auto reader = MultipartReader::open(req, kNoLimit);
      ASSERT_FALSE(reader);
      EXPECT_TRUE(base::is(reader.error(), c.want));
    } else {
      ASSERT_TRUE(b) << c.contentType << ": " << b.error().text();
      EXPECT_EQ(*b, c.boundary);
    }
  }
}

std::vector<std::string> folderEntries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // directory_iterator gives no fixed order. It does list names starting with a dot, so a leftover
  // temporary file of savePart would show up here.
  std::sort(names.begin(), names.end());
  return names;
}

// The content is joined outside withBoundary, so it reaches the body exactly as given.
std::string oneFileBody(const std::string& content) {
  return withBoundary("--{B}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"x.bin\"\r\n\r\n") + content +
         withBoundary("\r\n--{B}--\r\n");
}

// The body limit counts the whole body; a body over it fails mid-part, and the reader reads at
// most one byte past the limit.
TEST(MultipartReader, BodyLimitMidPart) {
  std::string content;
  // Running numbers rather than one repeated letter, so that lost, doubled or swapped pieces
  // change the content.
  for (int i = 0; content.size() < 10000; ++i) content += std::to_string(i) + ",";
  const std::string body = oneFileBody(content);
  // The body ends in "--" and a line break. With size - 2 the final dash is the last byte allowed,
  // which completes the close delimiter. With size - 3 that dash is one byte past the limit, so
  // the delimiter stays undecided and fill reports the limit.
  struct Case {
    std::uint64_t limit;
    bool ok;
  } cases[] = {{body.size(), true},
               {body.size() - 2, true},  // nothing after the close delimiter's "--" is read
               {body.size() - 3, false},
               {body.size() / 2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    testlib::TempDir dir;
    const std::string out = dir.path() + "/upload.bin";
    auto drip = std::make_shared<DripBody>(body, 7);
    Request req = formRequest(drip);
    auto reader = MultipartReader::open(req, c.limit);
    ASSERT_TRUE(reader);
    // Succeeds for the low limits too, since the part header lies far before half of the body. The
    // failure has to come out of savePart.
    auto p = (*reader)->nextPart();
    ASSERT_TRUE(p && *p);
    auto n = savePart(**p, out);
    if (c.ok) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, content.size());
      EXPECT_EQ(testlib::readFile(out), content);
      EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"upload.bin"});
    } else {
      ASSERT_FALSE(n);
      EXPECT_TRUE(base::is(n.error(), ErrBodyTooLarge)) << n.error().text();
      EXPECT_NE(n.error().text().find(std::to_string(c.limit)), std::string::npos) << n.error().text();
      // The extra one is the byte fetched to learn whether the body goes on. bytesRead leaves it
      // out, hence the tighter bound after the branches.
      EXPECT_LE(drip->delivered(), c.limit + 1);
      EXPECT_TRUE(folderEntries(dir.path()).empty());
    }
    EXPECT_LE((*reader)->bytesRead(), c.limit);
  }
}

// An older file is in place in each table case and may change only if the whole part arrived. With
// a maximum of 9 for 10 bytes of content, savePart asks for 10, and the surplus byte proves the
// excess. The truncated body loses 12 of the 22 bytes after the content, so it stops inside the
// boundary.
TEST(SavePart, ReplacesOnlyOnSuccess) {
  const std::string content = "0123456789";
  struct Case {
    const char* what;
    std::string body;
    std::uint64_t maxBytes;
    base::Error want;  // nil: saved
  } cases[] = {
      {"whole content", oneFileBody(content), kNoLimit, {}},
      {"exactly the maximum", oneFileBody(content), content.size(), {}},
      {"one byte over the maximum", oneFileBody(content), content.size() - 1, ErrPartTooLarge},
      {"truncated body", oneFileBody(content).substr(0, oneFileBody(content).size() - 12), kNoLimit, ErrUnexpectedEnd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testlib::TempDir dir;
    const std::string out = dir.path() + "/kept.bin";
    testlib::writeFile(out, "old");
    Request req = formRequest(std::make_shared<DripBody>(c.body, 5));
    auto reader = MultipartReader::open(req, kNoLimit);
    ASSERT_TRUE(reader);
    auto p = (*reader)->nextPart();
    ASSERT_TRUE(p && *p);
    auto n = savePart(**p, out, c.maxBytes);
    if (!c.want) {
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(*n, content.size());
      EXPECT_EQ(testlib::readFile(out), content);
    } else {
      ASSERT_FALSE(n);
      EXPECT_TRUE(base::is(n.error(), c.want)) << n.error().text();
      EXPECT_EQ(testlib::readFile(out), "old");
    }
    // Holds for both outcomes: the temporary file has either been renamed to kept.bin or removed.
    EXPECT_EQ(folderEntries(dir.path()), std::vector<std::string>{"kept.bin"});
  }

  // A folder that does not exist: an error, nothing made.
  testlib::TempDir dir;
  Request req = formRequest(std::make_shared<DripBody>(oneFileBody(content), 5));
  auto reader = MultipartReader::open(req, kNoLimit);
  ASSERT_TRUE(reader);
  auto p = (*reader)->nextPart();
  ASSERT_TRUE(p && *p);
  // savePart makes no folders. Creating the temporary file already fails, before any of the part's
  // content is read.
  auto n = savePart(**p, dir.path() + "/missing/x.bin");
  EXPECT_FALSE(n);
  EXPECT_TRUE(folderEntries(dir.path()).empty());
}

}  // namespace multipart_test
}  // namespace httpserver
