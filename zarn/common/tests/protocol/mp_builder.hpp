// Test helper: builds MessagePack inputs byte by byte, in any encoding a case needs.
#pragma once

#include "zarn/common/msgpack/writer.hpp"

#include <gtest/gtest.h>

#include <span>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zarn::protocol_test {

using Bytes = std::vector<std::uint8_t>;

// "93 01 a1 61" -> bytes; blanks are ignored.
inline Bytes hex(std::string_view text) {
    Bytes out;
    int hi = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

inline std::string to_hex(const Bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (auto x : b) {
        s += d[x >> 4];
        s += d[x & 15];
    }
    return s;
}

// Mp().map(2).str("a").u(1).raw("d0 00") ...
struct Mp {
    Bytes b;
    Mp& raw(std::string_view h) {
        const Bytes x = hex(h);
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    Mp& add(const Bytes& x) {
        b.insert(b.end(), x.begin(), x.end());
        return *this;
    }
    Mp& map(std::size_t n) { return msgpack::write_map_header(b, n), *this; }
    Mp& arr(std::size_t n) { return msgpack::write_array_header(b, n), *this; }
    Mp& str(std::string_view s) { return msgpack::write_str(b, s), *this; }
    Mp& bin(std::string_view s) {
        msgpack::write_bin(b, Bytes(s.begin(), s.end()));
        return *this;
    }
    Mp& u(std::uint64_t v) { return msgpack::write_uint(b, v), *this; }
    Mp& i(std::int64_t v) { return msgpack::write_int(b, v), *this; }
    Mp& nil() { return msgpack::write_nil(b), *this; }
    Mp& boolean(bool v) { return msgpack::write_bool(b, v), *this; }
    Mp& f32(float v) { return msgpack::write_f32(b, v), *this; }
    Mp& f64(double v) { return msgpack::write_f64(b, v), *this; }
    operator Bytes() const { return b; }
};

// `depth` arrays nested in one another, the innermost empty.
inline Bytes nested_arrays(std::size_t depth) {
    Bytes out(depth, 0x91);
    if (depth) out.back() = 0x90;
    return out;
}

// A decode case that must fail with exactly `error` (the display text).
struct Bad {
    const char* name;
    Bytes input;
    std::string error;
};

// Runs `decode(const Bytes&)` on each case and compares the error text.
template <class F>
void expect_errors(std::span<const Bad> cases, F decode) {
    for (const Bad& c : cases) {
        auto r = decode(c.input);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
    }
}
template <class F>
void expect_errors(std::initializer_list<Bad> cases, F decode) {
    expect_errors(std::span<const Bad>(cases.begin(), cases.size()), decode);
}

}  // namespace zarn::protocol_test
