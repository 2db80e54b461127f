// The errors of the Python surface itself, with their display texts.
#pragma once

#include <string>

namespace vesk {

// The errors of the Python surface itself. Variants that wrap an error of another layer
// keep that error's display text.
class BindingError {
public:
    enum class Kind {
        Token,
        Crypto,
        InvalidGatewayUrl,
        RoomNameNotInToken,
        CipherAlreadyBound,
        PoolShutDown,
        RoomClosed,
        JoinFailed,
        InvalidRpcFormat,
        InvalidMsgpackFormat,
        RpcConversion,
        MadeBeforeFork,
    };

    static BindingError token(std::string token_error_text) { return {Kind::Token, std::move(token_error_text)}; }
    static BindingError crypto(std::string crypto_error_text) { return {Kind::Crypto, std::move(crypto_error_text)}; }
    static BindingError invalid_gateway_url(std::string parser_text) {
        return {Kind::InvalidGatewayUrl, std::move(parser_text)};
    }
    static BindingError room_name_not_in_token() { return {Kind::RoomNameNotInToken, {}}; }
    static BindingError cipher_already_bound() { return {Kind::CipherAlreadyBound, {}}; }
    static BindingError pool_shut_down() { return {Kind::PoolShutDown, {}}; }
    static BindingError room_closed() { return {Kind::RoomClosed, {}}; }
    static BindingError join_failed(std::string message) { return {Kind::JoinFailed, std::move(message)}; }
    static BindingError invalid_rpc_format(std::string writer_text) {
        return {Kind::InvalidRpcFormat, std::move(writer_text)};
    }
    static BindingError invalid_msgpack_format(std::string reader_text) {
        return {Kind::InvalidMsgpackFormat, std::move(reader_text)};
    }
    static BindingError rpc_conversion(std::string conversion_text) {
        return {Kind::RpcConversion, std::move(conversion_text)};
    }

    // `what` ("connection pool", "room") was made in the parent of a child made by fork.
    static BindingError made_before_fork(std::string what) { return {Kind::MadeBeforeFork, std::move(what)}; }

    Kind kind() const noexcept { return kind_; }
    std::string display() const;

private:
    BindingError(Kind k, std::string inner) : kind_(k), inner_(std::move(inner)) {}
    Kind kind_;
    std::string inner_;
};

}  // namespace vesk
