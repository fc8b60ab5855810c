/*
 * Checks both lookups with tables of inputs and the type wanted for each. The content table covers
 * the signatures, and also the near misses around them: cut-off data, a wrong byte after a tag,
 * leading blanks and the edge of the sniffed length. The name table covers letter case, dots in
 * directories and names that have no known type.
 */
#include "httpserver/sniff.h"

#include <gtest/gtest.h>

#include <string>

namespace httpserver {
namespace sniff_test {

using namespace std::string_literals;

TEST(Sniff, DetectContentType) {
  // The box size 0x18 is 24: size, "ftyp", major brand, minor version and two compatible brands,
  // four bytes each. The literal is split after \x18 because the 'f' that follows is a hex digit
  // and would be read into the escape. The s suffix covers the joined literal and keeps its NUL
  // bytes. Here the major brand at offset 8 matches at once.
  const std::string mp4Major = "\x00\x00\x00\x18" "ftypmp42" "\x00\x00\x00\x00" "isomavc1"s;
  // The major brand is "isom", so the match has to come from the compatible brands: "avc1" at
  // offset 16 fails and "mp41" at 20 succeeds.
  const std::string mp4Compatible = "\x00\x00\x00\x18" "ftypisom" "\x00\x00\x02\x00" "avc1mp41"s;
  // A well-formed box of the same layout without an "mp4" brand; the zero bytes in its size then
  // make it binary.
  const std::string mp4NoBrand = "\x00\x00\x00\x18" "ftypisom" "\x00\x00\x02\x00" "avc1iso2"s;
  // Claims 0x20, 32 bytes, but holds 16. The size check turns it down before the brand "mp42" is
  // looked at.
  const std::string mp4BoxTooBig = "\x00\x00\x00\x20" "ftypmp42" "\x00\x00\x00\x00"s;
  struct Case {
    // A std::string and not a C string, so that rows with the s suffix keep bytes after a NUL; a
    // plain literal would end at the first one.
    std::string data;
    const char* want;
  } cases[] = {
      // Text and markup.
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\r\n\t\f", "text/plain; charset=utf-8"},
      {"你好，直播间的朋友们", "text/plain; charset=utf-8"},
      {"<html><body>x", "text/html; charset=utf-8"},
      {" \t\r\n\f<HtMl >", "text/html; charset=utf-8"},
      {"<!DOCTYPE html>", "text/html; charset=utf-8"},
      {"<!doctype HTML>", "text/html; charset=utf-8"},
      {"<!-- note -->", "text/html; charset=utf-8"},
      {"<p>", "text/html; charset=utf-8"},
      {"<b ", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},      // no byte after the tag
      {"<htmlx>", "text/plain; charset=utf-8"},    // the tag must end there
      {"<br/>", "text/plain; charset=utf-8"},      // "/" does not end a tag here
      {"x<html>", "text/plain; charset=utf-8"},    // only at the start
      {"\v<html>", "application/octet-stream"},  // VT is no white space, and a binary byte
      {"\n <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {" %PDF-1.7", "text/plain; charset=utf-8"},  // binary signatures skip no white space
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      // Images.
      {"GIF87a..", "image/gif"},
      {"GIF89a..", "image/gif"},
      {"\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
      {"\x89PNG\r\n"s, "text/plain; charset=utf-8"},  // cut short: no signature, no binary byte
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"BM\x36\x00"s, "image/bmp"},
      {"RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      // Audio and video.
      {"RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"RIFF\x24\x00\x00\x00\x41VI LIST"s, "video/avi"},
      {"FORM\x00\x00\x00\x10\x41IFF"s, "audio/aiff"},
      {"OggS\x00\x02"s, "application/ogg"},
      {"ID3\x04\x00"s, "audio/mpeg"},
      {"MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {mp4Major, "video/mp4"},
      {mp4Compatible, "video/mp4"},
      {mp4NoBrand, "application/octet-stream"},
      {mp4BoxTooBig, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x01"s, "video/webm"},
      // Fonts.
      {"\x00\x01\x00\x00\x00\x10"s, "font/ttf"},
      {"OTTO\x00\x0A"s, "font/otf"},
      {"ttcf\x00\x01"s, "font/collection"},
      {"wOFF\x00\x01"s, "font/woff"},
      {"wOF2\x00\x01"s, "font/woff2"},
      // Archives and wasm.
      {"\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04\x14\x00"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"\x00\x61sm\x01\x00\x00\x00"s, "application/wasm"},
      // The rest.
      {"\x00\x01\x02\x03"s, "application/octet-stream"},
      {"text then \x1B escape is still text", "text/plain; charset=utf-8"},
      {"text then \x1C", "application/octet-stream"},
      {std::string(kSniffLen, 'a') + "\x00"s, "text/plain; charset=utf-8"},  // past the sniffed bytes
      {std::string(kSniffLen - 1, 'a') + "\x00"s, "application/octet-stream"},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ lets the remaining rows run after a failure, and PrintToString shows unprintable
    // bytes as escapes, so the failing row can be told apart.
    EXPECT_EQ(detectContentType(c.data), c.want) << testing::PrintToString(c.data);
  }
}

TEST(Sniff, TypeByExtension) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"a.png", "image/png"},      {"dir.v2/Photo.JPG", "image/jpeg"}, {"x.tar.zip", "application/zip"},
      {"clip.mp3", "audio/mpeg"},  {"page.html", "text/html; charset=utf-8"},
      {"noext", ""},               {"dir.v2/noext", ""},               {"a.unknown", ""},
      {"", ""},
  };
  // The name is printed on failure to point at the row. An empty want stands for "no type known",
  // which typeByExtension reports as an empty string.
  for (const auto& c : cases) EXPECT_EQ(typeByExtension(c.name), c.want) << c.name;
}

}  // namespace sniff_test
}  // namespace httpserver
