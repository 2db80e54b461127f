/*
 * Decodes and encodes QPACK field sections that use only the static table, and keeps the decoded
 * fields in a HeaderMap. decode_field_section requires a zero Required Insert Count and reads
 * indexed, name-reference and literal-name lines. It checks each name and value and sends names
 * starting with ':' into PseudoHeaders and the rest into the HeaderMap, keeping a running decoded
 * size under kFieldSectionLimit. encode_field_section writes the pseudo-headers in a fixed order
 * and then every stored value, choosing per line a full static match, then a name match, then a
 * literal name, all without Huffman coding. HeaderMap groups values by name in first-seen order
 * and adds a hash index once it holds kIndexFrom names.
 */
#include "zarn/common/h3/qpack.hpp"

#include "zarn/common/core/text.hpp"

#include <algorithm>

namespace zarn::h3 {

// Lines refer to entries by position, so the order here is part of the wire format; the decoder's
// bounds check and the encoder's lookup both use this array.
const std::array<StaticEntry, 99> kStaticTable = {{
    {":authority", ""},
    {":path", "/"},
    {"age", "0"},
    {"content-disposition", ""},
    {"content-length", "0"},
    {"cookie", ""},
    {"date", ""},
    {"etag", ""},
    {"if-modified-since", ""},
    {"if-none-match", ""},
    {"last-modified", ""},
    {"link", ""},
    {"location", ""},
    {"referer", ""},
    {"set-cookie", ""},
    {":method", "CONNECT"},
    {":method", "DELETE"},
    {":method", "GET"},
    {":method", "HEAD"},
    {":method", "OPTIONS"},
    {":method", "POST"},
    {":method", "PUT"},
    {":scheme", "http"},
    {":scheme", "https"},
    {":status", "103"},
    {":status", "200"},
    {":status", "304"},
    {":status", "404"},
    {":status", "503"},
    {"accept", "*/*"},
    {"accept", "application/dns-message"},
    {"accept-encoding", "gzip, deflate, br"},
    {"accept-ranges", "bytes"},
    {"access-control-allow-headers", "cache-control"},
    {"access-control-allow-headers", "content-type"},
    {"access-control-allow-origin", "*"},
    {"cache-control", "max-age=0"},
    {"cache-control", "max-age=2592000"},
    {"cache-control", "max-age=604800"},
    {"cache-control", "no-cache"},
    {"cache-control", "no-store"},
    {"cache-control", "public, max-age=31536000"},
    {"content-encoding", "br"},
    {"content-encoding", "gzip"},
    {"content-type", "application/dns-message"},
    {"content-type", "application/javascript"},
    {"content-type", "application/json"},
    {"content-type", "application/x-www-form-urlencoded"},
    {"content-type", "image/gif"},
    {"content-type", "image/jpeg"},
    {"content-type", "image/png"},
    {"content-type", "text/css"},
    {"content-type", "text/html; charset=utf-8"},
    {"content-type", "text/plain"},
    {"content-type", "text/plain;charset=utf-8"},
    {"range", "bytes=0-"},
    {"strict-transport-security", "max-age=31536000"},
    {"strict-transport-security", "max-age=31536000; includesubdomains"},
    {"strict-transport-security", "max-age=31536000; includesubdomains; preload"},
    {"vary", "accept-encoding"},
    {"vary", "origin"},
    {"x-content-type-options", "nosniff"},
    {"x-xss-protection", "1; mode=block"},
    {":status", "100"},
    {":status", "204"},
    {":status", "206"},
    {":status", "302"},
    {":status", "400"},
    {":status", "403"},
    {":status", "421"},
    {":status", "425"},
    {":status", "500"},
    {"accept-language", ""},
    {"access-control-allow-credentials", "FALSE"},
    {"access-control-allow-credentials", "TRUE"},
    {"access-control-allow-headers", "*"},
    {"access-control-allow-methods", "get"},
    {"access-control-allow-methods", "get, post, options"},
    {"access-control-allow-methods", "options"},
    {"access-control-expose-headers", "content-length"},
    {"access-control-request-headers", "content-type"},
    {"access-control-request-method", "get"},
    {"access-control-request-method", "post"},
    {"alt-svc", "clear"},
    {"authorization", ""},
    {"content-security-policy", "script-src 'none'; object-src 'none'; base-uri 'none'"},
    {"early-data", "1"},
    {"expect-ct", ""},
    {"forwarded", ""},
    {"if-range", ""},
    {"origin", ""},
    {"purpose", "prefetch"},
    {"server", ""},
    {"timing-allow-origin", "*"},
    {"upgrade-insecure-requests", "1"},
    {"user-agent", ""},
    {"x-forwarded-for", ""},
    {"x-frame-options", "deny"},
    {"x-frame-options", "sameorigin"},
}};

// ---------------------------------------------------------------------------------------
// Header map

namespace {
// Small maps are searched linearly; from this many names on, a hash index is kept.
constexpr std::size_t kIndexFrom = 16;
}  // namespace

// Returns the entry's position, or entries_.size() when the name is absent; below kIndexFrom names
// it scans linearly, from then on it uses index_, which append keeps in step. Names compare
// exactly, so names differing in case are distinct.
std::size_t HeaderMap::find(std::string_view name) const {
    if (entries_.size() < kIndexFrom) {
        for (std::size_t i = 0; i < entries_.size(); ++i) {
            if (entries_[i].name == name) return i;
        }
        return entries_.size();
    }
    auto found = index_.find(std::string(name));
    return found == index_.end() ? entries_.size() : found->second;
}

void HeaderMap::append(std::string name, std::string value) {
    // values_ counts every appended value, repeated names included.
    ++values_;
    const std::size_t at = find(name);
    // A repeated name keeps a single entry with its values in arrival order, e.g. two cookie lines
    // become one entry with two values.
    if (at < entries_.size()) {
        entries_[at].values.push_back(std::move(value));
        return;
    }
    entries_.push_back(Entry{std::move(name), {std::move(value)}});
    // Reaching exactly kIndexFrom names indexes all existing entries at once; each later new name
    // is added on its own. Repeated names return above, so each name maps to one position.
    if (entries_.size() == kIndexFrom) {
        for (std::size_t i = 0; i < entries_.size(); ++i) index_.emplace(entries_[i].name, i);
    } else if (entries_.size() > kIndexFrom) {
        index_.emplace(entries_.back().name, entries_.size() - 1);
    }
}

// Gives the first value for the name, pointing into the map's own storage, or nullptr when the
// name is absent.
const std::string* HeaderMap::get(std::string_view name) const {
    auto all = get_all(name);
    return all.empty() ? nullptr : &all.front();
}

// An absent name gives an empty span rather than an error.
std::span<const std::string> HeaderMap::get_all(std::string_view name) const {
    const std::size_t at = find(name);
    if (at == entries_.size()) return {};
    return entries_[at].values;
}

// ---------------------------------------------------------------------------------------
// Errors

std::string HeaderError::display() const {
    switch (kind_) {
        case Kind::Malformed: return "malformed";
        case Kind::UnexpectedEnd: return "unexpected end";
        case Kind::NotSupported: return "not supported";
        case Kind::RepeatedPseudoHeader: return "repeated pseudo-header";
        // InvalidEncoding carries its own text in detail_, shown as it stands.
        case Kind::InvalidEncoding: return detail_;
        case Kind::InvalidHeaderName: return "invalid HTTP header name";
        case Kind::InvalidHeaderValue: return "failed to parse header value";
        case Kind::TooLarge: return core::fill("field section larger than {} bytes", kFieldSectionLimit);
    }
    return {};
}

std::string HeaderError::debug() const {
    switch (kind_) {
        case Kind::Malformed: return "Malformed";
        case Kind::UnexpectedEnd: return "UnexpectedEnd";
        case Kind::NotSupported: return "NotSupported";
        case Kind::RepeatedPseudoHeader: return "RepeatedPseudoHeader";
        case Kind::InvalidEncoding: return "InvalidEncoding(Utf8Error(" + detail_ + "))";
        case Kind::InvalidHeaderName: return "InvalidHeaderName(InvalidHeaderName)";
        case Kind::InvalidHeaderValue: return "InvalidHeaderValue(InvalidHeaderValue)";
        case Kind::TooLarge: return "TooLarge";
    }
    return {};
}

// ---------------------------------------------------------------------------------------
// Decoding

namespace {

using K = HeaderError::Kind;
template <class T>
using HResult = core::Result<T, HeaderError>;

HeaderError error(K kind) { return HeaderError(kind); }

// What each decoded line adds to the section's size beyond its name and value.
constexpr std::size_t kFieldLineOverhead = 32;

// A prefix integer whose first byte has already been read; `prefix_bits` low bits of it
// hold the start of the value.
HResult<std::uint64_t> read_prefix_int(LimitedCursor& in, std::uint8_t first, int prefix_bits) {
    // max is the all-ones prefix, e.g. 63 for 6 bits; a smaller value is the whole integer, while
    // max means continuation bytes follow, each adding 7 bits, low bits first.
    const std::uint64_t max = (std::uint64_t{1} << prefix_bits) - 1;
    std::uint64_t value = first & max;
    if (value < max) return value;
    // Up to 9 continuation bytes are read, and a further continuation is Malformed. With 6 bits,
    // first 0x3f then 0x81 0x01 gives 63 + 1 + (1 << 7) = 192.
    for (int i = 0; i < 9; ++i) {
        if (in.remaining() == 0) return core::Err{error(K::UnexpectedEnd)};
        const std::uint8_t b = in.get_u8();
        value += std::uint64_t{b & 0x7fu} << (7 * i);
        if ((b & 0x80) == 0) return value;
    }
    return core::Err{error(K::Malformed)};
}

// A string whose first byte has already been read: the Huffman flag at `huffman_bit`, the
// length in the `prefix_bits` below it, then the bytes.
HResult<std::string> read_string(LimitedCursor& in, std::uint8_t first, std::uint8_t huffman_bit, int prefix_bits) {
    ZARN_TRY_ASSIGN(std::uint64_t len, read_prefix_int(in, first, prefix_bits));
    // The length is compared with the bytes left before the string is allocated, so raw never
    // exceeds the remaining section.
    if (len > in.remaining()) return core::Err{error(K::UnexpectedEnd)};
    // literal covers exactly len bytes; reading through it advances `in` past the string, ready
    // for the next field.
    LimitedCursor literal(in, static_cast<std::size_t>(len));
    std::string raw(static_cast<std::size_t>(len), '\0');
    literal.copy_to_slice({reinterpret_cast<std::uint8_t*>(raw.data()), raw.size()});
    // With the Huffman bit clear the bytes are the string as they stand; otherwise they are
    // Huffman-decoded, and a bad code is Malformed.
    if ((first & huffman_bit) == 0) return raw;
    auto decoded = huffman_decode({reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()});
    if (!decoded) return core::Err{error(K::Malformed)};
    return std::move(*decoded);
}

HResult<std::string> read_value(LimitedCursor& in) {
    if (in.remaining() == 0) return core::Err{error(K::UnexpectedEnd)};
    // A value string has its Huffman flag at 0x80 and a 7-bit length prefix in its own first byte.
    return read_string(in, in.get_u8(), 0x80, 7);
}

// Tab is the only control byte allowed in a value; DEL (0x7f) is refused like bytes below 0x20,
// while bytes 0x80 and up pass.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// Lower-case token characters, plus the double quote and the grave accent.
constexpr std::array<bool, 256> make_name_chars() {
    // Every byte starts false, so upper-case letters, space, ':' and all bytes 0x80 and up are
    // refused in names.
    std::array<bool, 256> t{};
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
    for (char c : std::string_view("!#$%&'*+-.^_|~\"`")) t[static_cast<unsigned char>(c)] = true;
    return t;
}
constexpr std::array<bool, 256> kNameChars = make_name_chars();

bool is_name_char(unsigned char c) { return kNameChars[c]; }

// Maps each of the six pseudo-header names to its member; any other name gives nullptr.
std::optional<std::string>* pseudo_slot(PseudoHeaders& p, std::string_view name) {
    if (name == ":path") return &p.path;
    if (name == ":method") return &p.method;
    if (name == ":scheme") return &p.scheme;
    if (name == ":status") return &p.status;
    if (name == ":protocol") return &p.protocol;
    if (name == ":authority") return &p.authority;
    return nullptr;
}

HResult<core::Unit> add_field(PseudoHeaders& pseudo, HeaderMap& fields, std::string name, std::string value) {
    // The value is checked first, so a bad value is InvalidHeaderValue even when its name would
    // also be refused.
    if (std::any_of(value.begin(), value.end(), [](char c) { return is_control(static_cast<unsigned char>(c)); })) {
        return core::Err{error(K::InvalidHeaderValue)};
    }
    // Only names starting with ':' go to the pseudo-headers; an empty name falls through and is
    // refused below as InvalidHeaderName.
    if (!name.empty() && name[0] == ':') {
        auto* slot = pseudo_slot(pseudo, name);
        // A ":" name outside the six is refused, never stored.
        if (slot == nullptr) return core::Err{error(K::Malformed)};
        // A pseudo-header given twice is an error rather than overwritten, even with the same
        // value; ordinary fields may repeat.
        if (slot->has_value()) return core::Err{error(K::RepeatedPseudoHeader)};
        *slot = std::move(value);
        return core::Unit{};
    }
    if (name.empty() ||
        !std::all_of(name.begin(), name.end(), [](char c) { return is_name_char(static_cast<unsigned char>(c)); })) {
        return core::Err{error(K::InvalidHeaderName)};
    }
    fields.append(std::move(name), std::move(value));
    return core::Unit{};
}

HResult<const StaticEntry*> static_entry(std::uint64_t index) {
    // Index 99 or above has no entry and is Malformed.
    if (index >= kStaticTable.size()) return core::Err{error(K::Malformed)};
    return &kStaticTable[static_cast<std::size_t>(index)];
}

}  // namespace

core::Result<std::pair<PseudoHeaders, HeaderMap>, HeaderError> decode_field_section(LimitedCursor& in) {
    // A payload longer than kFieldSectionLimit is refused before any byte is read.
    if (in.remaining() > kFieldSectionLimit) return core::Err{error(K::TooLarge)};
    // The two-byte prefix must be present even in a section with no lines.
    if (in.remaining() < 2) return core::Err{error(K::UnexpectedEnd)};
    // Only 0 is accepted, since any other count would need the dynamic table.
    if (in.get_u8() != 0) return core::Err{error(K::NotSupported)};  // Required Insert Count
    in.get_u8();                                                      // sign and Delta Base: unused

    PseudoHeaders pseudo;
    HeaderMap fields;
    std::size_t decoded = 0;  // name + value + 32 per line
    while (in.remaining() > 0) {
        const std::uint8_t first = in.get_u8();
        std::string name, value;
        // Each referencing form must have its static-table bit set (0x40 for indexed, 0x10 for
        // name reference); without it the line needs the dynamic table and is NotSupported.
        if (first & 0x80) {
            // Indexed field line.
            if ((first & 0x40) == 0) return core::Err{error(K::NotSupported)};
            // The index sits in the low 6 bits, e.g. 0xd1 is entry 17, :method GET.
            ZARN_TRY_ASSIGN(std::uint64_t index, read_prefix_int(in, first, 6));
            ZARN_TRY_ASSIGN(const StaticEntry* entry, static_entry(index));
            name = entry->name;
            value = entry->value;
        } else if ((first & 0xc0) == 0x40) {
            // Literal with name reference.
            if ((first & 0x10) == 0) return core::Err{error(K::NotSupported)};
            // The index takes the low 4 bits, and the N bit 0x20 is not examined; the value
            // follows with its own prefix.
            ZARN_TRY_ASSIGN(std::uint64_t index, read_prefix_int(in, first, 4));
            ZARN_TRY_ASSIGN(const StaticEntry* entry, static_entry(index));
            name = entry->name;
            ZARN_TRY_ASSIGN(value, read_value(in));
        } else if ((first & 0xe0) == 0x20) {
            // Literal with literal name.
            ZARN_TRY_ASSIGN(name, read_string(in, first, 0x08, 3));
            ZARN_TRY_ASSIGN(value, read_value(in));
        } else {
            // Post-base forms use the dynamic table.
            return core::Err{error(K::NotSupported)};
        }
        // One line's strings are bounded by the encoded section (Huffman codes at most 8 bits
        // per 5), so checking after the line keeps the whole within the limit plus one line.
        decoded += name.size() + value.size() + kFieldLineOverhead;
        // E.g. a line ":path" "/" adds 5 + 1 + 32 = 38; the section fails once the running sum
        // passes kFieldSectionLimit, before that line is stored.
        if (decoded > kFieldSectionLimit) return core::Err{error(K::TooLarge)};
        // Checking and storing happen per line, so the first bad line ends decoding and the
        // partial fields are dropped.
        ZARN_TRY(add_field(pseudo, fields, std::move(name), std::move(value)));
    }
    // A section of only the two prefix bytes decodes to empty pseudo-headers and fields.
    return std::pair{std::move(pseudo), std::move(fields)};
}

// ---------------------------------------------------------------------------------------
// Encoding

namespace {

// Inverse of read_prefix_int: with a 6-bit prefix, 192 is written as pattern|0x3f, then the
// remaining 129 as 0x81 0x01.
void write_prefix_int(std::vector<std::uint8_t>& out, std::uint8_t pattern, int prefix_bits, std::uint64_t value) {
    const std::uint64_t max = (std::uint64_t{1} << prefix_bits) - 1;
    // A value equal to max takes the long form with a 0x00 continuation byte, because the reader
    // only stops early on a value below max.
    if (value < max) {
        out.push_back(static_cast<std::uint8_t>(pattern | value));
        return;
    }
    out.push_back(static_cast<std::uint8_t>(pattern | max));
    value -= max;
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

// The raw bytes are written as they stand; the callers' patterns leave the Huffman bit clear, so
// the decoder copies them back unchanged.
void write_string(std::vector<std::uint8_t>& out, std::uint8_t pattern, int prefix_bits, std::string_view s) {
    write_prefix_int(out, pattern, prefix_bits, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

void write_field(std::vector<std::uint8_t>& out, std::string_view name, std::string_view value) {
    // A full match costs one indexed byte, a name match a reference plus a literal value, and no
    // match a literal name and value.
    const StaticLookup found = static_table_lookup(name, value, kStaticTable.data(), kStaticTable.size());
    switch (found.kind) {
        case StaticLookup::Kind::Full:
            // 0xc0 sets the indexed bit and the static-table bit.
            write_prefix_int(out, 0xc0, 6, found.index);
            return;
        case StaticLookup::Kind::Name:
            // 0x50 is the name-reference form with the static-table bit set and the N bit clear.
            write_prefix_int(out, 0x50, 4, found.index);
            write_string(out, 0x00, 7, value);
            return;
        case StaticLookup::Kind::None:
            // 0x20 is the literal-name form with neither the N bit nor the Huffman bit.
            write_string(out, 0x20, 3, name);
            write_string(out, 0x00, 7, value);
            return;
    }
}

}  // namespace

// The first entry matching both name and value wins at once; otherwise the first entry with the
// name is kept, e.g. (":method", "PATCH") gives Name at index 15.
StaticLookup static_table_lookup(std::string_view name, std::string_view value, const StaticEntry* table,
                                 std::size_t table_size) {
    StaticLookup by_name;
    for (std::size_t i = 0; i < table_size; ++i) {
        if (table[i].name != name) continue;
        if (table[i].value == value) return {StaticLookup::Kind::Full, i};
        if (by_name.kind == StaticLookup::Kind::None) by_name = {StaticLookup::Kind::Name, i};
    }
    return by_name;
}

// The two zero bytes are the Required Insert Count and Delta Base that decode_field_section
// requires.
void encode_field_section(const PseudoHeaders& pseudo, const HeaderMap& fields, std::vector<std::uint8_t>& out) {
    out.push_back(0x00);
    out.push_back(0x00);
    // Pseudo-headers go out before all ordinary fields and in this fixed order, whatever order
    // they were decoded in.
    const std::pair<const char*, const std::optional<std::string>*> ordered[] = {
        {":method", &pseudo.method}, {":scheme", &pseudo.scheme},     {":authority", &pseudo.authority},
        {":path", &pseudo.path},     {":protocol", &pseudo.protocol}, {":status", &pseudo.status},
    };
    for (const auto& [name, value] : ordered) {
        if (value->has_value()) write_field(out, name, **value);
    }
    // Values go out grouped by name in the map's first-seen order, so repeats that were
    // interleaved come back grouped.
    for (const auto& entry : fields.entries()) {
        for (const auto& value : entry.values) write_field(out, entry.name, value);
    }
}

// ---------------------------------------------------------------------------------------
// Debug texts

namespace {

// Escapes '"' and '\' with a backslash, keeps other printable ASCII, and writes every other byte
// as a \x escape.
std::string quoted(std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            out += core::fill("\\x{:02x}", c);
        }
    }
    return out + "\"";
}

std::string optional_text(const std::optional<std::string>& v) {
    // An absent value prints as None, a present one as Some with its quoted text.
    return v ? "Some(" + quoted(*v) + ")" : "None";
}

}  // namespace

std::string debug(const PseudoHeaders& p) {
    return "PseudoHeaders { method: " + optional_text(p.method) + ", scheme: " + optional_text(p.scheme) +
           ", authority: " + optional_text(p.authority) + ", path: " + optional_text(p.path) +
           ", protocol: " + optional_text(p.protocol) + ", status: " + optional_text(p.status) + " }";
}

// Prints one name: value pair per stored value, so a name with two values appears twice.
std::string debug(const HeaderMap& fields) {
    std::string out = "{";
    bool first = true;
    for (const auto& entry : fields.entries()) {
        for (const auto& value : entry.values) {
            // The separator goes before every pair except the first.
            out += first ? "" : ", ";
            out += quoted(entry.name) + ": " + quoted(value);
            first = false;
        }
    }
    return out + "}";
}

}  // namespace zarn::h3
