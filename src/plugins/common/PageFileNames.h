#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace portico::plugins {

// Which file names the plug-ins may hand to a page. (A path a page names in a "file:" URI is read
// by platform::net::URL::fileSystemPath.) Pure functions. Thread-safe.

// Whether `name` (a file name or a whole path) can be handed to a page as it is: its bytes are
// UTF-8. A page's text is Unicode, so bytes that are not UTF-8 would reach it changed and name
// another file (or none); such names are left out of listings and refused in answers.
bool isNameForPage(std::string_view name);

// Takes out of `names` (the entries of the folder `folder`) those isNameForPage refuses, keeping
// the others' order. The log line that says how many were left out of the folder's listing;
// empty when none was.
std::string keepNamesForPage(std::vector<std::string>& names, std::string_view folder);

}  // namespace portico::plugins
