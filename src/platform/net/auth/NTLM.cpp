/*
 * Builds the two messages an NTLM client sends and parses the one it receives between them. Each
 * has a fixed head of little-endian numbers, in which a variable part is described by its length
 * and its offset from the start of the message. Nothing is kept between calls: the caller passes
 * what parseChallengeMessage returned on to authenticateMessage. Received lengths and offsets are
 * checked before the bytes they describe are read.
 */
#include "platform/net/auth/NTLM.h"

#include <cstring>

#include "base/Text.h"
#include "platform/crypto/Digest.h"

namespace portico::platform::net::ntlm {
namespace {

constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint16_t kAvTimestamp = 7;

// Low byte first: 0x1234 is stored as 34 12. None of these four helpers checks bounds, so the
// caller must have made sure of the size.
void put16(base::Bytes& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void put32(base::Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
  // would run into the sign bit.
  return static_cast<uint32_t>(b[at]) | static_cast<uint32_t>(b[at + 1]) << 8 |
         static_cast<uint32_t>(b[at + 2]) << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

base::Bytes concat(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  base::Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The server's timestamp among the AV pairs, if it sent one.
std::optional<uint64_t> targetInfoTimestamp(std::span<const uint8_t> info) {
  size_t at = 0;
  while (at + 4 <= info.size()) {
    uint16_t id = get16(info, at), length = get16(info, at + 2);
    // Id 0 ends the list. A pair whose length runs past the buffer ends it too, before its value
    // is read.
    if (at + 4 + length > info.size() || id == 0) break;
    if (id == kAvTimestamp && length == 8) {
      uint64_t t = 0;
      // Starts at the highest byte, so the little-endian value is assembled whatever the machine's
      // byte order.
      for (int i = 7; i >= 0; --i) t = t << 8 | info[at + 4 + i];
      return t;
    }
    at += 4 + length;
  }
  return std::nullopt;
}

}  // namespace

base::Bytes utf16le(std::string_view text) {
  base::Bytes out;
  // Enough for the whole result: no input byte yields more than one two-byte unit, and a four-byte
  // sequence yields two.
  out.reserve(text.size() * 2);
  auto unit = [&](uint16_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (size_t i = 0; i < text.size();) {
    auto c = static_cast<unsigned char>(text[i]);
    uint32_t cp = 0xFFFD;
    // The lead byte gives the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) {
      ++i;
    } else {
      // The mask keeps the lead byte's payload: 0x1F for two bytes, 0x0F for three, 0x07 for four.
      // C3 A9 gives 3, then 3 << 6 | 0x29 = 0xE9.
      cp = n == 1 ? c : c & (0x7F >> n);
      bool ok = true;
      for (size_t k = 1; k < n; ++k) {
        auto cc = static_cast<unsigned char>(text[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        cp = cp << 6 | (cc & 0x3F);
      }
      if (!ok || cp > 0x10FFFF) cp = 0xFFFD;
      // After a bad continuation only the lead byte is skipped, so C3 41 becomes U+FFFD followed
      // by 'A' and the letter is not lost.
      i += ok ? n : 1;
    }
    if (cp >= 0x10000) {
      // Splits the remaining 20 bits into a surrogate pair: U+1F600 leaves 0xF600, which gives
      // D83D and DE00.
      cp -= 0x10000;
      unit(static_cast<uint16_t>(0xD800 | cp >> 10));
      unit(static_cast<uint16_t>(0xDC00 | (cp & 0x3FF)));
    } else {
      unit(static_cast<uint16_t>(cp));
    }
  }
  return out;
}

base::Bytes negotiateMessage() {
  base::Bytes m(32, 0);
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 1);
  put32(m, 12, kNegotiateFlags);
  // Empty domain and workstation buffers point at the end of the message.
  put32(m, 20, 32);
  put32(m, 28, 32);
  return m;
}

std::optional<ServerChallenge> parseChallengeMessage(std::span<const uint8_t> m) {
  // 32 bytes reach to the end of the server challenge at offset 24. The size is tested first
  // because the other two tests read the message.
  if (m.size() < 32 || std::memcmp(m.data(), kSignature, 8) != 0 || get32(m, 8) != 2) {
    return std::nullopt;
  }
  ServerChallenge out;
  uint16_t nameLength = get16(m, 12);
  uint32_t nameOffset = get32(m, 16);
  // With the offset tested first, the subtraction cannot wrap. In a 56-byte message, offset 50
  // leaves 6 bytes, so a length of 10 is refused. The name is checked but not kept.
  if (nameLength != 0 && (nameOffset > m.size() || nameLength > m.size() - nameOffset)) {
    return std::nullopt;
  }
  out.flags = get32(m, 20);
  out.challenge.assign(m.begin() + 24, m.begin() + 32);
  // A message of 32 to 47 bytes has no room for this descriptor and is accepted with empty target
  // info.
  if (m.size() >= 48) {
    uint16_t infoLength = get16(m, 40);
    uint32_t infoOffset = get32(m, 44);
    if (infoLength != 0) {
      if (infoOffset > m.size() || infoLength > m.size() - infoOffset) return std::nullopt;
      out.targetInfo.assign(m.begin() + infoOffset, m.begin() + infoOffset + infoLength);
    }
  }
  return out;
}

base::Bytes ntowfv2(std::string_view user, std::string_view password, std::string_view domain) {
  base::Bytes key = crypto::md4(utf16le(password));
  // Only the user name is upper-cased; the domain enters the key exactly as given.
  return crypto::hmacMd5(key, utf16le(base::text::toUpper(user) + std::string(domain)));
}

base::Bytes authenticateMessage(const ServerChallenge& server, std::string_view user,
                                std::string_view password, std::string_view domain,
                                std::string_view workstation,
                                std::span<const uint8_t> clientChallenge, uint64_t timestamp) {
  if (auto t = targetInfoTimestamp(server.targetInfo)) timestamp = *t;
  // The NTLMv2 client blob: version, reserved, timestamp, client challenge, reserved, target info,
  // reserved.
  base::Bytes blob = {1, 1, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 8; ++i) blob.push_back(static_cast<uint8_t>(timestamp >> (8 * i)));
  blob.insert(blob.end(), clientChallenge.begin(), clientChallenge.end());
  blob.insert(blob.end(), 4, 0);
  blob.insert(blob.end(), server.targetInfo.begin(), server.targetInfo.end());
  blob.insert(blob.end(), 4, 0);

  base::Bytes key = ntowfv2(user, password, domain);
  // The proof covers the server's challenge and the blob, and the blob is then sent behind it so
  // that the server can repeat the computation. It must not change between these two lines.
  base::Bytes proof = crypto::hmacMd5(key, concat(server.challenge, blob));
  base::Bytes nt = concat(proof, blob);
  base::Bytes lm(24, 0);
  base::Bytes domainBytes = utf16le(domain), userBytes = utf16le(user),
              hostBytes = utf16le(workstation);

  base::Bytes m(64, 0);
  std::memcpy(m.data(), kSignature, 8);
  put32(m, 8, 3);
  // Writes length, maximum length and offset, then appends the value. The offset is the size
  // before appending: the LM response lands at 64 and, being 24 bytes long, puts the NT response
  // at 88.
  auto field = [&](size_t at, const base::Bytes& value) {
    put16(m, at, static_cast<uint16_t>(value.size()));
    put16(m, at + 2, static_cast<uint16_t>(value.size()));
    put32(m, at + 4, static_cast<uint32_t>(m.size()));
    m.insert(m.end(), value.begin(), value.end());
  };
  field(12, lm);
  field(20, nt);
  field(28, domainBytes);
  field(36, userBytes);
  field(44, hostBytes);
  field(52, base::Bytes());
  // Keeps the flags both sides named, plus the Unicode bit in any case, since the strings above
  // are always UTF-16LE.
  put32(m, 60, kNegotiateFlags & (server.flags | 0x00000001));
  return m;
}

}  // namespace portico::platform::net::ntlm
