/*
 * Parses URL text into a Url with a state machine that reads one character at a time, and writes
 * the Url back out with href(). parse trims and strips the input, then Parser::run calls step once
 * per position, including one position past the end. A state may move the position back so that
 * the next state reads the same character again. Host text goes to parse_host, which chooses IPv6,
 * opaque, IPv4 or domain handling, and the domain route goes through libidn2 when the text is not
 * ASCII. Each refusal is a UrlError, which message turns into text.
 */
#include "src/native/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

namespace vesk::url {

using zarn::core::err;
using zarn::core::Result;

// Each enumerator has its own fixed text; the trailing return only serves a value outside the
// enumeration.
std::string_view message(UrlError e) {
    switch (e) {
        case UrlError::EmptyHost:
            return "empty host";
        case UrlError::InvalidInternationalDomainName:
            return "invalid international domain name";
        case UrlError::InvalidPort:
            return "invalid port number";
        case UrlError::InvalidIpv4Address:
            return "invalid IPv4 address";
        case UrlError::InvalidIpv6Address:
            return "invalid IPv6 address";
        case UrlError::InvalidDomainCharacter:
            return "invalid domain character";
        case UrlError::RelativeUrlWithoutBase:
            return "relative URL without a base";
        case UrlError::Overflow:
            return "URLs more than 4 GB are not supported";
    }
    return "invalid URL";
}

namespace {

// at() returns this for any position outside the input, so the states can test for the end like
// any other character.
constexpr int kEof = -1;

bool is_alpha(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_hex(int c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Meant only for characters already accepted by is_hex: setting bit 0x20 folds 'A'-'F' onto
// 'a'-'f', so 'C' and 'c' both give 12.
int hex_value(int c) {
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}
// ASCII only: bytes outside 'A'-'Z', including those of UTF-8 sequences, pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// The percent-encode sets, from the smallest outwards; each includes the ones before it.
enum class Set { C0Control, Fragment, Query, SpecialQuery, Path, Userinfo };

// Every byte below 0x20 or above 0x7E is encoded whatever the set, which covers 0x7F and all
// non-ASCII bytes. Each case then adds its own ASCII characters and reuses the smaller set by
// recursion.
bool in_set(unsigned char c, Set set) {
    if (c < 0x20 || c > 0x7E) return true;
    switch (set) {
        case Set::C0Control:
            return false;
        case Set::Fragment:
            return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
        case Set::Query:
            return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
        case Set::SpecialQuery:
            return in_set(c, Set::Query) || c == '\'';
        case Set::Path:
            return in_set(c, Set::Query) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
        case Set::Userinfo:
            // The range '[' to '^' covers '[', backslash, ']' and '^'.
            return in_set(c, Set::Path) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
                   (c >= '[' && c <= '^') || c == '|';
    }
    return false;
}

void append_encoded(std::string& out, unsigned char c, Set set) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    if (!in_set(c, set)) {
        out.push_back(static_cast<char>(c));
        return;
    }
    out.push_back('%');
    // Upper-case hex digits come from the high nibble and then the low nibble, so a space, 0x20,
    // becomes "%20".
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
}

std::string percent_decode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        // Only a '%' followed by two hex digits is decoded, and the loop then skips those digits.
        // Any other '%' is copied as it is, so "%zz" survives and is refused later as a forbidden
        // character.
        if (in[i] == '%' && i + 2 < in.size() && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            out.push_back(static_cast<char>(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2])));
            i += 2;
        } else {
            out.push_back(in[i]);
        }
    }
    return out;
}

