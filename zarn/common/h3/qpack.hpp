// QPACK field sections without a dynamic table: the payload of an HTTP/3 HEADERS frame
// turned into pseudo-headers plus a header map, and back.
//
// The decoder takes static-table references and literals (Huffman-coded strings
// included) and refuses every dynamic-table reference; the encoder writes static
// references where an entry fits and plain literals otherwise, never Huffman-coded.
#pragma once

#include "zarn/common/buffer_chain.hpp"
#include "zarn/common/core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zarn::h3 {

// The largest field section taken from a peer, counted two ways: the encoded section (a
// HEADERS payload, judged by its declared length before it is read), and the decoded one,
// each line as its name and value plus 32 bytes (the size HTTP/3's field-section limit
// counts), so that one-byte references to long static entries cannot grow it either. Our
// own CONNECT request and the answers we read take a few hundred bytes.
inline constexpr std::size_t kFieldSectionLimit = 64u << 10;

// The six pseudo-header fields of a HEADERS frame. Values are bytes (":status" is the
// text "200", not a number).
struct PseudoHeaders {
    std::optional<std::string> method;     // ":method"
    std::optional<std::string> scheme;     // ":scheme"
    std::optional<std::string> authority;  // ":authority"
    std::optional<std::string> path;       // ":path"
    std::optional<std::string> protocol;   // ":protocol"
    std::optional<std::string> status;     // ":status"
    friend bool operator==(const PseudoHeaders&, const PseudoHeaders&) = default;
};

// Header fields by lower-case name. Names iterate in the order they were first added;
// the values of one name stay in the order they were added.
class HeaderMap {
public:
    struct Entry {
        std::string name;
        std::vector<std::string> values;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    // Adds a value after any earlier values of the name.
    void append(std::string name, std::string value);
    // The first value of a name, or null.
    const std::string* get(std::string_view name) const;
    // Every value of a name (empty when absent).
    std::span<const std::string> get_all(std::string_view name) const;
    const std::vector<Entry>& entries() const noexcept { return entries_; }
    // Number of values over all names.
    std::size_t size() const noexcept { return values_; }
    bool empty() const noexcept { return values_ == 0; }

    friend bool operator==(const HeaderMap& a, const HeaderMap& b) { return a.entries_ == b.entries_; }

private:
    std::size_t find(std::string_view name) const;  // entries_.size() when absent

    std::vector<Entry> entries_;
    std::unordered_map<std::string, std::size_t> index_;
    std::size_t values_ = 0;
};

// Why a field section could not be decoded.
class HeaderError {
public:
    enum class Kind {
        Malformed,             // "malformed"
        UnexpectedEnd,         // "unexpected end"
        NotSupported,          // "not supported"
        RepeatedPseudoHeader,  // "repeated pseudo-header"
        InvalidEncoding,       // the UTF-8 error's text
        InvalidHeaderName,     // "invalid HTTP header name"
        InvalidHeaderValue,    // "failed to parse header value"
        TooLarge,              // "field section larger than 65536 bytes": over kFieldSectionLimit
    };

    explicit HeaderError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind() const noexcept { return kind_; }
    std::string display() const;
    // The variant name, with the payload's debug text for the last three.
    std::string debug() const;
    friend bool operator==(const HeaderError&, const HeaderError&) = default;

private:
    Kind kind_;
    std::string detail_;  // the UTF-8 error's text for InvalidEncoding
};

// Decodes the whole field section under `payload` (a cursor bounded to the frame's payload).
// A section over kFieldSectionLimit, encoded or decoded, is TooLarge.
core::Result<std::pair<PseudoHeaders, HeaderMap>, HeaderError> decode_field_section(LimitedCursor& payload);

// Appends the field section of the pseudo-headers (in the order :method, :scheme,
// :authority, :path, :protocol, :status) and the header map.
void encode_field_section(const PseudoHeaders& pseudo, const HeaderMap& fields, std::vector<std::uint8_t>& out);

struct StaticEntry {
    std::string_view name;
    std::string_view value;
};
// The QPACK static table, entries 0 to 98.
extern const std::array<StaticEntry, 99> kStaticTable;

struct StaticLookup {
    enum class Kind { Full, Name, None };
    Kind kind = Kind::None;
    std::size_t index = 0;
    friend bool operator==(const StaticLookup&, const StaticLookup&) = default;
};
// The first entry matching name and value (Full), else the lowest entry with the name
// (Name), else None. Byte-exact comparisons.
StaticLookup static_table_lookup(std::string_view name, std::string_view value, const StaticEntry* table,
                                 std::size_t table_size);

// Decodes a Huffman-coded string (the HPACK code); nothing when its padding is wrong, it is
// longer than 7 bits, or it holds the end-of-string symbol.
std::optional<std::string> huffman_decode(std::span<const std::uint8_t> coded);

// Debug texts used by the frame layer's logs.
std::string debug(const PseudoHeaders& pseudo);
std::string debug(const HeaderMap& fields);

}  // namespace zarn::h3
