/*
 * Turns each error kind into the text shown for it; only ApiFailed puts its code into the text.
 */
#include "uvo/crypto/error.hpp"

namespace uvo::crypto {

std::string CryptoError::display() const {
    switch (kind_) {
        case Kind::InvalidFormat: return "invalid format";
        case Kind::UnexpectedEnd: return "unexpected end of data";
        // The code is written in decimal, so code -3 reads "vesk api failed with -3".
        case Kind::ApiFailed: return "vesk api failed with " + std::to_string(code_);
        case Kind::RandomFailed: return "failed to get randomized value";
        case Kind::AuthenticationFailed: return "data authentication failed";
        case Kind::Replayed: return "data has been replayed, or is outside of the replay window";
        case Kind::UnencryptedDataInEncryptedRoom: return "received unecrypted data in an encrypted room";
        case Kind::EncryptedDataInUnencryptedRoom: return "received encrypted data in an unencrypted room";
        case Kind::MissingMasterKey: return "missing master key to decrypt data";
        case Kind::MissingPeerKey: return "missing peer key to decrypt data";
        case Kind::CipherAlreadyBound: return "cipher is already bound to another room";
    }
    // Reached only for a kind value outside the enumerators, such as one cast from an integer; it
    // reads like InvalidFormat.
    return "invalid format";
}

}  // namespace uvo::crypto
