#pragma once

#include <string>

namespace portico::barcode {

// The text a page receives for a decoded barcode. zbar reads the bytes of many codes as
// Shift-JIS and hands them on as UTF-8; when every character of `text` has a Shift-JIS form, those
// Shift-JIS bytes are the code's original bytes and are read again as UTF-8. Text with a
// character Shift-JIS lacks, or whose Shift-JIS bytes are not valid UTF-8, is kept as read.
std::string rereadScanText(const std::string& text);

}  // namespace portico::barcode
