/*
 * Answers an HTTP request with the bytes of a content source, honouring conditional headers, byte
 * ranges and HEAD. serveFile opens a path as a FileSource and hands it to serveContent, which
 * reads ETag and Content-Type from the response headers, so a caller with its own values must set
 * them first. Preconditions are settled before ranges, and either can end the reply early. Status
 * and headers go out once the exact body length is known; a read or write error after that can
 * only be returned, no longer turned into another status.
 */
#include "httpserver/serve_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/crypto.h"
#include "base/text.h"
#include "httpserver/sniff.h"

namespace httpserver {

// FileSource::open wraps this for a missing path, and serveFile tests for it to choose 404 over
// 500.
const base::Error ErrNoSuchFile = base::sentinel("no such file");

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::seconds;

// Upper bound of the copy buffer, so memory use does not grow with the content.
constexpr std::size_t kCopyChunk = 64 * 1024;

// Sunday comes first because httpDate indexes this table with weekday::c_encoding, where Sunday is
// 0.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool isOws(char c) { return c == ' ' || c == '\t'; }

std::string_view trimValueOws(std::string_view s) {
  while (!s.empty() && isOws(s.front())) s.remove_prefix(1);
  while (!s.empty() && isOws(s.back())) s.remove_suffix(1);
  return s;
}

// A run of decimal digits without sign; false when empty, not all digits or too large.
bool parseUint(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = static_cast<unsigned>(c - '0');
    // Tested before multiplying, so v never wraps. With v at 1844674407370955161, a next digit of
    // 5 gives exactly UINT64_MAX and passes, while 6 is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// HTTP dates

// A cursor over a date text.
struct DateScan {
  // The cursor i never moves past s.size(), which keeps the substr calls below from throwing.
  std::string_view s;
  std::size_t i = 0;
  // Once false it stays false and the other steps stop advancing, so a parser can run straight
  // through its format and check done() once at the end.
  bool ok = true;

  void lit(std::string_view want) {
    if (ok && s.substr(i, want.size()) == want) {
      i += want.size();
    } else {
      ok = false;
    }
  }
  // Takes exactly n digits; fewer is a failure. The result is never negative, and makeTime relies
  // on that by testing upper bounds only.
  int digits(std::size_t n) {
    int v = 0;
    for (std::size_t k = 0; k < n && ok; ++k, ++i) {
      if (i >= s.size() || s[i] < '0' || s[i] > '9') {
        ok = false;
        break;
      }
      v = v * 10 + (s[i] - '0');
    }
    return v;
  }
  template <std::size_t N>
  int name(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (std::size_t k = 0; k < N; ++k) {
      // Letter case is ignored. The result is the table index, so callers add 1 to get a month
      // number; a failed scan then yields month 0, which done() keeps from being used.
      if (base::equal_fold_ascii(s.substr(i, names[k].size()), names[k])) {
        i += names[k].size();
        return static_cast<int>(k);
      }
    }
    ok = false;
    return -1;
  }
  void time(int& h, int& m, int& sec) {
    h = digits(2);
    lit(":");
    m = digits(2);
    lit(":");
    sec = digits(2);
  }
  // Text left over after the format also counts as failure.
  bool done() const { return ok && i == s.size(); }
};

base::Result<TimePoint> makeTime(int year, int month, int day, int h, int m, int s) {
  if (h > 23 || m > 59 || s > 60) return base::Error::make("bad time of day");
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Catches days that fit two digits but not the calendar, such as 31 February or day 0.
  if (!ymd.ok()) return base::Error::make("bad date");
  if (s == 60) s = 59;  // a leap second
  return TimePoint(std::chrono::sys_days(ymd)) + std::chrono::hours(h) + std::chrono::minutes(m) + seconds(s);
}

// Entity tags (RFC 9110 8.8.3)

struct EntityTag {
  bool weak = false;
  std::string_view opaque;  // with its quotes
};

// The entity tag at the start of s; false when there is none.
bool scanEtag(std::string_view s, EntityTag& tag, std::size_t& used) {
  std::size_t i = 0;
  // The weak prefix is case-sensitive and is not part of opaque. For W/"a" the opaque part is "a"
  // with its quotes, and used is 5.
  tag.weak = s.starts_with("W/");
  if (tag.weak) i = 2;
  if (i >= s.size() || s[i] != '"') return false;
  for (std::size_t j = i + 1; j < s.size(); ++j) {
    unsigned char c = static_cast<unsigned char>(s[j]);
    if (c == '"') {
      tag.opaque = s.substr(i, j + 1 - i);
      used = j + 1;
      return true;
    }
    // Spaces, control characters and DEL are not allowed inside a tag, so they end the scan as a
    // failure.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return false;
  }
  return false;
}

// The returned tag holds a view into storage, so storage must outlive it and stay unchanged. The
// header must be one complete tag with nothing after it; otherwise there is no current tag, and
// only "*" can match a list.
std::optional<EntityTag> currentEtag(const Headers& h, std::string& storage) {
  storage = std::string(trimValueOws(h.get("ETag")));
  EntityTag tag;
  std::size_t used = 0;
  if (storage.empty() || !scanEtag(storage, tag, used) || used != storage.size()) return std::nullopt;
  return tag;
}

// Whether the If-Match / If-None-Match list holds the current tag; "*" holds whenever the
// content exists, which it does here. A malformed element ends the list.
bool listMatches(std::string_view list, const std::optional<EntityTag>& current, bool weak) {
  list = trimValueOws(list);
  if (list == "*") return true;
  while (true) {
    while (!list.empty() && (isOws(list.front()) || list.front() == ',')) list.remove_prefix(1);
    if (list.empty()) return false;
    EntityTag tag;
    std::size_t used = 0;
    if (!scanEtag(list, tag, used)) return false;
    // Weak comparison ignores the W/ marks, strong comparison refuses them on either side. With
    // W/"a" as the current tag, "a" in the list matches for If-None-Match but not for If-Match.
    if (current && tag.opaque == current->opaque && (weak || (!tag.weak && !current->weak))) return true;
    list.remove_prefix(used);
  }
}

// All values of a list header, joined as one list.
std::string joined(const Request& r, std::string_view name) {
  std::string out;
  for (const auto& v : r.headers().values(name)) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// Byte ranges (RFC 9110 14.1)

struct ByteRange {
  // A length is at least 1 for non-empty content; contentRange depends on that when it subtracts 1
  // to get the last byte.
  std::uint64_t start, length;
};

// serveContent answers kInvalid and kUnsatisfiable with 416, and kIgnore with the whole content as
// if no Range had been sent.
enum class RangeResult { kIgnore, kInvalid, kUnsatisfiable, kOk };

// Call it with a size above 0. Ranges keep the order of the request and are neither sorted nor
// merged. For size 100, "bytes=0-9,-5,200-" gives {0, 10} and {95, 5}; the third lies past the end
// and is dropped, yet the result is kOk because something remains.
RangeResult parseRange(std::string_view value, std::uint64_t size, std::vector<ByteRange>& out) {
  value = trimValueOws(value);
  std::size_t eq = value.find('=');
  std::string_view unit = trimValueOws(value.substr(0, eq));
  // The unit is tested before the missing '=', so an unknown unit is ignored even when malformed,
  // while a bare "bytes" is invalid.
  if (!iequals(unit, "bytes")) return RangeResult::kIgnore;
  if (eq == std::string_view::npos) return RangeResult::kInvalid;
  std::string_view set = value.substr(eq + 1);
  bool any = false;
  while (!set.empty()) {
    std::size_t comma = set.find(',');
    std::string_view spec = trimValueOws(set.substr(0, comma));
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    if (spec.empty()) continue;  // empty list elements are allowed
    any = true;
    std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return RangeResult::kInvalid;
    std::string_view first = trimValueOws(spec.substr(0, dash)), last = trimValueOws(spec.substr(dash + 1));
    std::uint64_t a = 0, b = 0;
    if (first.empty()) {  // suffix range: the last b bytes
      if (!parseUint(last, b)) return RangeResult::kInvalid;
      // It still counts as a range through any, so "bytes=-0" alone ends as unsatisfiable and not
      // as invalid.
      if (b == 0) continue;  // unsatisfiable
      b = std::min(b, size);
      out.push_back({size - b, b});
      continue;
    }
    if (!parseUint(first, a)) return RangeResult::kInvalid;
    if (last.empty()) {
      // An open end such as "5-" is cut down to the last byte by the min below.
      b = UINT64_MAX;
    } else if (!parseUint(last, b) || b < a) {
      return RangeResult::kInvalid;
    }
    // This test also guarantees size is at least 1 below, so size - 1 cannot wrap.
    if (a >= size) continue;  // unsatisfiable
    b = std::min(b, size - 1);
    out.push_back({a, b - a + 1});
  }
  // Only empty elements were found, as in "bytes=" or "bytes=,".
  if (!any) return RangeResult::kInvalid;
  return out.empty() ? RangeResult::kUnsatisfiable : RangeResult::kOk;
}

// Both positions are inclusive: start 95 and length 5 of 100 bytes give "bytes 95-99/100".
std::string contentRange(const ByteRange& r, std::uint64_t size) {
  return fmt::format("bytes {}-{}/{}", r.start, r.start + r.length - 1, size);
}

base::Error copyRange(ResponseWriter& w, ContentSource& src, std::uint64_t start, std::uint64_t length,
                       std::vector<char>& buf) {
  while (length > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), length));
    // A short read is fine, as the loop goes on from where it ended.
    auto n = src.readAt(start, buf.data(), want);
    if (!n) return base::errorf("serve content: read: {}", n.error());
    // The Content-Length already sent promises these bytes, so content that ends early is an error
    // and not a normal end.
    if (*n == 0) return base::Error::make(fmt::format("serve content: content ended at byte {}", start));
    *n = std::min(*n, want);
    if (auto e = w.write(std::string_view(buf.data(), *n))) return base::errorf("serve content: write: {}", e);
    start += *n;
    length -= *n;
  }
  return {};
}