bool is_forbidden_host(unsigned char c) {
    switch (c) {
        case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
        case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}

bool is_forbidden_domain(unsigned char c) { return is_forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7F; }

bool is_windows_drive_letter(std::string_view s) {
    return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) { return is_windows_drive_letter(s) && s[1] == ':'; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}
// Dot segments match case-insensitively, so "%2E" and "%2e" both count as a single dot and ".%2E"
// as a double dot.
bool is_single_dot(std::string_view s) { return s == "." || iequals(s, "%2e"); }
bool is_double_dot(std::string_view s) {
    return s == ".." || iequals(s, ".%2e") || iequals(s, "%2e.") || iequals(s, "%2e%2e");
}

// ---- IPv4 ----

// A number of an IPv4 address in decimal, octal ("0" prefix) or hexadecimal ("0x"); values
// beyond 2^32 are kept at 2^32 + 1 (too large for every part). Absent when not a number.
std::optional<uint64_t> ipv4_number(std::string_view s) {
    if (s.empty()) return std::nullopt;
    int radix = 10;
    // "0x" with nothing after it leaves s empty, so the loop never runs and the value is 0; "0x"
    // therefore counts as a number.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    constexpr uint64_t kTooLarge = (uint64_t{1} << 32) + 1;
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (radix == 16 && is_hex(c)) {
            d = hex_value(c);
        } else if (radix == 10 && is_digit(c)) {
            d = c - '0';
        } else if (radix == 8 && c >= '0' && c <= '7') {
            d = c - '0';
        } else {
            return std::nullopt;
        }
        // Clamping at each step keeps long inputs from wrapping the 64-bit value, and the clamped
        // value fails every limit in parse_ipv4.
        v = std::min<uint64_t>(v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d), kTooLarge);
    }
    return v;
}

// Always returns at least one part. A trailing dot gives an empty last part, and "a..b" gives an
// empty middle one.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        size_t dot = s.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(s.substr(start));
            return parts;
        }
        parts.push_back(s.substr(start, dot - start));
        start = dot + 1;
    }
}

bool ends_in_a_number(std::string_view domain) {
    auto parts = split_dots(domain);
    // One trailing empty label is ignored, as in "1.2.3.4."; an empty domain returns false at
    // once.
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    std::string_view last = parts.back();
    // An all-digit label counts even when ipv4_number would refuse it, so "09" goes to parse_ipv4
    // and fails there instead of passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
    return ipv4_number(last).has_value();
}

Result<uint32_t, UrlError> parse_ipv4(std::string_view s) {
    auto parts = split_dots(s);
    // Uses the same trailing-dot rule as ends_in_a_number, so "1.2.3.4." has four parts, while
    // "1.2.3.4.5" has five and fails.
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return err(UrlError::InvalidIpv4Address);
    std::vector<uint64_t> numbers;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return err(UrlError::InvalidIpv4Address);
        numbers.push_back(*n);
    }
    // Every number except the last must fit in one byte.
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        if (numbers[i] > 255) return err(UrlError::InvalidIpv4Address);
    // The last number fills every byte the others left, so with n numbers it must be below
    // 2^(8*(5-n)). That limit is 2^32 for one number, 2^24 for two and 256 for four.
    uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return err(UrlError::InvalidIpv4Address);
    uint64_t v = numbers.back();
    // Earlier numbers go into the high bytes in order: for "1.65536", 1 << 24 plus 65536 gives
    // 0x01010000, which is written 1.1.0.0.
    for (size_t i = 0; i + 1 < numbers.size(); ++i) v += numbers[i] << (8 * (3 - i));
    return static_cast<uint32_t>(v);
}

std::string serialize_ipv4(uint32_t a) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        out += std::to_string((a >> shift) & 0xFF);
        if (shift) out.push_back('.');
    }
    return out;
}

// ---- IPv6 ----

