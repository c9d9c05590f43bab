/*
 * Holds no state: joins key and GUID, cuts, hashes, then encodes the 20 raw digest bytes.
 */
#include "web/WebSocketAccept.h"

#include <cryptopp/base64.h>
#include <cryptopp/filters.h>
#include <cryptopp/sha.h>

namespace WebSocketAccept {

std::string key(std::string_view clientKey)
{
    std::string joined(clientKey);
    joined += "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // Only keys over 91 characters lose GUID text: 91 + 36 = 127.
    joined.resize(std::min<std::size_t>(joined.size(), 127));

    CryptoPP::SHA1 sha;
    CryptoPP::byte digest[CryptoPP::SHA1::DIGESTSIZE];
    sha.CalculateDigest(digest, reinterpret_cast<const CryptoPP::byte*>(joined.data()), joined.size());

    std::string encoded;
    CryptoPP::Base64Encoder encoder(new CryptoPP::StringSink(encoded), false);
    encoder.Put(digest, sizeof digest);
    // Flushes the last two digest bytes with their padding.
    encoder.MessageEnd();
    return encoded;
}

} // namespace WebSocketAccept
