/*
 * Parses JSON by recursive descent with a JsonCursor, whose position pos_ each method advances and
 * whose depth budget enter() spends on every array or object. value() builds a JsonValue tree,
 * keeping numbers as their literal text and object members in document order, duplicates included;
 * read_record drives the same cursor over one record, an object or a positional array, handing
 * each field's value by index to a FieldReader callback. Errors carry the message plus the line
 * and column of pos_, and most failing paths step past the offending character first so the column
 * names it.
 */
#include "zarn/common/token/json_reader.hpp"

#include "zarn/common/core/text.hpp"
#include "zarn/common/core/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace zarn::token {
namespace {

// Only the four JSON whitespace characters; a form feed or vertical tab is an unexpected
// character.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// The only caller passes at most 0x10FFFF and never a surrogate, so four bytes suffice; e.g. 0xE9
// becomes C3 A9.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Whether a valid number literal that does not fit a double is too large (rather than
// too small, which reads as zero): the decimal exponent of its first significant digit
// decides.
bool too_large(std::string_view lit) {
    // Precondition: lit has already passed number(), so every character read below sits where the
    // grammar puts it.
    std::size_t i = lit[0] == '-' ? 1 : 0;
    while (i < lit.size() && lit[i] == '0') ++i;
    // adjusted ends as the decimal exponent of the first significant digit plus one: 1e400 gives 1
    // + 400, and 0.001e-400 gives -2 - 400.
    long long adjusted = 0;
    bool significant = false;
    while (i < lit.size() && is_digit(lit[i])) {
        ++adjusted;
        significant = true;
        ++i;
    }
    if (i < lit.size() && lit[i] == '.') {
        ++i;
        while (i < lit.size() && is_digit(lit[i])) {
            if (lit[i] != '0') significant = true;
            if (!significant) --adjusted;
            ++i;
        }
    }
    if (i < lit.size() && (lit[i] == 'e' || lit[i] == 'E')) {
        ++i;
        bool negative = lit[i] == '-';
        if (lit[i] == '+' || lit[i] == '-') ++i;
        long long e = 0;
        while (i < lit.size()) {
            // The cap keeps e from overflowing on an exponent with many digits; such an exponent
            // is far past the double range either way.
            e = std::min(e * 10 + (lit[i] - '0'), 1'000'000'000LL);
            ++i;
        }
        adjusted += negative ? -e : e;
    }
    // Only called after from_chars reported out of range, so a positive figure means overflow and
    // anything else underflow.
    return adjusted > 0;
}

}  // namespace

std::string JsonError::display() const { return core::fill("{} at line {} column {}", message, line, column); }

std::string JsonValue::unexpected() const {
    switch (type) {
        case Type::Null: return "null";
        case Type::Bool: return boolean ? "boolean `true`" : "boolean `false`";
        case Type::Number: {
            // Integers are shown as written; other numbers are reparsed and printed in shortest
            // form, so 1e2 shows as 100.0.
            if (integer) return "integer `" + text + "`";
            double d = 0;
            std::from_chars(text.data(), text.data() + text.size(), d);
            std::string shown = fmt::format("{}", d);
            // A literal too small for a double leaves d at 0, so it shows as floating point `0.0`.
            if (shown.find_first_of(".eEn") == std::string::npos) shown += ".0";
            return "floating point `" + shown + "`";
        }
        case Type::String: return "string \"" + text + "\"";
        case Type::Array: return "sequence";
        case Type::Object: return "map";
    }
    return {};
}

JsonError JsonCursor::error(std::string message) const {
    // The line is 1-based and the column counts bytes from the line start to pos_, so a failure
    // that stepped past the first character of a line reports column 1.
    std::size_t end = std::min(pos_, text_.size());
    std::size_t line = 1, line_start = 0;
    for (std::size_t i = 0; i < end; ++i)
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return JsonError{std::move(message), line, end - line_start};
}

int JsonCursor::peek() {
    while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
    // Returning the byte as unsigned char keeps bytes above 0x7F from colliding with -1, the end
    // marker.
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1;
}

core::Result<void, JsonError> JsonCursor::enter() {
    // Each nested array or object spends one unit; the error comes when the count reaches zero,
    // which bounds the recursion depth.
    if (--budget_ == 0) return core::Err{error("recursion limit exceeded")};
    return {};
}

core::Result<void, JsonError> JsonCursor::literal(std::string_view word) {
    for (char expected : word) {
        if (pos_ >= text_.size()) return core::Err{error("unexpected end of input")};
        // The mismatching byte is consumed, so the column points at it.
        if (text_[pos_++] != expected) return core::Err{error("expected a value")};
    }
    return {};
}

core::Result<unsigned, JsonError> JsonCursor::hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return core::Err{error("unexpected end of input")};
        char c = text_[pos_++];
        unsigned d;
        if (c >= '0' && c <= '9')
            d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f')
            d = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            d = static_cast<unsigned>(c - 'A' + 10);
        else
            return core::Err{error("invalid escape")};
        v = v * 16 + d;
    }
    return v;
}