Result<std::array<uint16_t, 8>, UrlError> parse_ipv6(std::string_view in) {
    // piece counts the 16-bit pieces filled so far, and compress records where the pieces after
    // "::" begin. Once the input ends, those pieces are moved to the end of the array.
    std::array<uint16_t, 8> address{};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t p = 0;
    auto at = [&](size_t i) -> int { return i < in.size() ? static_cast<unsigned char>(in[i]) : kEof; };
    const auto fail = err(UrlError::InvalidIpv6Address);
    // A lone leading ':', as in ":1", fails. A leading "::" is consumed whole and marks
    // compression before any piece.
    if (at(p) == ':') {
        if (at(p + 1) != ':') return fail;
        p += 2;
        compress = ++piece;
    }
    while (at(p) != kEof) {
        // Input left over after eight pieces fails, as in "1:2:3:4:5:6:7:8:9".
        if (piece == 8) return fail;
        if (at(p) == ':') {
            // A second "::" fails, as in "::1::".
            if (compress) return fail;
            ++p;
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        size_t length = 0;
        // Reads at most four hex digits per piece. A fifth, as in "12345", is left in place, and
        // the checks below find neither ':' nor the end there, so the parse fails.
        while (length < 4 && is_hex(at(p))) {
            value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
            ++p;
            ++length;
        }
        // A '.' after the digits means they begin an embedded IPv4 address, so the position is
        // wound back and they are read again as decimal.
        if (at(p) == '.') {
            if (length == 0) return fail;
            p -= length;
            if (piece > 6) return fail;
            int numbers_seen = 0;
            while (at(p) != kEof) {
                std::optional<unsigned> v4;
                if (numbers_seen > 0) {
                    // Every number after the first needs a dot before it, and a dot after the
                    // fourth number fails.
                    if (at(p) == '.' && numbers_seen < 4) {
                        ++p;
                    } else {
                        return fail;
                    }
                }
                if (!is_digit(at(p))) return fail;
                while (is_digit(at(p))) {
                    unsigned n = static_cast<unsigned>(at(p) - '0');
                    if (!v4) {
                        v4 = n;
                    } else if (*v4 == 0) {
                        return fail;
                    } else {
                        v4 = *v4 * 10 + n;
                    }
                    if (*v4 > 255) return fail;
                    ++p;
                }
                address[piece] = static_cast<uint16_t>(address[piece] * 0x100 + *v4);
                ++numbers_seen;
                // Two numbers fill one piece, high byte first: 1 then 2 give 0x0102. The piece
                // advances after the second number and after the fourth.
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            // Fewer than four numbers fails, as in "::1.2.3".
            if (numbers_seen != 4) return fail;
            break;
        }
        // A ':' at the very end, as in "1::2:", fails, and so does any character after a piece
        // other than ':' or the end.
        if (at(p) == ':') {
            ++p;
            if (at(p) == kEof) return fail;
        } else if (at(p) != kEof) {
            return fail;
        }
        address[piece++] = static_cast<uint16_t>(value);
    }
    // Moves the pieces written after the compression point to the end, last one first. For "1::2",
    // compress is 2 and piece is 3, so one swap moves address[2] to address[7], leaving 1, six
    // zeros and 2.
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return fail;
    }
    return address;
}

std::string serialize_ipv6(const std::array<uint16_t, 8>& a) {
    // The first longest run of two or more zero pieces is written as "::".
    size_t best_start = 8, best_len = 1;
    // best_len starts at 1, so only runs of two or more zero pieces qualify, and the strict
    // comparison keeps the first of two equal runs.
    for (size_t i = 0; i < 8;) {
        if (a[i] != 0) {
            ++i;
            continue;
        }
        size_t j = i;
        while (j < 8 && a[j] == 0) ++j;
        if (j - i > best_len) {
            best_start = i;
            best_len = j - i;
        }
        i = j;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "[";
    bool ignore0 = false;
    for (size_t i = 0; i < 8; ++i) {
        // Skips the zeros of the compressed run; the first nonzero piece after it clears the flag.
        if (ignore0 && a[i] == 0) continue;
        ignore0 = false;
        if (i == best_start) {
            // In the middle of the address the previous piece has already written its ':', so one
            // more makes "::"; at the start both are needed.
            out += (i == 0) ? "::" : ":";
            ignore0 = true;
            continue;
        }
        bool started = false;
        for (int shift = 12; shift >= 0; shift -= 4) {
            unsigned d = (a[i] >> shift) & 0xF;
            // Leading zero digits are dropped, but the last digit always prints, so 0 writes "0"
            // and 0x0db8 writes "db8".
            if (d || started || shift == 0) {
                out.push_back(kHex[d]);
                started = true;
            }
        }
        if (i != 7) out.push_back(':');
    }
    out.push_back(']');
    return out;
}

// ---- domains ----

// Domain to ASCII. An ASCII domain is lowercased, whatever its labels look like ("xn--" ones
// included). Any other goes through libidn2's UTS #46 processing (non-transitional, without the
// STD3 rules), and every refusal of it is an invalid international domain name. A forbidden
// ASCII code point would pass that mapping unchanged and be refused after it, so it is refused
// first (libidn2 would refuse the label for it with its own reason); that also keeps a NUL out
// of libidn2's C string.
Result<std::string, UrlError> domain_to_ascii(std::string_view domain) {
    const auto byte = [](char c) { return static_cast<unsigned char>(c); };
    if (std::all_of(domain.begin(), domain.end(), [&](char c) { return byte(c) < 0x80; })) {
        std::string out;
        out.reserve(domain.size());
        for (char c : domain) out.push_back(lower(c));
        // An empty ASCII domain fails here with the international domain name error.
        if (out.empty()) return err(UrlError::InvalidInternationalDomainName);
        return out;
    }
    const auto forbidden_ascii = [&](char c) { return byte(c) < 0x80 && is_forbidden_domain(byte(c)); };
    if (std::any_of(domain.begin(), domain.end(), forbidden_ascii)) return err(UrlError::InvalidDomainCharacter);
    const std::string input(domain);
    char* mapped = nullptr;
    // The 8z call takes a NUL-terminated UTF-8 string, and any result other than IDN2_OK becomes
    // the single international domain name error.
    if (idn2_to_ascii_8z(input.c_str(), &mapped, IDN2_NONTRANSITIONAL) != IDN2_OK) {
        return err(UrlError::InvalidInternationalDomainName);
    }
    std::string out(mapped);
    // libidn2 allocates the result, so it is copied into a std::string and then released with
    // idn2_free.
    idn2_free(mapped);
    // A mapping that leaves nothing is refused as well.
    if (out.empty()) return err(UrlError::InvalidInternationalDomainName);
    return out;
}

// The host text as href will write it, together with the kind that is stored in Url::host_kind.
struct Host {
    std::string text;
    HostKind kind;
};

Result<Host, UrlError> parse_opaque_host(std::string_view in) {
    std::string out;
    for (char c : in) {
        // Forbidden characters are checked on the raw text. After that, only C0 controls and
        // non-ASCII bytes are percent-encoded, so case and existing escapes stay as they are.
        if (is_forbidden_host(static_cast<unsigned char>(c))) return err(UrlError::InvalidDomainCharacter);
        append_encoded(out, static_cast<unsigned char>(c), Set::C0Control);
    }
    const HostKind kind = out.empty() ? HostKind::Empty : HostKind::Opaque;
    return Host{std::move(out), kind};
}

Result<Host, UrlError> parse_host(std::string_view in, bool special) {
    if (!in.empty() && in.front() == '[') {
        // A '[' needs a closing ']' as its last character. The text between them goes to
        // parse_ipv6 without being decoded.
        if (in.back() != ']' || in.size() < 2) return err(UrlError::InvalidIpv6Address);
        auto a = parse_ipv6(in.substr(1, in.size() - 2));
        if (!a) return err(a.error());
        return Host{serialize_ipv6(*a), HostKind::Ipv6};
    }
    // Non-special schemes never take the decoding, domain or IPv4 route.
    if (!special) return parse_opaque_host(in);
    // Decoding comes before the mapping, so an escaped byte sequence is mapped the same way as the
    // raw bytes.
    auto ascii = domain_to_ascii(percent_decode(in));
    if (!ascii) return err(ascii.error());
    std::string& d = *ascii;
    // For an ASCII domain this is the only forbidden-character check, and it catches decoded
    // escapes such as "%20" as well as raw characters.
    if (std::any_of(d.begin(), d.end(), [](char c) { return is_forbidden_domain(static_cast<unsigned char>(c)); }))
        return err(UrlError::InvalidDomainCharacter);
    // Once the last label looks like a number, any failure in parse_ipv4 refuses the host, with no
    // fallback to a domain.
    if (ends_in_a_number(d)) {
        auto v4 = parse_ipv4(d);
        if (!v4) return err(v4.error());
        return Host{serialize_ipv4(*v4), HostKind::Ipv4};
    }
    return Host{std::move(d), HostKind::Domain};
}

bool is_special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class State {
    SchemeStart,
    Scheme,
    SpecialAuthoritySlashes,
    SpecialAuthorityIgnoreSlashes,
    PathOrAuthority,
    Authority,
    Host,
    Port,
    File,
    FileSlash,
    FileHost,
    PathStart,
    Path,
    OpaquePath,
    Query,
    Fragment,
};

// Holds one parse: the cleaned input, the position, the state, and a buffer used by states that
// collect text before deciding what it is. A Parser is built for one input and run once, and url_
// is moved out at the end.
class Parser {
public:
    explicit Parser(std::string input) : in_(std::move(input)) {}

    Result<Url, UrlError> run();

private:
    // Signed positions let states step back with --p_, and any position before 0 or past the end
    // reads as kEof.
    int at(std::ptrdiff_t i) const {
        return i >= 0 && static_cast<size_t>(i) < in_.size() ? static_cast<unsigned char>(in_[static_cast<size_t>(i)])
                                                              : kEof;
    }
    int c() const { return at(p_); }
    bool remaining_starts_with(char x) const { return at(p_ + 1) == x; }
    // Depends on url_.scheme, so it only has meaning once the scheme state has stored it.
    // Backslash ends an authority only for special schemes.
    bool special() const { return is_special_scheme(url_.scheme); }
    bool ends_authority(int ch) const {
        return ch == kEof || ch == '/' || ch == '?' || ch == '#' || (special() && ch == '\\');
    }
    void shorten_path() {
        auto& path = url_.path;
        // In file URLs a lone normalized drive letter is never removed, so ".." cannot climb above
        // "C:".
        if (url_.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
        if (!path.empty()) path.pop_back();
    }
    // The host and its kind are written only on success; otherwise the error is returned in the
    // form step() passes back.
    std::optional<UrlError> set_host(std::string_view text) {
        auto h = parse_host(text, special());
        if (!h) return h.error();
        url_.host = std::move(h->text);
        url_.host_kind = h->kind;
        return std::nullopt;
    }
    std::optional<UrlError> step();

    std::string in_;
    std::ptrdiff_t p_ = 0;
    State state_ = State::SchemeStart;
    // Text collected by the current state; each state clears it when it hands the text on.
    std::string buffer_;
    // Set by the first '@' of the authority; a later '@' prepends "%40" for the earlier one.
    bool at_sign_seen_ = false;
    // Tracks '[' and ']' in the host, so a ':' inside an IPv6 literal does not start the port.
    bool inside_brackets_ = false;
    // Set at the first ':' of the userinfo and kept across later '@', so everything after it goes
    // to the password.
    bool password_token_seen_ = false;
    Url url_;
};

Result<Url, UrlError> Parser::run() {
    for (;; ++p_) {
        if (auto e = step()) return err(*e);
        if (c() == kEof) break;
    }
    return std::move(url_);
}

std::optional<UrlError> Parser::step() {
    const int ch = c();
    switch (state_) {
        case State::SchemeStart:
            if (is_alpha(ch)) {
                buffer_.push_back(lower(static_cast<char>(ch)));
                state_ = State::Scheme;
                return std::nullopt;
            }
            return UrlError::RelativeUrlWithoutBase;
        case State::Scheme:
            if (is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.') {
                buffer_.push_back(lower(static_cast<char>(ch)));
                return std::nullopt;
            }
            // Any other character, such as the '/' in "http//x", or the end without a ':', means
            // there is no scheme, and with no base that is the relative error.
            if (ch != ':') return UrlError::RelativeUrlWithoutBase;
            url_.scheme = std::move(buffer_);
            buffer_.clear();
            if (url_.scheme == "file") {
                state_ = State::File;
            } else if (special()) {
                state_ = State::SpecialAuthoritySlashes;
            } else if (remaining_starts_with('/')) {
                state_ = State::PathOrAuthority;
                ++p_;
            } else {
                // Anything else starts an opaque path, as in "mailto:".
                url_.has_opaque_path = true;
                state_ = State::OpaquePath;
            }
            return std::nullopt;
        case State::SpecialAuthoritySlashes:
            state_ = State::SpecialAuthorityIgnoreSlashes;
            // Exactly "//" is consumed here. Otherwise the character is read again by the next
            // state.
            if (ch == '/' && remaining_starts_with('/')) {
                ++p_;
            } else {
                --p_;
            }
            return std::nullopt;
        case State::SpecialAuthorityIgnoreSlashes:
            // Any number of slashes and backslashes is skipped, so "https:example.com" still
            // reaches the authority.
            if (ch != '/' && ch != '\\') {
                state_ = State::Authority;
                --p_;
            }
            return std::nullopt;
        case State::PathOrAuthority:
            if (ch == '/') {
                state_ = State::Authority;
            } else {
                state_ = State::Path;
                --p_;
            }
            return std::nullopt;
        case State::Authority:
            if (ch == '@') {
                // The earlier '@' was consumed from the buffer, so it is put back as "%40" in
                // front of the text read since. "a@b@h" therefore gets the username "a%40b".
                if (at_sign_seen_) buffer_.insert(0, "%40");
                at_sign_seen_ = true;
                for (char b : buffer_) {
                    // Only the first ':' of the whole userinfo separates username from password;
                    // later ones are encoded.
                    if (b == ':' && !password_token_seen_) {
                        password_token_seen_ = true;
                        continue;
                    }
                    append_encoded(password_token_seen_ ? url_.password : url_.username, static_cast<unsigned char>(b),
                                   Set::Userinfo);
                }
                buffer_.clear();
            } else if (ends_authority(ch)) {
                // An '@' with nothing after it, as in "user@/", is refused before the host is
                // looked at.
                if (at_sign_seen_ && buffer_.empty()) return UrlError::EmptyHost;
                // The buffer holds the raw text read since the last '@'. Winding back over it and
                // the current character leaves the position one before the host, and the loop's
                // increment then lands on the host's first character.
                p_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
                buffer_.clear();
                state_ = State::Host;
            } else {
                buffer_.push_back(static_cast<char>(ch));
            }
            return std::nullopt;
        case State::Host:
            if (ch == ':' && !inside_brackets_) {
                if (buffer_.empty()) return UrlError::EmptyHost;
                if (auto e = set_host(buffer_)) return e;
                buffer_.clear();
                state_ = State::Port;
            } else if (ends_authority(ch)) {
                --p_;
                // Non-special schemes may end with an empty host, which parse_opaque_host marks as
                // HostKind::Empty.
                if (special() && buffer_.empty()) return UrlError::EmptyHost;
                if (auto e = set_host(buffer_)) return e;
                buffer_.clear();
                state_ = State::PathStart;
            } else {
                if (ch == '[') inside_brackets_ = true;
                if (ch == ']') inside_brackets_ = false;
                buffer_.push_back(static_cast<char>(ch));
            }
            return std::nullopt;
        case State::Port:
            if (is_digit(ch)) {
                buffer_.push_back(static_cast<char>(ch));
                // Leading zeros aside, more than five digits are out of range.
                if (buffer_.size() > 5 && buffer_[0] == '0') buffer_.erase(0, 1);
                // For example "0000080" is trimmed to "00080" and reads as 80, while six
                // significant digits such as "100000" fail at once.
                if (buffer_.size() > 5) return UrlError::InvalidPort;
                return std::nullopt;
            }
            // Any other character after the digits, such as a letter or a space, is refused; only
            // the end of the authority falls through.
            if (!ends_authority(ch)) return UrlError::InvalidPort;
            if (!buffer_.empty()) {
                // At most five digits remain, so stoul cannot overflow; values from 65536 to 99999
                // are refused next.
                unsigned long port = std::stoul(buffer_);
                if (port > 65535) return UrlError::InvalidPort;
                // The comparison with the optional is false for schemes without a default, so
                // those keep any port, while a default port is stored as absent.
                if (default_port(url_.scheme) == port) {
                    url_.port.reset();
                } else {
                    url_.port = static_cast<uint16_t>(port);
                }
                buffer_.clear();
            }
            state_ = State::PathStart;
            // The terminator is read again by path start.
            --p_;
            return std::nullopt;
        case State::File:
            url_.scheme = "file";
            url_.host = "";
            url_.host_kind = HostKind::Empty;
            if (ch == '/' || ch == '\\') {
                state_ = State::FileSlash;
            } else {
                state_ = State::Path;
                --p_;
            }
            return std::nullopt;
        case State::FileSlash:
            if (ch == '/' || ch == '\\') {
                state_ = State::FileHost;
            } else {
                state_ = State::Path;
                --p_;
            }
            return std::nullopt;
        case State::FileHost:
            // The host runs up to a slash, backslash, '?', '#' or the end. ':' is not among these,
            // so a port is read as part of the host.
            if (ch == kEof || ch == '/' || ch == '\\' || ch == '?' || ch == '#') {
                --p_;
                if (is_windows_drive_letter(buffer_)) {
                    // The buffer is kept: it becomes the first path segment.
                    state_ = State::Path;
                } else if (buffer_.empty()) {
                    url_.host = "";
                    url_.host_kind = HostKind::Empty;
                    state_ = State::PathStart;
                } else {
                    if (auto e = set_host(buffer_)) return e;
                    // A host that lowercases to "localhost" is stored as empty.
                    if (url_.host == "localhost") {
                        url_.host = "";
                        url_.host_kind = HostKind::Empty;
                    }
                    buffer_.clear();
                    state_ = State::PathStart;
                }
            } else {
                buffer_.push_back(static_cast<char>(ch));
            }
            return std::nullopt;
        case State::PathStart:
            // Special schemes always have a path. One leading slash or backslash is consumed; any
            // other character is read again as the start of the first segment.
            if (special()) {
                state_ = State::Path;
                if (ch != '/' && ch != '\\') --p_;
            } else if (ch == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (ch == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            } else if (ch != kEof) {
                state_ = State::Path;
                if (ch != '/') --p_;
            }
            return std::nullopt;
        case State::Path: {
            const bool slash = ch == '/' || (special() && ch == '\\');
            if (ch == kEof || slash || ch == '?' || ch == '#') {
                // When a dot segment ends the path instead of a segment, an empty segment is
                // added. "/a/b/.." thus becomes ["a", ""], written "/a/", and "/a/." does the
                // same.
                if (is_double_dot(buffer_)) {
                    shorten_path();
                    if (!slash) url_.path.emplace_back();
                } else if (is_single_dot(buffer_)) {
                    if (!slash) url_.path.emplace_back();
                } else {
                    // Only the first segment of a file path has its '|' turned into ':'.
                    if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = ':';
                    url_.path.push_back(std::move(buffer_));
                }
                buffer_.clear();
                if (ch == '?') {
                    url_.query = "";
                    state_ = State::Query;
                } else if (ch == '#') {
                    url_.fragment = "";
                    state_ = State::Fragment;
                }
            } else {
                // Each character is encoded as it arrives. '%' is not in the path set, so existing
                // escapes pass through unchanged.
                append_encoded(buffer_, static_cast<unsigned char>(ch), Set::Path);
            }
            return std::nullopt;
        }
        case State::OpaquePath:
            if (ch == '?') {
                url_.query = "";
                state_ = State::Query;
            } else if (ch == '#') {
                url_.fragment = "";
                state_ = State::Fragment;
            } else if (ch == ' ') {
                // A space that would end the path once the query or fragment is removed.
                const int next = at(p_ + 1);
                url_.opaque_path += (next == '?' || next == '#') ? "%20" : " ";
            } else if (ch != kEof) {
                // In an opaque path only C0 controls and non-ASCII bytes are encoded; other spaces
                // stay, as in "mailto:a b".
                append_encoded(url_.opaque_path, static_cast<unsigned char>(ch), Set::C0Control);
            }
            return std::nullopt;
        case State::Query:
            // The query is collected raw and encoded only when it ends. For special schemes the
            // set also includes the apostrophe.
            if (ch == '#' || ch == kEof) {
                const Set set = special() ? Set::SpecialQuery : Set::Query;
                for (char b : buffer_) append_encoded(*url_.query, static_cast<unsigned char>(b), set);
                buffer_.clear();
                if (ch == '#') {
                    url_.fragment = "";
                    state_ = State::Fragment;
                }
            } else {
                buffer_.push_back(static_cast<char>(ch));
            }
            return std::nullopt;
        case State::Fragment:
            // The fragment set does not include '#', so a later '#' stays inside the fragment as
            // it is.
            if (ch != kEof) append_encoded(*url_.fragment, static_cast<unsigned char>(ch), Set::Fragment);
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

// Only these five schemes have a default port; file and every non-special scheme give nothing.
std::optional<uint16_t> default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

bool Url::is_special() const { return is_special_scheme(scheme); }

// A stored port always wins. Defaults are dropped at parse time, so this fallback supplies them
// again.
std::optional<uint16_t> Url::port_or_default() const { return port ? port : default_port(scheme); }

// Each segment gets a '/' in front, so an empty list gives "" and ["", "p"] gives "//p".
std::string Url::pathname() const {
    if (has_opaque_path) return opaque_path;
    std::string out;
    for (const auto& segment : path) {
        out.push_back('/');
        out += segment;
    }
    return out;
}

std::string Url::href() const {
    std::string out = scheme + ":";
    if (host) {
        out += "//";
        if (!username.empty() || !password.empty()) {
            out += username;
            if (!password.empty()) out += ":" + password;
            out.push_back('@');
        }
        out += *host;
        if (port) out += ":" + std::to_string(*port);
    } else if (!has_opaque_path && path.size() > 1 && path[0].empty()) {
        // Keeps "//" at the start of the path from reading as an authority.
        out += "/.";
    }
    out += pathname();
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

Result<Url, UrlError> parse(std::string_view input) {
    // The size check runs on the raw input, before any trimming.
    if (input.size() > std::numeric_limits<uint32_t>::max()) return err(UrlError::Overflow);
    // Leading and trailing C0 controls and spaces go, and every tab and newline.
    auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    std::string cleaned;
    cleaned.reserve(input.size());
    // Removing these bytes joins the text around them, so "ex\nample" reads as "example".
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
    return Parser(std::move(cleaned)).run();
}

std::string gateway_url_text(std::string_view gateway) {
    // The text comes back as a new string without being parsed, so its errors only show when parse
    // reads it.
    if (gateway.find("://") != std::string_view::npos) return std::string(gateway);
    return "https://" + std::string(gateway);
}

}  // namespace vesk::url