// For failures before the header is written. It hands the error back so that a caller can reply
// and return in one statement.
base::Error fail500(ResponseWriter& w, base::Error e) {
  writePlainError(w, 500, e.text());
  return e;
}

void writeNotModified(ResponseWriter& w) {
  Headers& h = w.header();
  h.del("Content-Type");
  h.del("Content-Length");
  h.del("Content-Encoding");
  // With an ETag present the client has its validator, so the date is dropped; without one,
  // Last-Modified stays.
  if (!h.get("ETag").empty()) h.del("Last-Modified");
  w.writeHeader(304);
}

}  // namespace

// Sources

base::Result<std::size_t> StringSource::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  // string::copy throws for an offset past the end; returning 0 reports the end of the content
  // instead.
  if (offset >= data_.size()) return std::size_t{0};
  return data_.copy(buf, n, static_cast<std::size_t>(offset));
}

base::Result<std::unique_ptr<FileSource>> FileSource::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Saved at once, because the formatting below may change errno.
    int err = errno;
    std::string text = fmt::format("open {}: {}", path, std::strerror(err));
    if (err == ENOENT || err == ENOTDIR) return base::Error::wrap(std::move(text), ErrNoSuchFile);
    return base::Error::make(std::move(text));
  }
  struct stat st {};
  // Asking the descriptor rather than the path makes size and time belong to the opened file, even
  // if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) {
    // Kept before close, which can overwrite errno.
    int err = errno;
    ::close(fd);
    return base::Error::make(fmt::format("stat {}: {}", path, std::strerror(err)));
  }
  // Opening a directory for reading succeeds, so the type needs its own test.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Error::make(fmt::format("open {}: not a regular file", path));
  }
