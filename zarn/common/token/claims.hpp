// The claims of a room token: which rooms, on which media server, for which audience
// and for how long.
#pragma once

#include "zarn/common/core/result.hpp"
#include "zarn/common/token/json_reader.hpp"
#include "zarn/common/token/time.hpp"
#include "zarn/common/token/uri.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zarn::token {

// A single element or a list of elements; the two shapes stay distinct.
template <class T>
struct OneOrMany {
    std::variant<T, std::vector<T>> value;

    bool is_one() const { return value.index() == 0; }
    const T* one() const { return std::get_if<0>(&value); }
    const std::vector<T>* many() const { return std::get_if<1>(&value); }
    bool contains(const T& x) const {
        if (const T* o = one()) return *o == x;
        for (const T& e : *many())
            if (e == x) return true;
        return false;
    }
    friend bool operator==(const OneOrMany&, const OneOrMany&) = default;
};

enum class Subject { Connect };
enum class Audience { Sfu = 0, Gateway = 1 };

struct Claims {
    std::string uid;
    std::optional<std::string> cid;
    OneOrMany<std::string> rid;
    std::optional<std::string> nsp;
    std::optional<std::string> adr;
    std::optional<std::string> ups;
    std::optional<OneOrMany<Subject>> sub;
    std::optional<OneOrMany<Audience>> aud;
    std::optional<Timestamp> exp;
    std::optional<Timestamp> nbf;
    std::optional<std::vector<std::string>> tgs;
    std::optional<Timestamp> tsp;

    // With a room name: that name when `rid` holds it (exact match). Without: the only
    // id of `rid` (a single value or a one-element list).
    std::optional<std::string> find_room_id(std::optional<std::string_view> room_name) const;
    // "https://" followed by `adr`, when that parses as a URI.
    std::optional<HttpUri> server_uri() const;
    // `if_absent` without `aud`; otherwise whether `aud` names the audience.
    bool has_audience(Audience audience, bool if_absent) const;
    // Equal in everything but `exp`, `nbf` and `tsp`.
    bool is_similar(const Claims& other) const;

    friend bool operator==(const Claims&, const Claims&) = default;
};

// Reads claims from the JSON of a token's payload.
core::Result<Claims, JsonError> read_claims(std::string_view json);

}  // namespace zarn::token
