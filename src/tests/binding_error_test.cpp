/*
 * Checks the exact text display() gives for each BindingError kind: some show their inner text
 * bare, others put it after a fixed prefix such as "failed to join room: ", and some show a fixed
 * sentence with no argument. An empty inner text still keeps the prefix with its trailing space.
 */
#include "src/binding_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesk {
namespace {

// One expected pairing of a constructed error with its full display text.
struct Case {
    BindingError error;
    std::string text;
};

TEST(BindingError, DisplayTexts) {
    const std::vector<Case> cases = {
        {BindingError::token("token is not formatted correctly"), "token is not formatted correctly"},
        {BindingError::crypto("decryption failed"), "decryption failed"},
        {BindingError::invalid_gateway_url("empty host"), "invalid gateway URL: empty host"},
        {BindingError::room_name_not_in_token(), "token does not contain the specified room name"},
        {BindingError::cipher_already_bound(), "cipher is already bound to another room"},
        {BindingError::pool_shut_down(), "connection pool has been shut down"},
        {BindingError::room_closed(), "room has been closed"},
        {BindingError::join_failed("room closed"), "failed to join room: room closed"},
        {BindingError::join_failed(""), "failed to join room: "},
        {BindingError::invalid_rpc_format("nesting too deep"), "invalid rpc format: nesting too deep"},
        {BindingError::invalid_msgpack_format("unexpected end"), "invalid msgpack format: unexpected end"},
        {BindingError::rpc_conversion("bad key"), "failed to convert the rpc into a Python object: bad key"},
    };
    // EXPECT_EQ does not stop the loop, so every case is checked even after a mismatch.
    for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.text);
}

TEST(BindingError, InnerTextIsNotATemplate) {
    // Braces inside a wrapped text are shown as they are, not filled.
    EXPECT_EQ(BindingError::join_failed("bad {} and {0}").display(), "failed to join room: bad {} and {0}");
    // A kind shown bare is checked as well as a prefixed one.
    EXPECT_EQ(BindingError::token("x {}").display(), "x {}");
}

}  // namespace
}  // namespace vesk
