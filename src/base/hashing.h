// SHA-256 and Base64 (standard alphabet, padded) over OpenSSL's libcrypto.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace brimal {

std::array<unsigned char, 32> sha256(std::string_view data);
// The SHA-256 digest of `data` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view data);
// Bytes as lower-case hexadecimal digits.
std::string hexEncode(std::string_view bytes);

std::string base64Encode(std::string_view data);
// Decodes standard padded Base64. Line feeds and carriage returns are skipped;
// any other byte outside the alphabet, a missing or misplaced "=" or a length
// that is not a whole number of quads fails with
// "illegal base64 data at input byte N".
Result<std::string> base64Decode(std::string_view text);

}  // namespace brimal