core::Result<std::string, JsonError> JsonCursor::string() {
    // Precondition: pos_ is on the opening quote; value() and next_key() call this only after
    // seeing it.
    ++pos_;  // opening quote
    std::string out;
    while (true) {
        if (pos_ >= text_.size()) return core::Err{error("unexpected end of input")};
        auto c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return out;
        }
        // Raw bytes below 0x20 must be escaped, so an unescaped newline or tab inside a string
        // fails.
        if (c < 0x20) {
            ++pos_;
            return core::Err{error("control character in string")};
        }
        if (c >= 0x80) {
            const auto seq = core::utf8_sequence_at(
                std::span(reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()), pos_);
            // The sequence is copied only when utf8_sequence_at reports as many good bytes as its
            // width; otherwise the string fails.
            const std::size_t n = seq.good == seq.width ? seq.width : 0;
            if (n == 0) {
                ++pos_;
                return core::Err{error("invalid UTF-8 in string")};
            }
            out.append(text_.substr(pos_, n));
            pos_ += n;
            continue;
        }
        ++pos_;
        if (c != '\\') {
            out += static_cast<char>(c);
            continue;
        }
        if (pos_ >= text_.size()) return core::Err{error("unexpected end of input")};
        char e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                ZARN_TRY_ASSIGN(unsigned cp, hex4());
                if (cp >= 0xDC00 && cp <= 0xDFFF) return core::Err{error("invalid unicode escape")};
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                        return core::Err{error("invalid unicode escape")};
                    }
                    pos_ += 2;
                    ZARN_TRY_ASSIGN(unsigned low, hex4());
                    if (low < 0xDC00 || low > 0xDFFF) return core::Err{error("invalid unicode escape")};
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return core::Err{error("invalid escape")};
        }
    }
}

core::Result<JsonValue, JsonError> JsonCursor::number() {
    const std::size_t start = pos_;
    auto at = [&](std::size_t i) { return i < text_.size() ? static_cast<unsigned char>(text_[i]) : -1; };
    auto digits = [&]() {
        std::size_t from = pos_;
        while (is_digit(at(pos_))) ++pos_;
        return pos_ > from;
    };
    JsonValue v;
    v.type = JsonValue::Type::Number;
    // integer stays true only without a fraction or exponent, so -0 is an integer and 1.0 is not.
    v.integer = true;
    if (at(pos_) == '-') ++pos_;
    // A leading 0 ends the integer part, so in 01 the number is 0 and the 1 is left for the caller
    // to refuse.
    if (at(pos_) == '0') {
        ++pos_;
    } else if (!digits()) {
        // Steps past the offending character so the column names it; at the end of input there is
        // nothing to step over.
        if (pos_ < text_.size()) ++pos_;
        return core::Err{error("invalid number")};
    }
    if (at(pos_) == '.') {
        ++pos_;
        v.integer = false;
        if (!digits()) {
            if (pos_ < text_.size()) ++pos_;
            return core::Err{error("invalid number")};
        }
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        ++pos_;
        v.integer = false;
        if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
        if (!digits()) {
            if (pos_ < text_.size()) ++pos_;
            return core::Err{error("invalid number")};
        }
    }
    v.text = std::string(text_.substr(start, pos_ - start));
    if (!v.integer) {
        double d;
        auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
        // Overflow is an error, but a literal too small for a double still reads as a number.
        if (r.ec == std::errc::result_out_of_range && too_large(v.text)) return core::Err{error("number out of range")};
    }
    return v;
}

