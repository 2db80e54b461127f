/*
 * Turns a PersistentState into a one-line debug string. The room id and the user data go through
 * escape_bytes so that any byte prints as ASCII, and user data longer than 64 bytes is cut.
 */
#include "zarn/client_lib/persistent_state.hpp"

#include <fmt/format.h>

namespace zarn::client {

std::string escape_bytes(std::span<const std::uint8_t> bytes, std::size_t limit) {
    std::string out;
    // Only the first `limit` bytes are read: with 100 bytes and a limit of 64, bytes 64 to 99 are
    // never looked at.
    const std::size_t n = std::min(bytes.size(), limit);
    // Two more than the bytes read, but escapes grow the string past it: one quote is two chars
    // and each \xNN is four.
    out.reserve(n + 2);
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = bytes[i];
        if (b == '"' || b == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(b));
        } else if (b >= 0x20 && b < 0x7f) {
            out.push_back(static_cast<char>(b));
        } else {
            // A control or non-ASCII byte such as 0x0a comes out as \x0a.
            out += fmt::format("\\x{:02x}", b);
        }
    }
    return out;
}

std::string persistent_state_debug(const PersistentState& state) {
    constexpr std::size_t kShown = 64;
    std::string user_data = "b\"" + escape_bytes(state.user_data.span(), kShown) + "\"";
    // The length is added only when the data was cut: 100 bytes print their first 64, then "..(100
    // bytes)".
    if (state.user_data.size() > kShown) user_data += fmt::format("..({} bytes)", state.user_data.size());
    return fmt::format("PersistentState {{ room_id: \"{}\", user_data: {}, position: ({}, {}) }}",
                       escape_bytes({reinterpret_cast<const std::uint8_t*>(state.room_id.data()), state.room_id.size()}),
                       user_data, state.position.x, state.position.y);
}

}  // namespace zarn::client
