/*
 * Cuts a multipart body into parts while holding no more than one 64 KiB window of it. nextPart
 * drives the work: findFirstBoundary passes the preamble, readHeaders refills the single reused
 * Part, and readContent serves bytes up to the next delimiter. They share the window between beg_
 * and end_, and fill alone calls the source, so the body limit and the end of input are decided in
 * one place. The parameter parser serves both the request's Content-Type and each part's
 * Content-Disposition. savePart is built on Part::readSome and must drain a part before nextPart
 * is called again.
 */
#include "httpserver/multipart.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/text.h"

namespace httpserver {

const base::Error ErrNotMultipart = base::sentinel("multipart: request is not a multipart form");
const base::Error ErrMissingBoundary = base::sentinel("multipart: no boundary in the Content-Type");
const base::Error ErrBodyTooLarge = base::sentinel("multipart: request body too large");
const base::Error ErrUnexpectedEnd = base::sentinel("multipart: body ends before the closing boundary");
const base::Error ErrMalformedPart = base::sentinel("multipart: malformed part header");
const base::Error ErrPartTooLarge = base::sentinel("multipart: part too large");

namespace {

// Must stay well above what can wait unconsumed: up to 16 KiB of part header, or an undecided
// delimiter of roughly 330 bytes (line break, dashes and a 70-byte boundary make 74, then padding
// and a line break).
constexpr std::size_t kBufferSize = 64 * 1024;
// Transport padding longer than this after a dash-boundary makes it content, so that deciding
// never needs more than a few hundred bytes held.
constexpr std::size_t kMaxPadding = 256;
constexpr std::size_t kMaxBoundary = 70;

bool isTchar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds ASCII capitals to lower case, so 'A' (0x41) becomes 'a' (0x61). Bytes
  // from 0x80 up stay above 'z' and are no token characters.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the terminating zero of the string, so a NUL byte has to be excluded
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool isLwsp(char c) { return c == ' ' || c == '\t'; }

bool allLwsp(std::string_view s) { return std::all_of(s.begin(), s.end(), isLwsp); }

std::string_view trimLwsp(std::string_view s) {
  while (!s.empty() && isLwsp(s.front())) s.remove_prefix(1);
  while (!s.empty() && isLwsp(s.back())) s.remove_suffix(1);
  return s;
}

// A parameter value outside quotes: more lenient than a token, as clients put "=", "/", ":" or
// "?" in unquoted boundaries and raw UTF-8 in unquoted file names.
bool isBareValueChar(unsigned char c) { return c > 0x20 && c != 0x7F && c != ';' && c != '"'; }

std::string_view takeToken(std::string_view s, std::size_t& i) {
  std::size_t start = i;
  while (i < s.size() && isTchar(static_cast<unsigned char>(s[i]))) ++i;
  return s.substr(start, i - start);
}

void skipLwsp(std::string_view s, std::size_t& i) {
  while (i < s.size() && isLwsp(s[i])) ++i;
}

// value of an extended parameter: charset "'" [language] "'" percent-encoded bytes.
bool decodeExtended(std::string_view v, std::string& out) {
  // For utf-8''%E4%B8%AD the quotes are at 5 and 6, so the charset is "utf-8", the language is
  // empty and the bytes start at 7. The language is skipped unread.
  std::size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return false;
  std::size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return false;
  std::string charset = base::to_lower_ascii(v.substr(0, q1));
  auto bytes = unescape(v.substr(q2 + 1), false);
  if (!bytes) return false;
  if (charset == "utf-8" || charset == "us-ascii") {
    out = std::move(*bytes);
    return true;
  }
  if (charset == "iso-8859-1") {
    out.clear();
    // In ISO-8859-1 a byte's value is its code point: 0xE9 becomes U+00E9, two bytes in UTF-8. The
    // cast keeps bytes above 0x7F from turning negative first.
    for (char c : *bytes) base::append_rune(out, static_cast<unsigned char>(c));
    return true;
  }
  return false;
}

// The offending text is shortened before quoting, so that a header line of many kilobytes does not
// end up whole in the message.
base::Error malformed(std::string what, std::string_view text) {
  return base::Error::wrap(
      fmt::format("multipart: malformed part header: {} {}", what, base::quote(base::rune_cut(text, 120))),
      ErrMalformedPart);
}

}  // namespace

// MediaType

std::string MediaType::param(std::string_view name) const {
  // An absent parameter and one sent as "" both give an empty string; hasParam tells them apart.
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return {};
}

bool MediaType::hasParam(std::string_view name) const {
  return std::any_of(params.begin(), params.end(), [&](const auto& p) { return p.first == name; });
}

base::Result<MediaType> parseMediaType(std::string_view v) {
  auto bad = [&](std::string_view why) {
    return base::Error::make(fmt::format("mime: {} in {}", why, base::quote(base::rune_cut(v, 200))));
  };
  MediaType mt;
  std::size_t i = 0;
  skipLwsp(v, i);
  std::string_view type = takeToken(v, i);
  if (type.empty()) return bad("no media type");
  mt.type = base::to_lower_ascii(type);
  // The subtype is optional because a Content-Disposition value such as "form-data" goes through
  // the same parser.
  if (i < v.size() && v[i] == '/') {
    ++i;
    std::string_view sub = takeToken(v, i);
    if (sub.empty()) return bad("no media subtype");
    mt.type += "/" + base::to_lower_ascii(sub);
  }
  // Needed to tell two cases apart later: a plain parameter after its extended form is dropped,
  // while a second plain one is an error.
  std::vector<std::string> extended;  // names that came from name*= forms
  for (;;) {
    skipLwsp(v, i);
    if (i == v.size()) break;
    if (v[i] != ';') return bad("expected ';'");
    ++i;
    skipLwsp(v, i);
    // Covers a trailing ';' and ";;". The second ';' is left in place for the next round to
    // consume.
    if (i == v.size() || v[i] == ';') continue;  // empty parameter
    std::string name = base::to_lower_ascii(takeToken(v, i));
    if (name.empty()) return bad("bad parameter name");
    skipLwsp(v, i);
    if (i == v.size() || v[i] != '=') return bad("parameter without '='");
    ++i;
    skipLwsp(v, i);
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < v.size() && (v[i] == '"' || v[i] == '\\')) c = v[i++];
        value.push_back(c);
      }
      if (!closed) return bad("unterminated quoted string");
    } else {
      std::size_t start = i;
      while (i < v.size() && isBareValueChar(static_cast<unsigned char>(v[i]))) ++i;
      if (i == start) return bad("empty parameter value");
      value = std::string(v.substr(start, i - start));
    }

    // '*' is a token character, so "filename*" arrives here as one name. The size check leaves a
    // name that is only "*" as an ordinary parameter.
    if (name.size() > 1 && name.back() == '*') {
      name.pop_back();
      if (std::find(extended.begin(), extended.end(), name) != extended.end()) return bad("repeated parameter");
      std::string decoded;
      // Nothing is recorded for the skipped form, so a plain parameter of the same name still
      // counts, whether it comes before or after.
      if (!decodeExtended(value, decoded)) continue;  // a charset we cannot read: ignore it
      extended.push_back(name);
      auto it = std::find_if(mt.params.begin(), mt.params.end(), [&](const auto& p) { return p.first == name; });
      if (it != mt.params.end()) {
        it->second = std::move(decoded);
      } else {
        mt.params.emplace_back(std::move(name), std::move(decoded));
      }
      continue;
    }
    // With filename*=utf-8''y before filename=x, seen and fromExtended are both true and x is
    // dropped, so y wins in either order. Two plain ones fail.
    bool seen = mt.hasParam(name);
    bool fromExtended = std::find(extended.begin(), extended.end(), name) != extended.end();
    if (seen && !fromExtended) return bad("repeated parameter");
    if (!seen) mt.params.emplace_back(std::move(name), std::move(value));
  }
  return mt;
}

