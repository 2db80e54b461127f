// A small JSON reader for the token's own records (claims and header). Unlike a general
// JSON library it reports each error with its position, sees every occurrence of a
// repeated key, keeps integer literals apart from other numbers, and limits nesting.
#pragma once

#include "zarn/common/core/result.hpp"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarn::token {

// "{message} at line {line} column {column}".
struct JsonError {
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;
    std::string display() const;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

struct JsonMember;

// A fully read JSON value. Numbers keep their literal text.
struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    bool integer = false;  // a number without fraction or exponent
    std::string text;      // string contents, or the number's literal
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;

    // How the value is named in "invalid type: {}, expected {}".
    std::string unexpected() const;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

inline std::string invalid_type(const JsonValue& v, std::string_view expected) {
    return "invalid type: " + v.unexpected() + ", expected " + std::string(expected);
}

class JsonCursor {
public:
    // Arrays and objects may nest at most this deep minus one.
    static constexpr int kNestingBudget = 128;

    explicit JsonCursor(std::string_view text) : text_(text) {}

    // An error positioned after the last byte consumed.
    JsonError error(std::string message) const;

    // Skips whitespace and returns the next byte without consuming it, or -1 at the end.
    int peek();
    void bump() { ++pos_; }

    core::Result<void, JsonError> enter();
    void leave() { ++budget_; }

    // Reads one complete value.
    core::Result<JsonValue, JsonError> value();
    // Reads one complete value and drops it.
    core::Result<void, JsonError> skip() {
        ZARN_TRY(value());
        return {};
    }

    // After "{" (or a member): true with the key when another member follows, false
    // once "}" has been consumed. The ":" after the key is left for colon().
    core::Result<bool, JsonError> next_key(bool first, std::string& key);
    core::Result<void, JsonError> colon();
    // After "[" (or an element): true when another element follows, false once "]"
    // has been consumed.
    core::Result<bool, JsonError> next_element(bool first);

    // Only whitespace may follow the value.
    core::Result<void, JsonError> finish();

private:
    core::Result<std::string, JsonError> string();
    core::Result<JsonValue, JsonError> number();
    core::Result<void, JsonError> literal(std::string_view word);
    core::Result<unsigned, JsonError> hex4();

    std::string_view text_;
    std::size_t pos_ = 0;
    int budget_ = kNestingBudget;
};

// Reads a record in object form (keys matched exactly; other keys skipped; a repeated
// key refused) or in array form (exactly the fields in order). `field(i, value)` takes
// field i and returns an error message, or an empty text when the value is accepted.
// `required` lists the fields that must be present in object form, in checking order.
struct RecordShape {
    std::span<const std::string_view> names;
    std::span<const std::size_t> required;
    std::string_view struct_name;  // "Claims"
};
using FieldReader = std::function<std::string(std::size_t index, const JsonValue& value)>;
core::Result<void, JsonError> read_record(std::string_view json, const RecordShape& shape, const FieldReader& field);

}  // namespace zarn::token
