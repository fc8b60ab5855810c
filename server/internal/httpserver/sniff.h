// Content types for answers whose type nobody told us: detection from the first bytes of the
// content (the WHATWG MIME-sniffing rules for an unknown type, with the font and wasm
// signatures added), and a small table of well-known file name extensions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace httpserver {

// How many leading bytes detectContentType looks at; it ignores the rest.
inline constexpr std::size_t kSniffLen = 512;

// The content type of data judged from its first kSniffLen bytes. Never empty: content that
// matches no signature is "text/plain; charset=utf-8" when none of those bytes is a binary data
// byte, else "application/octet-stream".
//
// Recognised, in this order: HTML (a tag from the standard's list, letters in any case, after
// leading white space, followed by a space or ">"), XML ("<?xml" after white space), PDF,
// PostScript, the UTF-16BE/UTF-16LE/UTF-8 byte order marks (text/plain with that charset),
// icon and cursor, BMP, GIF, WebP, PNG, JPEG, AIFF, MP3 with an ID3 tag, Ogg, MIDI, AVI, WAVE,
// MP4 (an "ftyp" box naming an "mp4" brand), WebM, TrueType, OpenType, font collections, WOFF,
// WOFF2, gzip, zip, RAR 4 and 5, WebAssembly. Embedded OpenType is left out on purpose: its
// signature is two bytes at offset 34 and would claim ordinary text files.
std::string detectContentType(std::string_view data);

// The content type for the extension of a file name ("photo.PNG" → "image/png"; letters of the
// extension in any case); empty for names without an extension or with an unknown one.
std::string typeByExtension(std::string_view name);

}  // namespace httpserver