base::Result<std::string> multipartBoundary(std::string_view contentType) {
  if (trimLwsp(contentType).empty()) return ErrNotMultipart;
  auto mt = parseMediaType(contentType);
  // The message carries the parser's reason, while wrapping keeps the error recognisable as
  // ErrNotMultipart.
  if (!mt) return base::Error::wrap(fmt::format("{}: {}", ErrNotMultipart.text(), mt.error().text()), ErrNotMultipart);
  if (!mt->type.starts_with("multipart/")) return ErrNotMultipart;
  std::string b = mt->param("boundary");
  if (b.empty()) return ErrMissingBoundary;
  // Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are above
  // 0x7E).
  bool printable = std::all_of(b.begin(), b.end(), [](char c) { return c >= 0x20 && c < 0x7F; });
  if (b.size() > kMaxBoundary || b.back() == ' ' || !printable) {
    return base::Error::wrap(fmt::format("multipart: unusable boundary {}", base::quote(b)), ErrMissingBoundary);
  }
  return b;
}

// Part

base::Result<std::size_t> Part::readSome(char* buf, std::size_t n) { return reader_->readContent(buf, n); }

// MultipartReader

MultipartReader::MultipartReader(ReadFunc source, std::string boundary, std::uint64_t limit)
    : source_(std::move(source)), dashBoundary_("--" + boundary), limit_(limit), buf_(kBufferSize) {
  // The part points back at its reader, so the reader must keep its address: copying is deleted,
  // and open returns it on the heap.
  part_.reader_ = this;
  // A constructor has no result to return, so the error is stored and the first nextPart reports
  // it.
  if (boundary.empty()) err_ = ErrMissingBoundary;
}

