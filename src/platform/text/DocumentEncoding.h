#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/text/TextEncoding.h"

namespace portico::platform::text {

// The encoding a document says it is written in, and how many leading bytes are its byte-order
// mark (not part of the text).
struct DocumentEncoding {
  Encoding encoding = Encoding::UTF8;
  size_t byteOrderMarkLength = 0;

  bool operator==(const DocumentEncoding&) const = default;
};

// The encoding of the XML document `bytes`, as an XML processor finds it without outside
// information: a byte-order mark (UTF-8, UTF-16 or UTF-32, either byte order) decides; else the
// first characters "<?" written in UTF-16 or UTF-32 give that form; else the encoding name of the
// XML declaration at the very start ("<?xml version="1.0" encoding="GBK"?>"), when it is a name
// encodingForIANACharsetName() knows and that encoding writes the declaration's own characters as
// the bytes it holds (so a declaration claiming UTF-16 in single-byte text is not believed);
// else UTF-8. Reads at most the first kLongestXMLDeclaration bytes. Thread-safe.
DocumentEncoding xmlDocumentEncoding(std::span<const uint8_t> bytes);

// The most bytes of a document xmlDocumentEncoding() reads for its declaration.
inline constexpr size_t kLongestXMLDeclaration = 1024;

}  // namespace portico::platform::text