core::Result<JsonValue, JsonError> JsonCursor::value() {
    int c = peek();
    JsonValue v;
    switch (c) {
        case -1: return core::Err{error("unexpected end of input")};
        case 'n':
            ZARN_TRY(literal("null"));
            return v;
        case 't':
            ZARN_TRY(literal("true"));
            v.type = JsonValue::Type::Bool;
            v.boolean = true;
            return v;
        case 'f':
            ZARN_TRY(literal("false"));
            v.type = JsonValue::Type::Bool;
            return v;
        case '"': {
            ZARN_TRY_ASSIGN(v.text, string());
            v.type = JsonValue::Type::String;
            return v;
        }
        case '[': {
            ++pos_;
            ZARN_TRY(enter());
            v.type = JsonValue::Type::Array;
            for (bool first = true;; first = false) {
                ZARN_TRY_ASSIGN(bool more, next_element(first));
                if (!more) break;
                ZARN_TRY_ASSIGN(JsonValue item, value());
                v.items.push_back(std::move(item));
            }
            leave();
            return v;
        }
        case '{': {
            ++pos_;
            ZARN_TRY(enter());
            v.type = JsonValue::Type::Object;
            std::string key;
            for (bool first = true;; first = false) {
                ZARN_TRY_ASSIGN(bool more, next_key(first, key));
                if (!more) break;
                ZARN_TRY(colon());
                ZARN_TRY_ASSIGN(JsonValue item, value());
                // Members are appended in order without a duplicate check; read_record is where
                // repeated known fields are refused.
                v.members.push_back(JsonMember{std::move(key), std::move(item)});
            }
            leave();
            return v;
        }
        default:
            if (c == '-' || is_digit(c)) return number();
            // Any other byte cannot start a value; it is consumed so the column points at it.
            ++pos_;
            return core::Err{error("expected a value")};
    }
}

core::Result<bool, JsonError> JsonCursor::next_key(bool first, std::string& key) {
    int c = peek();
    if (c == '}') {
        ++pos_;
        return false;
    }
    if (!first) {
        if (c == -1) return core::Err{error("unexpected end of input")};
        ++pos_;
        // The separator is consumed before it is checked, so a wrong one is reported at its own
        // column.
        if (c != ',') return core::Err{error("expected `,` or `}`")};
        c = peek();
        if (c == '}') {
            ++pos_;
            // A comma directly before the closing brace is refused, e.g. {"a":1,}.
            return core::Err{error("trailing comma")};
        }
    }
    if (c == -1) return core::Err{error("unexpected end of input")};
    if (c != '"') {
        ++pos_;
        return core::Err{error("object key must be a string")};
    }
    ZARN_TRY_ASSIGN(key, string());
    return true;
}

core::Result<void, JsonError> JsonCursor::colon() {
    int c = peek();
    if (c == -1) return core::Err{error("unexpected end of input")};
    ++pos_;
    if (c != ':') return core::Err{error("expected `:`")};
    return {};
}