base::Result<std::unique_ptr<MultipartReader>> MultipartReader::open(Request& r, std::uint64_t limit) {
  auto boundary = multipartBoundary(r.header("Content-Type"));
  if (!boundary) return boundary.error();
  Request* req = &r;
  return std::make_unique<MultipartReader>([req](char* buf, std::size_t n) { return req->readSome(buf, n); },
                                           std::move(*boundary), limit);
}

// Failures found in the reader pass through here or come from fill, which has already stored them.
// fill, readContent and nextPart check err_ first, which is what makes a failure stick.
base::Error MultipartReader::fail(base::Error e) {
  err_ = e;
  return e;
}

// Appends what the source gives to the buffer; false at the end of the body.
base::Result<bool> MultipartReader::fill() {
  if (err_) return err_;
  if (eof_) return false;
  // Makes room by moving the unread bytes to the front. Views taken from buffered() before this
  // call no longer show the same bytes, so callers take a new one after each fill.
  if (beg_ > 0) {
    std::memmove(buf_.data(), buf_.data() + beg_, end_ - beg_);
    end_ -= beg_;
    beg_ = 0;
  }
  // Callers prevent this: an overlong preamble line is dropped, headers are capped, and content
  // known to be safe is handed out before more is requested.
  if (end_ == buf_.size()) return fail(base::Error::make("multipart: internal error: read buffer full"));
  if (consumed_ >= limit_) {
    // The limit is reached: one more byte tells whether the body goes on.
    char probe;
    // The probe byte is neither stored nor counted in consumed_, so bytesRead never exceeds the
    // limit. A body of exactly limit_ bytes gets 0 here and ends normally.
    auto r = source_(&probe, 1);
    if (!r) return fail(base::errorf("multipart: read body: {}", r.error()));
    if (*r == 0) {
      eof_ = true;
      return false;
    }
    return fail(
        base::Error::wrap(fmt::format("multipart: request body larger than {} bytes", limit_), ErrBodyTooLarge));
  }
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf_.size() - end_, limit_ - consumed_));
  auto r = source_(buf_.data() + end_, want);
  if (!r) return fail(base::errorf("multipart: read body: {}", r.error()));
  if (*r == 0) {
    eof_ = true;
    return false;
  }
  if (*r > want) return fail(base::Error::make("multipart: read body: source returned more than asked"));
  end_ += *r;
  consumed_ += *r;
  return true;
}