#ifdef __APPLE__
  const struct timespec mt = st.st_mtimespec;
#else
  const struct timespec mt = st.st_mtim;
#endif
  TimePoint mod = TimePoint(std::chrono::duration_cast<TimePoint::duration>(seconds(mt.tv_sec) +
                                                                            std::chrono::nanoseconds(mt.tv_nsec)));
  // The FileSource owns the descriptor from here and closes it in its destructor.
  return std::unique_ptr<FileSource>(new FileSource(fd, path, static_cast<std::uint64_t>(st.st_size), mod));
}

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

// pread takes the offset as an argument and leaves the file position alone, so reads do not depend
// on their order. A call interrupted by a signal is retried, and 0 means end of file.
base::Result<std::size_t> FileSource::readAt(std::uint64_t offset, char* buf, std::size_t n) {
  for (;;) {
    ssize_t k = ::pread(fd_, buf, n, static_cast<off_t>(offset));
    if (k >= 0) return static_cast<std::size_t>(k);
    if (errno != EINTR) return base::Error::make(fmt::format("read {}: {}", path_, std::strerror(errno)));
  }
}

// Dates

std::string httpDate(TimePoint t) {
  // floor rounds down for times before 1970 too, where a plain cast would round towards zero and
  // name a later second.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  std::chrono::year_month_day ymd{day};
  std::chrono::weekday wd{day};
  std::chrono::hh_mm_ss<seconds> hms{secs - day};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1],
                     static_cast<int>(ymd.year()), hms.hours().count(), hms.minutes().count(),
                     hms.seconds().count());
}

