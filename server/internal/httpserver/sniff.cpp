/*
 * Picks a Content-Type either from the leading bytes of some content or from the extension of a
 * file name; the two ways share only the ASCII lower-casing helper. Content passes through rules
 * in a fixed order and the first hit wins: markup after blanks, then the signature table, then the
 * MP4 box check. What is left is scanned for control bytes, which decide between plain text and
 * opaque binary. All of it is pure functions over views and constant tables, so there is no state
 * to guard.
 */
#include "httpserver/sniff.h"

#include <array>
#include <cstdint>

namespace httpserver {
namespace {

constexpr bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Tab, LF, FF, CR and ESC (0x1B) are left out because text may hold them. Bytes from 0x7F up are
// not binary either, which is what lets UTF-8 text through.
constexpr bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

// Works on ASCII alone and whatever the locale: 'A' (0x41) becomes 0x61, and bytes from 0x80 up
// come back unchanged.
constexpr unsigned char lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

std::string_view skipWS(std::string_view d) {
  std::size_t i = 0;
  while (i < d.size() && isWS(static_cast<unsigned char>(d[i]))) ++i;
  // i is at most d.size(), so substr cannot throw; input of blanks alone gives an empty view.
  return d.substr(i);
}

// A signature: data matches when every byte that the mask keeps equals the pattern's byte. An
// empty mask keeps every byte.
struct Signature {
  std::string_view pattern;
  // When not empty it must be as long as the pattern, since matches indexes both with the same i.
  // Where the mask is 0x00 the pattern must hold 0x00 too, or the entry could never match.
  std::string_view mask;
  const char* type;
};

bool matches(std::string_view d, const Signature& s) {
  if (d.size() < s.pattern.size()) return false;
  for (std::size_t i = 0; i < s.pattern.size(); ++i) {
    unsigned char m = s.mask.empty() ? 0xFF : static_cast<unsigned char>(s.mask[i]);
    // Only the data is masked. In a RIFF header a size byte of 0x24 & 0x00 gives 0, which equals
    // the pattern's 0x00, so any size passes.
    if ((static_cast<unsigned char>(d[i]) & m) != static_cast<unsigned char>(s.pattern[i])) return false;
  }
  return true;
}

using namespace std::string_view_literals;

// Tags that make a document HTML, compared without regard to letter case and followed by a
// tag-terminating byte.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!doctype html"sv, "<html"sv, "<head"sv,  "<script"sv, "<iframe"sv, "<h1"sv,    "<div"sv,
    "<font"sv,          "<table"sv, "<a"sv,    "<style"sv,  "<title"sv,  "<b"sv,     "<body"sv,
    "<br"sv,            "<p"sv,    "<!--"sv,
};

bool htmlTagAtStart(std::string_view d) {
  for (std::string_view tag : kHtmlTags) {
    if (d.size() <= tag.size()) continue;  // the terminating byte must be there too
    bool same = true;
    for (std::size_t i = 0; i < tag.size() && same; ++i) {
      // Only the data is lowered, so the entries of kHtmlTags must be written in lower case.
      same = lower(static_cast<unsigned char>(d[i])) == static_cast<unsigned char>(tag[i]);
    }
    char next = d[tag.size()];
    // A tag that fits but ends wrongly does not stop the search: "<body>" begins with "<b", fails
    // there because 'o' follows, and is found later as "<body".
    if (same && (next == ' ' || next == '>')) return true;
  }
  return false;
}

// Everything after the HTML and XML rules, which skip leading white space and are handled
// apart. Order matters only where signatures could overlap; none of these do.
const Signature kSignatures[] = {
    {"%PDF-"sv, {}, "application/pdf"},
    {"%!PS-Adobe-"sv, {}, "application/postscript"},
    {"\xFE\xFF"sv, {}, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, {}, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, {}, "text/plain; charset=utf-8"},
    // Images.
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},
    {"BM"sv, {}, "image/bmp"},
    {"GIF87a"sv, {}, "image/gif"},
    {"GIF89a"sv, {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
    // Audio and video (MP4 has a rule of its own, below).
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, {}, "video/webm"},
    // Fonts.
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO"sv, {}, "font/otf"},
    {"ttcf"sv, {}, "font/collection"},
    {"wOFF"sv, {}, "font/woff"},
    {"wOF2"sv, {}, "font/woff2"},
    // Archives.
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00\x61sm"sv, {}, "application/wasm"},
};

// Reads four bytes, most significant first: 00 00 00 18 gives 24. The caller makes sure that at +
// 4 is within d. The cast to unsigned char keeps a byte such as 0x80 from being sign-extended over
// the higher ones.
std::uint32_t be32(std::string_view d, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(d[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(d[at + 3]));
}

// An ISO base media file whose first box is "ftyp" and names an "mp4" brand, as its major
// brand or among the compatible ones that follow the minor version.
bool isMP4(std::string_view d) {
  // Twelve bytes hold the box size, the box type and the major brand, so the fixed reads below
  // stay in range.
  if (d.size() < 12) return false;
  std::uint32_t box = be32(d, 0);
  // The whole box must lie within d, which detectContentType has already cut to kSniffLen. This
  // bound, with the multiple of four, keeps each brand read below inside the data.
  if (box > d.size() || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Starts at 16 to step over the minor version in bytes 12 to 15. A box of 24 bytes is checked at
  // 16 and 20; one of 16 or less has no compatible brands and skips the loop.
  for (std::size_t at = 16; at < box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

std::string detectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);

  // Only the markup rules see the text without its blanks; the signatures below are matched
  // against d itself, so " %PDF-" is no PDF.
  std::string_view text = skipWS(d);
  if (htmlTagAtStart(text)) return "text/html; charset=utf-8";
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  for (const Signature& s : kSignatures) {
    if (matches(d, s)) return s.type;
  }
  if (isMP4(d)) return "video/mp4";

  // Empty content never enters this loop and ends as plain text.
  for (char c : d) {
    if (isBinaryByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string typeByExtension(std::string_view name) {
  std::size_t slash = name.find_last_of('/');
  // Directories go first, so that the dot of "dir.v2/noext" is not taken for the start of an
  // extension.
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  // The last dot counts: "x.tar.zip" is looked up as "zip". A name that ends in a dot gives an
  // empty extension, which no entry has.
  std::size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext;
  for (char c : name.substr(dot + 1)) ext.push_back(static_cast<char>(lower(static_cast<unsigned char>(c))));

  struct Entry {
    std::string_view ext;
    const char* type;
  };
  static constexpr Entry kTypes[] = {
      {"avif", "image/avif"},
      {"bmp", "image/bmp"},
      {"css", "text/css; charset=utf-8"},
      {"gif", "image/gif"},
      {"htm", "text/html; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"ico", "image/x-icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"m4a", "audio/mp4"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"mov", "video/quicktime"},
      {"mp3", "audio/mpeg"},
      {"mp4", "video/mp4"},
      {"ogg", "audio/ogg"},
      {"pdf", "application/pdf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
      {"wav", "audio/wav"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"xml", "text/xml; charset=utf-8"},
      {"zip", "application/zip"},
  };
  for (const Entry& e : kTypes) {
    // An exact comparison with the lowered extension, so the keys of kTypes must be in lower case.
    if (e.ext == ext) return e.type;
  }
  return {};
}

}  // namespace httpserver