base::Error MultipartReader::findFirstBoundary() {
  auto isBoundaryLine = [this](std::string_view line, bool& close) {
    if (!line.starts_with(dashBoundary_)) return false;
    std::string_view rest = line.substr(dashBoundary_.size());
    close = rest.starts_with("--");
    if (close) rest.remove_prefix(2);
    return allLwsp(rest);
  };
  bool skipping = false;  // inside a preamble line too long to hold: it is no boundary line
  for (;;) {
    std::string_view view = buffered();
    std::size_t nl = view.find('\n');
    if (nl == std::string_view::npos) {
      // A line that fills the whole buffer is thrown away to make room. The skipping flag then
      // discards its remainder up to the next '\n', so a tail that resembles a boundary is not
      // taken for one.
      if (view.size() == buf_.size()) {
        skipping = true;
        beg_ = end_ = 0;
      }
      auto more = fill();
      if (!more) return more.error();
      if (*more) continue;
      // The body ended. A close delimiter without a line break still ends a body of no parts.
      bool close = false;
      std::string_view last = buffered();
      if (!skipping && !last.empty() && last.back() == '\r') last.remove_suffix(1);
      // close is set by isBoundaryLine, so the order of the conditions matters. An opening
      // boundary without its line break is not accepted here, as no part can follow.
      if (!skipping && isBoundaryLine(last, close) && close) {
        beg_ = end_;
        state_ = State::kDone;
        return {};
      }
      return fail(base::Error::wrap(fmt::format("{} (no boundary found)", ErrUnexpectedEnd.text()), ErrUnexpectedEnd));
    }
    std::string_view line = view.substr(0, nl);
    beg_ += nl + 1;
    if (skipping) {
      skipping = false;
      continue;
    }
    bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    bool close = false;
    if (!isBoundaryLine(line, close)) continue;  // preamble
    // The first boundary line fixes the line break for the whole body: after "--B\n" the delimiter
    // is "\n--B", and a CRLF inside a part is plain content.
    newline_ = crlf ? "\r\n" : "\n";
    delimiter_ = newline_ + dashBoundary_;
    state_ = close ? State::kDone : State::kContent;
    return {};
  }
}

base::Error MultipartReader::readHeaders() {
  Headers headers;
  std::string name, value;
  bool pending = false;
  std::size_t total = 0;
  auto tooLarge = [this] {
    return fail(base::Error::wrap(fmt::format("multipart: part header larger than {} bytes", kMaxPartHeaderBytes),
                                  ErrMalformedPart));
  };
  for (;;) {
    std::string_view view = buffered();
    std::size_t nl = view.find('\n');
    if (nl == std::string_view::npos) {
      // Counts the unfinished line too, so a header line without any '\n' is refused before it can
      // fill the buffer.
      if (total + view.size() > kMaxPartHeaderBytes) return tooLarge();
      auto more = fill();
      if (!more) return more.error();
      if (!*more) {
        return fail(base::Error::wrap(fmt::format("{} (inside a part header)", ErrUnexpectedEnd.text()),
                                      ErrUnexpectedEnd));
      }
      continue;
    }
    total += nl + 1;
    if (total > kMaxPartHeaderBytes) return tooLarge();
    std::string_view line = view.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string held(line);  // the buffer may move when it is filled again
    beg_ += nl + 1;
    line = held;

    if (line.empty()) break;
    if (isLwsp(line.front())) {  // an obsolete folded continuation of the previous field
      if (!pending) return fail(malformed("continuation line without a field", line));
      std::string_view more = trimLwsp(line);
      if (!more.empty()) {
        // Folded pieces are joined by one space: "form-data;" and a tab-indented name="a" become
        // form-data; name="a".
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    // A field is added only when the next line shows that it has no continuation. The last one is
    // added after the loop.
    if (pending) headers.add(std::move(name), std::move(value));
    pending = false;
    std::size_t colon = line.find(':');
    // A line without a colon gives an empty field name and fails just below, so colon + 1 is never
    // computed from npos.
    std::string_view field = colon == std::string_view::npos ? std::string_view() : line.substr(0, colon);
    if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return isTchar(c); })) {
      return fail(malformed("line", line));
    }
    name = std::string(field);
    value = std::string(trimLwsp(line.substr(colon + 1)));
    pending = true;
  }
  if (pending) headers.add(std::move(name), std::move(value));

  // The same Part serves the whole body, so what the previous part left in it has to be replaced
  // or cleared even when this one has no Content-Disposition.
  part_.headers_ = std::move(headers);
  part_.formName_.clear();
  part_.fileName_.clear();
  part_.hasFileName_ = false;
  if (part_.headers_.has("Content-Disposition")) {
    std::string cd = part_.headers_.get("Content-Disposition");
    auto mt = parseMediaType(cd);
    if (!mt) return fail(malformed("Content-Disposition", cd));
    if (mt->type == "form-data") part_.formName_ = mt->param("name");
    part_.hasFileName_ = mt->hasParam("filename");
    part_.fileName_ = mt->param("filename");
  }
  contentDone_ = false;
  knownContent_ = 0;
  return {};
}