// The position of the first comma picks the format: after three letters, after a longer day name,
// or absent. The weekday must be a known name but is not compared with the date. All failures give
// the same error, quoting the input.
base::Result<TimePoint> parseHTTPDate(std::string_view s) {
  auto bad = [&] { return base::Error::make(fmt::format("bad HTTP date {}", base::quote(s))); };
  int year = 0, month = 0, day = 0, h = 0, m = 0, sec = 0;
  std::size_t comma = s.find(',');
  if (comma == 3) {  // IMF-fixdate
    DateScan d{s};
    d.name(kShortDays);
    d.lit(", ");
    day = d.digits(2);
    d.lit(" ");
    month = d.name(kMonths) + 1;
    d.lit(" ");
    year = d.digits(4);
    d.lit(" ");
    d.time(h, m, sec);
    d.lit(" GMT");
    if (!d.done()) return bad();
  } else if (comma != std::string_view::npos) {  // obsolete RFC 850 form
    DateScan d{s};
    d.name(kLongDays);
    d.lit(", ");
    day = d.digits(2);
    d.lit("-");
    month = d.name(kMonths) + 1;
    d.lit("-");
    int yy = d.digits(2);
    d.lit(" ");
    d.time(h, m, sec);
    d.lit(" GMT");
    if (!d.done()) return bad();
    int thisYear = static_cast<int>(std::chrono::year_month_day(floor<days>(std::chrono::system_clock::now())).year());
    // Places the two digits in the current century, then steps back if that is more than 50 years
    // ahead. In 2025, 94 becomes 2094 and then 1994, while 50 stays 2050.
    year = thisYear / 100 * 100 + yy;
    if (year > thisYear + 50) year -= 100;
  } else {  // asctime
    DateScan d{s};
    d.name(kShortDays);
    d.lit(" ");
    month = d.name(kMonths) + 1;
    d.lit(" ");
    // A one-digit day is padded with a second space, as in "Nov  6", so only one digit follows.
    if (d.ok && d.i < s.size() && s[d.i] == ' ') {
      ++d.i;
      day = d.digits(1);
    } else {
      day = d.digits(2);
    }
    d.lit(" ");
    d.time(h, m, sec);
    d.lit(" ");
    year = d.digits(4);
    if (!d.done()) return bad();
  }
  auto t = makeTime(year, month, day, h, m, sec);
  if (!t) return bad();
  return t;
}

// Serving