core::Result<bool, JsonError> JsonCursor::next_element(bool first) {
    int c = peek();
    if (c == ']') {
        ++pos_;
        return false;
    }
    if (c == -1) return core::Err{error("unexpected end of input")};
    // On the first call any byte but ] is left unconsumed for value() to parse.
    if (first) return true;
    ++pos_;
    if (c != ',') return core::Err{error("expected `,` or `]`")};
    c = peek();
    if (c == ']') {
        ++pos_;
        return core::Err{error("trailing comma")};
    }
    if (c == -1) return core::Err{error("unexpected end of input")};
    return true;
}

core::Result<void, JsonError> JsonCursor::finish() {
    if (peek() == -1) return {};
    ++pos_;
    // Only whitespace may follow the top-level value; e.g. {} x fails at the x.
    return core::Err{error("trailing characters")};
}

core::Result<void, JsonError> read_record(std::string_view json, const RecordShape& shape, const FieldReader& field) {
    JsonCursor c(json);
    const std::size_t n = shape.names.size();
    // The first non-whitespace byte picks the record's shape: an object read by key, an array read
    // by position, anything else a type error.
    int first_byte = c.peek();
    if (first_byte == '{') {
        c.bump();
        ZARN_TRY(c.enter());
        std::vector<bool> seen(n, false);
        std::string key;
        for (bool first = true;; first = false) {
            ZARN_TRY_ASSIGN(bool more, c.next_key(first, key));
            if (!more) break;
            auto it = std::find(shape.names.begin(), shape.names.end(), key);
            if (it == shape.names.end()) {
                ZARN_TRY(c.colon());
                // Unknown keys are skipped whole; only known keys are tracked in seen, so a
                // repeated unknown key passes.
                ZARN_TRY(c.skip());
                continue;
            }
            auto index = static_cast<std::size_t>(it - shape.names.begin());
            // The repeat is caught right after its key, before the colon or value are read, so the
            // error sits just past the key.
            if (seen[index]) return core::Err{c.error(core::fill("duplicate field `{}`", key))};
            ZARN_TRY(c.colon());
            ZARN_TRY_ASSIGN(JsonValue v, c.value());
            // Marked before the reader runs; a failing reader ends the parse anyway.
            seen[index] = true;
            std::string problem = field(index, v);
            if (!problem.empty()) return core::Err{c.error(std::move(problem))};
        }
        c.leave();
        // Required fields are checked only after the closing brace, so a missing one is reported
        // at the end of the object.
        for (std::size_t r : shape.required)
            if (!seen[r]) return core::Err{c.error(core::fill("missing field `{}`", shape.names[r]))};
    } else if (first_byte == '[') {
        c.bump();
        ZARN_TRY(c.enter());
        // The array form takes exactly n values in shape order, element i going to field i.
        for (std::size_t i = 0; i < n; ++i) {
            ZARN_TRY_ASSIGN(bool more, c.next_element(i == 0));
            if (!more) {
                // E.g. ["u"] for a 12-field shape stops at i = 1 and reports invalid length 1.
                return core::Err{c.error(
                    core::fill("invalid length {}, expected struct {} with {} elements", i, shape.struct_name, n))};
            }
            ZARN_TRY_ASSIGN(JsonValue v, c.value());
            std::string problem = field(i, v);
            if (!problem.empty()) return core::Err{c.error(std::move(problem))};
        }
        int end = c.peek();
        if (end == -1) return core::Err{c.error("unexpected end of input")};
        c.bump();
        // An extra element shows up here as a comma where ] belongs.
        if (end != ']') return core::Err{c.error("trailing characters")};
        c.leave();
    } else if (first_byte == -1) {
        return core::Err{c.error("unexpected end of input")};
    } else {
        ZARN_TRY_ASSIGN(JsonValue v, c.value());
        // Any other value is still parsed, so its description can name what was found; a parse
        // failure in it is reported instead.
        return core::Err{c.error(invalid_type(v, core::fill("struct {}", shape.struct_name)))};
    }
    // Both accepted shapes end by refusing anything but whitespace after the record.
    return c.finish();
}

}  // namespace zarn::token