// What follows a line break and dash-boundary found in content: used is set to the bytes that
// belong to the delimiter after the dash-boundary.
MultipartReader::After MultipartReader::classify(std::string_view after, std::size_t& used) const {
  if (after.empty()) return After::kNeedMore;
  if (after[0] == '-') {
    if (after.size() < 2) return After::kNeedMore;
    // The two dashes alone decide. Nothing after them is awaited, so a body may stop right there.
    if (after[1] != '-') return After::kNotDelimiter;
    used = 2;
    return After::kClose;
  }
  std::size_t i = 0;
  while (i < after.size() && isLwsp(after[i])) {
    // 256 padding bytes are still accepted; the 257th turns the line into content. This bounds how
    // long a candidate can stay undecided.
    if (++i > kMaxPadding) return After::kNotDelimiter;
  }
  if (i == after.size()) return After::kNeedMore;
  if (after[i] == '\n' && newline_ == "\n") {
    used = i + 1;
    return After::kDelimiter;
  }
  if (after[i] != '\r') return After::kNotDelimiter;
  if (i + 1 == after.size()) return After::kNeedMore;
  if (after[i + 1] != '\n') return After::kNotDelimiter;
  used = i + 2;
  return After::kDelimiter;
}

base::Result<std::size_t> MultipartReader::readContent(char* buf, std::size_t n) {
  if (err_) return err_;
  if (state_ != State::kContent || contentDone_ || n == 0) return std::size_t{0};
  for (;;) {
    // Remembers the result of a scan between calls, so that a caller reading one byte at a time
    // does not search the buffer again for each byte.
    if (knownContent_ == 0) {
      // Find where the first possible delimiter starts; everything before it is content.
      std::string_view view = buffered();
      std::string_view delim = delimiter_;
      std::size_t from = 0;
      std::size_t safe = view.size();
      After kind = After::kNeedMore;
      std::size_t used = 0;
      for (;;) {
        std::size_t p = view.find(delim, from);
        if (p == std::string_view::npos) {
          // A delimiter may begin among the last bytes and go on in the bytes still to come.
          std::size_t start = view.size() >= delim.size() ? view.size() - delim.size() + 1 : 0;
          // The earliest match is held back. With delimiter "\r\n--ab" and "xyz\r\n-" buffered,
          // start is 1 and q = 3 matches, so safe is 3: "xyz" goes out and three bytes wait.
          for (std::size_t q = std::max(start, from); q < view.size(); ++q) {
            if (delim.starts_with(view.substr(q))) {
              safe = q;
              break;
            }
          }
          kind = After::kNeedMore;
          break;
        }
        kind = classify(view.substr(p + delim.size()), used);
        if (kind == After::kNotDelimiter) {
          from = p + 1;
          continue;
        }
        // Also reached with kNeedMore: the content before the candidate is served first, and the
        // candidate stays at the front until fill brings enough to decide.
        safe = p;
        break;
      }
      // The delimiter is consumed only once it is at the front. For "hello\r\n--B\r\n" one call
      // returns the 5 bytes, and the next finds the delimiter at 0 and reports the end.
      if (safe == 0 && (kind == After::kDelimiter || kind == After::kClose)) {
        beg_ += delim.size() + used;
        contentDone_ = true;
        if (kind == After::kClose) state_ = State::kDone;
        return std::size_t{0};
      }
      knownContent_ = safe;
    }
    if (knownContent_ > 0) {
      std::size_t k = std::min(n, knownContent_);
      std::memcpy(buf, buf_.data() + beg_, k);
      beg_ += k;
      knownContent_ -= k;
      return k;
    }
    auto more = fill();
    if (!more) return more.error();
    // Content already returned may thus be followed by an error. A part is complete only when a
    // read with n > 0 returns 0.
    if (!*more) {
      return fail(base::Error::wrap(fmt::format("{} (inside a part)", ErrUnexpectedEnd.text()), ErrUnexpectedEnd));
    }
  }
}