base::Error serveContent(ResponseWriter& w, const Request& r, std::string_view name,
                          std::optional<TimePoint> modTime, ContentSource& content) {
  Headers& h = w.header();
  // A time equal to the clock's epoch counts as unknown: no Last-Modified is sent and date
  // conditions are skipped.
  if (modTime && *modTime == TimePoint{}) modTime.reset();
  std::optional<seconds> modSecs;  // the modification time as dates compare it
  if (modTime) {
    // HTTP dates carry whole seconds. Without the cut, a file changed at 10.5 s would look newer
    // than the 10 s the client was given.
    modSecs = floor<seconds>(modTime->time_since_epoch());
    h.set("Last-Modified", httpDate(*modTime));
  }
  const bool getOrHead = r.method() == "GET" || r.method() == "HEAD";
  // Gives nothing when the header is absent or malformed, or when the modification time is
  // unknown. A value therefore implies modSecs is set, which the dereferences below rely on.
  auto headerDate = [&](std::string_view field) -> std::optional<seconds> {
    std::string v = r.header(field);
    if (v.empty() || !modSecs) return std::nullopt;
    auto t = parseHTTPDate(trimValueOws(v));
    if (!t) return std::nullopt;
    return floor<seconds>(t->time_since_epoch());
  };

  // Preconditions, in the order RFC 9110 13.2.2 gives.
  std::string etagText;
  const std::optional<EntityTag> etag = currentEtag(h, etagText);
  const std::string ifMatch = joined(r, "If-Match");
  // If-Match uses strong comparison, and when it is present If-Unmodified-Since is not looked at,
  // even if the tags match.
  if (!trimValueOws(ifMatch).empty()) {
    if (!listMatches(ifMatch, etag, false)) {
      w.writeHeader(412);
      return {};
    }
  } else if (auto since = headerDate("If-Unmodified-Since"); since && *modSecs > *since) {
    w.writeHeader(412);
    return {};
  }
  const std::string ifNoneMatch = joined(r, "If-None-Match");
  if (!trimValueOws(ifNoneMatch).empty()) {
    if (listMatches(ifNoneMatch, etag, true)) {
      // A matching tag means "not changed" for a read but a failed precondition for other methods,
      // hence 304 against 412.
      if (getOrHead) {
        writeNotModified(w);
      } else {
        w.writeHeader(412);
      }
      return {};
    }
  } else if (getOrHead) {
    if (auto since = headerDate("If-Modified-Since"); since && *modSecs <= *since) {
      writeNotModified(w);
      return {};
    }
  }
  std::string range = getOrHead ? r.header("Range") : std::string();
  if (!range.empty()) {
    // If-Range asks for the range only if the content is still the one the client knows. A tag
    // must match strongly and a date must equal the modification second exactly; otherwise the
    // range is dropped and the whole content is sent.
    std::string ifRange(trimValueOws(r.header("If-Range")));
    if (!ifRange.empty()) {
      bool holds = false;
      if (ifRange.starts_with('"') || ifRange.starts_with("W/")) {
        EntityTag tag;
        std::size_t used = 0;
        holds = etag && scanEtag(ifRange, tag, used) && used == ifRange.size() && !tag.weak && !etag->weak &&
                tag.opaque == etag->opaque;
      } else if (modSecs) {
        auto t = parseHTTPDate(ifRange);
        holds = t && floor<seconds>(t->time_since_epoch()) == *modSecs;
      }
      if (!holds) range.clear();
    }
  }

  auto size = content.size();
  if (!size) return fail500(w, base::errorf("serve content: size: {}", size.error()));

  // The content type.
  std::string ctype;
  if (h.has("Content-Type")) {
    ctype = h.get("Content-Type");
    // A Content-Type set to an empty value turns detection off: the header is removed and ctype
    // stays empty, so parts of a multipart reply carry no type either.
    if (ctype.empty()) h.del("Content-Type");
  } else {
    ctype = typeByExtension(name);
    if (ctype.empty()) {
      std::vector<char> head(static_cast<std::size_t>(std::min<std::uint64_t>(kSniffLen, *size)));
      std::size_t got = 0;
      // readAt may return less than asked, so this repeats until the sample is full or the content
      // ends.
      while (got < head.size()) {
        auto n = content.readAt(got, head.data() + got, head.size() - got);
        if (!n) return fail500(w, base::errorf("serve content: read: {}", n.error()));
        if (*n == 0) break;
        got += std::min(*n, head.size() - got);
      }
      ctype = detectContentType(std::string_view(head.data(), got));
    }
    h.set("Content-Type", ctype);
  }

  // Ranges.
  int status = 200;
  std::vector<ByteRange> ranges;
  std::string boundary;
  // Empty content has no byte to select, so Range is ignored and the reply is a 200 with length 0.
  if (!range.empty() && *size > 0) {
    RangeResult parsed = parseRange(range, *size, ranges);
    if (parsed == RangeResult::kInvalid || parsed == RangeResult::kUnsatisfiable) {
      h.set("Content-Range", fmt::format("bytes */{}", *size));
      writePlainError(w, 416, parsed == RangeResult::kInvalid ? "invalid range" : "invalid range: failed to overlap");
      return {};
    }
    if (parsed == RangeResult::kOk) {
      std::uint64_t total = 0;
      for (const auto& br : ranges) {
        total += br.length;
        // Overlapping ranges can add up past the content: "0-99,0-99" of 100 bytes reaches 200,
        // and the list is dropped.
        if (total > *size) break;
      }
      if (total > *size) ranges.clear();  // asks for more than the content: send it whole
      if (ranges.size() > 1) {
        auto rnd = base::random_bytes(15);
        if (rnd) {
          boundary = base::hex_lower(*rnd);
        } else {
          // Without random bytes there is no boundary, so the reply falls back to the whole
          // content with 200.
          ranges.clear();
        }
      }
    } else {
      ranges.clear();
    }
  }

  std::uint64_t length = *size;
  std::vector<std::string> partHeads;  // for multipart/byteranges: what precedes each range
  std::string closing;
  if (ranges.size() == 1) {
    status = 206;
    length = ranges[0].length;
    h.set("Content-Range", contentRange(ranges[0], *size));
  } else if (ranges.size() > 1) {
    status = 206;
    length = 0;
    for (std::size_t i = 0; i < ranges.size(); ++i) {
      // The line break before a boundary belongs to the delimiter, so the first part goes without
      // it and each later one ends the data before it.
      std::string head = fmt::format("{}--{}\r\n", i == 0 ? "" : "\r\n", boundary);
      if (!ctype.empty()) head += fmt::format("Content-Type: {}\r\n", ctype);
      head += fmt::format("Content-Range: {}\r\n\r\n", contentRange(ranges[i], *size));
      // Part heads are built in advance because Content-Length must count every byte the loop at
      // the end writes: heads, data and closing line.
      length += head.size() + ranges[i].length;
      partHeads.push_back(std::move(head));
    }
    closing = fmt::format("\r\n--{}--\r\n", boundary);
    length += closing.size();
    h.set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  h.set("Accept-Ranges", "bytes");
  h.set("Content-Length", std::to_string(length));
  w.writeHeader(status);
  // HEAD gets the same status and headers as GET, including the length, but no body.
  if (r.method() == "HEAD") return {};

  // No larger than the body needs, and at least one byte so that the buffer is never empty.
  std::vector<char> buf(static_cast<std::size_t>(std::clamp<std::uint64_t>(length, 1, kCopyChunk)));
  if (ranges.size() <= 1) {
    // Without ranges, length is still the full size, so one copy from 0 serves the whole content.
    std::uint64_t start = ranges.empty() ? 0 : ranges[0].start;
    return copyRange(w, content, start, length, buf);
  }
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    if (auto e = w.write(partHeads[i])) return base::errorf("serve content: write: {}", e);
    if (auto e = copyRange(w, content, ranges[i].start, ranges[i].length, buf)) return e;
  }
  if (auto e = w.write(closing)) return base::errorf("serve content: write: {}", e);
  return {};
}

// By the time an error is returned, a reply has been started or sent, so the caller should only
// record it and not answer again.
base::Error serveFile(ResponseWriter& w, const Request& r, const std::string& path) {
  auto f = FileSource::open(path);
  if (!f) {
    if (base::is(f.error(), ErrNoSuchFile)) {
      writePlainError(w, 404, "404 page not found");
    } else {
      writePlainError(w, 500, f.error().text());
    }
    return f.error();
  }
  // f stays alive until serveContent returns, and the file is closed after that.
  return serveContent(w, r, path, (*f)->modTime(), **f);
}

}  // namespace httpserver
