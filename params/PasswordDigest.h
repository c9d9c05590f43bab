#pragma once

#include <string>
#include <string_view>

// The digest stored in place of a password: SHA-256 over the salt text, "%^~", the password
// and "+4@@" (the joined text cut at 1,023 bytes), as 64 lower-case hexadecimal characters.
// The embedded web client joins and hashes the same way before it sends a password, so the
// pattern is part of the interface. An empty password gives the empty text.
namespace PasswordDigest {

std::string compute(std::string_view salt, std::string_view password);

} // namespace PasswordDigest