base::Result<Part*> MultipartReader::nextPart() {
  if (err_) return err_;
  if (state_ == State::kPreamble) {
    if (auto e = findFirstBoundary()) return e;
  } else if (state_ == State::kContent) {
    char scratch[8192];
    // Does nothing when the caller has read the part to its end, as contentDone_ is then set.
    // Meeting the close delimiter here moves the state to kDone.
    while (!contentDone_ && state_ == State::kContent) {
      auto r = readContent(scratch, sizeof scratch);
      if (!r) return r.error();
    }
  }
  if (state_ == State::kDone) return static_cast<Part*>(nullptr);
  if (auto e = readHeaders()) return e;
  return &part_;
}

// savePart

base::Result<std::uint64_t> savePart(Part& part, const std::string& path, std::uint64_t maxBytes) {
  namespace fs = std::filesystem;
  fs::path target(path);
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // For "/d/a.bin" this gives "/d/.a.bin.part-XXXXXX"; mkstemp writes the name it chose over the
  // X's in tmp itself.
  std::string tmp = (dir / ("." + target.filename().string() + ".part-XXXXXX")).string();
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return base::errorf("multipart: create a temporary file in {}: {}", dir.string(), std::strerror(errno));

  // The error is built before this runs, so the errno text in it is not disturbed by close or
  // unlink.
  auto abandon = [&](base::Error e) -> base::Error {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  std::vector<char> buf(kBufferSize);
  std::uint64_t written = 0;
  for (;;) {
    std::size_t want = buf.size();
    // Asks for one byte more than may still be written: with maxBytes 10 and 10 written, want is
    // 1, and a result of 0 proves that the content fits. For kNoLimit the sum would wrap to 0 at
    // the start, so it is skipped.
    if (maxBytes != kNoLimit) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, maxBytes - written + 1));
    auto r = part.readSome(buf.data(), want);
    if (!r) return abandon(base::errorf("multipart: save {}: {}", path, r.error()));
    if (*r == 0) break;
    if (*r > maxBytes - written) {
      return abandon(
          base::Error::wrap(fmt::format("multipart: part larger than {} bytes", maxBytes), ErrPartTooLarge));
    }
    // write may take only part of the data, so the rest is offered again from off.
    for (std::size_t off = 0; off < *r;) {
      ssize_t k = ::write(fd, buf.data() + off, *r - off);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return abandon(base::errorf("multipart: write {}: {}", tmp, std::strerror(errno)));
      off += static_cast<std::size_t>(k);
    }
    written += *r;
  }
  // Flushed before the rename, so that path does not come to name a file whose data has not
  // reached the disk.
  if (::fsync(fd) != 0) return abandon(base::errorf("multipart: flush {}: {}", tmp, std::strerror(errno)));
  int rc = ::close(fd);
  // Cleared before rc is checked: abandon must not close the number again, as another thread may
  // have been given it meanwhile.
  fd = -1;
  if (rc != 0) return abandon(base::errorf("multipart: close {}: {}", tmp, std::strerror(errno)));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return abandon(base::errorf("multipart: rename {} to {}: {}", tmp, path, std::strerror(errno)));
  }
  return written;
}

}  // namespace httpserver
