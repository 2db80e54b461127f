/*
 * Builds the display text of a binding error from its kind: Token and Crypto pass the wrapped text
 * through unchanged, the kinds that carry no text return fixed phrases, and the rest place the
 * wrapped text into a template with zarn::core::fill.
 */
#include "src/binding_error.hpp"

#include "zarn/common/core/text.hpp"

namespace vesk {

std::string BindingError::display() const {
    switch (kind_) {
        case Kind::Token:
        case Kind::Crypto:
            return inner_;
        case Kind::InvalidGatewayUrl:
            return zarn::core::fill("invalid gateway URL: {}", inner_);
        case Kind::RoomNameNotInToken:
            return "token does not contain the specified room name";
        case Kind::CipherAlreadyBound:
            return "cipher is already bound to another room";
        case Kind::PoolShutDown:
            return "connection pool has been shut down";
        case Kind::RoomClosed:
            return "room has been closed";
        case Kind::JoinFailed:
            return zarn::core::fill("failed to join room: {}", inner_);
        case Kind::InvalidRpcFormat:
            return zarn::core::fill("invalid rpc format: {}", inner_);
        case Kind::InvalidMsgpackFormat:
            return zarn::core::fill("invalid msgpack format: {}", inner_);
        case Kind::RpcConversion:
            return zarn::core::fill("failed to convert the rpc into a Python object: {}", inner_);
        // The wrapped text is the subject here, so made_before_fork("room") reads "room was made
        // in the parent process and cannot be used after fork".
        case Kind::MadeBeforeFork:
            return zarn::core::fill("{} was made in the parent process and cannot be used after fork", inner_);
    }
    // Reached only for a Kind value outside the enumerators, such as one cast from an integer; it
    // falls back to the wrapped text.
    return inner_;
}

}  // namespace vesk
