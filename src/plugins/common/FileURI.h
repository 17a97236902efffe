#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portico::plugins {

// How the plug-ins read a file's path out of the "file:" URI a page gives, and which file names
// they may hand to a page. Pure functions. Thread-safe.
//
// A file name is bytes: it may hold '#', '?', '%', spaces, any UTF-8 and bytes that are no UTF-8
// at all. The path of a URI is decoded once, after the URI is taken apart, so an escaped '#'
// ("%23") stays part of the name it is in. The text of a URI is read in one of two spellings:
//  - encoded: every byte may stand in a URI and every '%' starts an escape; each %XX is the byte
//    it names ("keep%23old" is "keep#old", "caf%E9.txt" is the Latin-1 name);
//  - raw: the path as it is, for text that holds a byte a URI may not hold (a space, a non-ASCII
//    byte) or a '%' that starts no escape; no '%' in it is read as an escape ("50% off.txt").
// A text that could be read both ways to different files is refused rather than guessed at: a raw
// text that also holds an escape ("my file%20x"), and any text with '?' or '#' outside an escape
// (a query or a fragment names no file, and may be a name's own '#' left unescaped).

// The absolute path the file URI `text` names: "file:" in any case, then "//" with an empty host
// or "localhost" (or no "//" at all), then a path beginning with "/". Nothing for another scheme
// or host, a relative path, an ambiguous text (see above), or a path that would hold a NUL byte
// or an escaped "/" ("%2F" or "%00": no name holds either). "." and ".." stay in the path for the
// caller's confinement to resolve.
std::optional<std::string> pathFromFileURI(std::string_view text);

// Whether `name` (a file name or a whole path) can be handed to a page as it is: its bytes are
// UTF-8. A page's text is Unicode, so bytes that are not UTF-8 would reach it changed and name
// another file (or none); such names are left out of listings and refused in answers.
bool isNameForPage(std::string_view name);

// Takes out of `names` (the entries of the folder `folder`) those isNameForPage refuses, keeping
// the others' order. The log line that says how many were left out of the folder's listing;
// empty when none was.
std::string keepNamesForPage(std::vector<std::string>& names, std::string_view folder);

}  // namespace portico::plugins
