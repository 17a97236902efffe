/*
 * Checks how an XML document's encoding and the length of its byte order mark are found from its
 * first bytes. A table pairs documents with expected results: a mark decides first, then the zero
 * bytes of unmarked UTF-16 or UTF-32 text, then the name in a declaration at the very start. What
 * none of these settles is UTF-8. A last test limits how far the declaration is read.
 */
#include "platform/text/DocumentEncoding.h"

#include <gtest/gtest.h>

#include <string>

namespace portico::platform::text {
namespace {

// A literal passed here ends at its first zero byte, so documents that contain zeros are built by
// utf16 or as byte lists.
base::Bytes bytesOf(std::string_view text) { return base::Bytes(text.begin(), text.end()); }

// `text` (ASCII) in UTF-16 of the given order.
base::Bytes utf16(std::string_view text, bool bigEndian) {
  base::Bytes out;
  for (char c : text) {
    // The zero is the high byte of each unit: '<' becomes 00 3C in big-endian order and 3C 00 in
    // little-endian.
    if (bigEndian) out.push_back(0);
    out.push_back(static_cast<uint8_t>(c));
    if (!bigEndian) out.push_back(0);
  }
  return out;
}

base::Bytes operator+(base::Bytes a, const base::Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(DocumentEncodingTest, XMLDocumentsSayTheirOwnEncoding) {
  // Looked up by name because the table dereferences it, so a failed lookup has to end the test
  // first.
  const std::optional<Encoding> gb = encodingForIANACharsetName("GBK");
  ASSERT_TRUE(gb);
  struct Case {
    const char* name;
    base::Bytes document;
    DocumentEncoding expected;
  };
  // The bytes C4 E3 are not valid UTF-8, yet without a declared name they still give UTF-8:
  // content is not guessed at. FF FE opens both the UTF-16LE and the UTF-32LE mark, so the longer
  // one must be tried first, or FF FE 00 00 would give a length of 2 and not 4.
  const Case cases[] = {
      {"utf-8 declared",
       bytesOf("<?xml version=\"1.0\" encoding=\"utf-8\"?><a/>"),
       {Encoding::UTF8, 0}},
      {"gbk declared",
       bytesOf("<?xml version=\"1.0\" encoding=\"GBK\"?><a>\xC4\xE3</a>"),
       {*gb, 0}},
      {"single quotes and spaces",
       bytesOf("<?xml  version = '1.0'\n encoding = 'Big5' standalone='yes' ?><a/>"),
       {Encoding::Big5, 0}},
      {"latin-1 declared",
       bytesOf("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><a>\xE9</a>"),
       {Encoding::ISOLatin1, 0}},
      {"no encoding", bytesOf("<?xml version=\"1.0\"?><a>\xC4\xE3</a>"), {Encoding::UTF8, 0}},
      {"no declaration", bytesOf("<a encoding=\"GBK\"/>"), {Encoding::UTF8, 0}},
      {"not at the start",
       bytesOf(" <?xml version=\"1.0\" encoding=\"GBK\"?><a/>"),
       {Encoding::UTF8, 0}},
      {"another instruction",
       bytesOf("<?xml-model='m.rnc' encoding=\"GBK\"?><a/>"),
       {Encoding::UTF8, 0}},
      {"after the declaration",
       bytesOf("<?xml version=\"1.0\"?><a encoding=\"GBK\"/>"),
       {Encoding::UTF8, 0}},
      {"unterminated", bytesOf("<?xml version=\"1.0\" encoding=\"GBK\""), {Encoding::UTF8, 0}},
      {"unclosed quote",
       bytesOf("<?xml version=\"1.0\" encoding=\"GBK?><a/>"),
       {Encoding::UTF8, 0}},
      {"unknown name",
       bytesOf("<?xml version=\"1.0\" encoding=\"klingon\"?><a/>"),
       {Encoding::UTF8, 0}},
      {"converter option",
       bytesOf("<?xml version=\"1.0\" encoding=\"GBK//IGNORE\"?><a/>"),
       {Encoding::UTF8, 0}},
      // A declaration that names a two-byte encoding while written in one-byte text is mistaken.
      {"utf-16 in ascii",
       bytesOf("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>"),
       {Encoding::UTF8, 0}},
      {"utf-8 mark",
       bytesOf("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"GBK\"?><a/>"),
       {Encoding::UTF8, 3}},
      {"utf-16le mark", base::Bytes{0xFF, 0xFE} + utf16("<a/>", false), {Encoding::UTF16LE, 2}},
      {"utf-16be mark", base::Bytes{0xFE, 0xFF} + utf16("<a/>", true), {Encoding::UTF16BE, 2}},
      {"utf-32le mark", base::Bytes{0xFF, 0xFE, 0, 0, '<', 0, 0, 0}, {Encoding::UTF32LE, 4}},
      {"utf-32be mark", base::Bytes{0, 0, 0xFE, 0xFF, 0, 0, 0, '<'}, {Encoding::UTF32BE, 4}},
      {"utf-16le unmarked",
       utf16("<?xml version=\"1.0\" encoding=\"UTF-16\"?><a/>", false),
       {Encoding::UTF16LE, 0}},
      {"utf-16be unmarked", utf16("<?xml version=\"1.0\"?><a/>", true), {Encoding::UTF16BE, 0}},
      {"utf-32be unmarked", base::Bytes{0, 0, 0, '<', 0, 0, 0, 'a'}, {Encoding::UTF32BE, 0}},
      {"empty", base::Bytes{}, {Encoding::UTF8, 0}},
  };
  for (const Case& c : cases) {
    const DocumentEncoding found = xmlDocumentEncoding(c.document);
    EXPECT_EQ(found.encoding, c.expected.encoding) << c.name;
    EXPECT_EQ(found.byteOrderMarkLength, c.expected.byteOrderMarkLength) << c.name;
  }
}

// Only the head of a document is read for its declaration.
TEST(DocumentEncodingTest, ADeclarationPastTheHeadIsNotRead) {
  // The padding alone is as long as the limit, so the encoding name lies beyond it. Spaces are
  // legal there, which leaves length as the only reason GBK is not found.
  const std::string padding(kLongestXMLDeclaration, ' ');
  const std::string longDeclaration = "<?xml version=\"1.0\"" + padding + "encoding=\"GBK\"?><a/>";
  EXPECT_EQ(xmlDocumentEncoding(bytesOf(longDeclaration)).encoding, Encoding::UTF8);
}

}  // namespace
}  // namespace portico::platform::text
