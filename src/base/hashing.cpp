/*
 * Wraps libcrypto's one-shot SHA-256 digest and Base64 block codec, and adds lower-case hex output
 * and a strict check before decoding. base64Decode first validates the input and drops line breaks
 * into a compact buffer. EVP_DecodeBlock therefore sees only whole quads, and each error can name
 * an input position.
 */
#include "base/hashing.h"

#include <openssl/evp.h>

#include "base/text.h"

namespace brimal {

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
  return digest;
}

std::string hexEncode(std::string_view bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    auto b = static_cast<unsigned char>(c);
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  auto digest = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

std::string base64Encode(std::string_view data) {
  // EVP_EncodeBlock writes four characters per started group of three bytes plus a terminating
  // NUL; the extra byte holds that NUL and the resize drops it, e.g. 4 bytes give (4+2)/3 = 2
  // groups, 8 characters.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

namespace {

bool inAlphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

Error illegalAt(std::size_t pos) {
  return Error(strformat("illegal base64 data at input byte %zu", pos));
}

}  // namespace

Result<std::string> base64Decode(std::string_view text) {
  // Validate and collect the significant characters, remembering where each
  // came from so that failures name the offending input byte.
  std::string clean;
  clean.reserve(text.size());
  std::size_t padding = 0;
  std::size_t firstPad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r') continue;
    if (c == '=') {
      if (padding == 0) firstPad = i;
      // Padding may only complete the current quad, after at least two symbols.
      std::size_t inQuad = clean.size() % 4;
      if (inQuad < 2) return illegalAt(i);
      ++padding;
      clean += static_cast<char>(c);
      continue;
    }
    // A symbol after any "=" fails at the first "=", because padding may only end the data.
    if (padding > 0 || !inAlphabet(c)) return illegalAt(padding > 0 ? firstPad : i);
    clean += static_cast<char>(c);
  }
  if (clean.size() % 4 != 0) return illegalAt(padding > 0 ? firstPad : text.size());
  if (padding > 2) return illegalAt(firstPad);
  // EVP_DecodeBlock yields three bytes per quad, including zero bytes for each "="; trimming by
  // the padding count removes them, e.g. "YQ==" decodes to 3 bytes, cut to 1.
  std::string out(clean.size() / 4 * 3, '\0');
  if (!clean.empty()) {
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0) return illegalAt(0);
  }
  out.resize(out.size() - padding);
  return out;
}

}  // namespace brimal
