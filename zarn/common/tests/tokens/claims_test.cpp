/*
 * Tests read_claims, which parses claims JSON in two shapes: an object keyed by field name that
 * skips unknown keys, or a 12-element array in field order. rid, aud and sub take one value or
 * many. The enumerated fields accept a name, an array of names, or an object mapping one name to
 * null. An error carries a message plus a line and column, which display joins. The tests pin the
 * exact texts, UTF-8 checks and a nesting limit, then cover find_room_id, has_audience, server_uri
 * and is_similar on parsed claims.
 */
#include "zarn/common/token/claims.hpp"

#include <gtest/gtest.h>

#include <string>

using namespace zarn::token;

namespace {

// Records a test failure, with the error text, when the JSON is refused. It then returns a default
// Claims so the test can go on.
Claims read_ok(const std::string& json) {
    auto r = read_claims(json);
    EXPECT_TRUE(r) << json << "\n" << (r ? "" : r.error().display());
    return r ? *r : Claims{};
}

// Opening brackets followed by as many closing ones, e.g. 3 gives "[[[]]]".
std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace

TEST(ClaimsRead, MinimalObjectLeavesOptionalFieldsAbsent) {
    Claims c = read_ok(R"({"uid":"user-1","rid":"room-a"})");
    EXPECT_EQ(c.uid, "user-1");
    ASSERT_TRUE(c.rid.one());
    EXPECT_EQ(*c.rid.one(), "room-a");
    EXPECT_FALSE(c.cid || c.nsp || c.adr || c.ups || c.sub || c.aud || c.exp || c.nbf || c.tgs || c.tsp);
    // With no name asked for, the single room id is returned.
    EXPECT_EQ(c.find_room_id(std::nullopt), "room-a");
}

TEST(ClaimsRead, EveryFieldInObjectAndArrayForm) {
    const std::string object = R"({
        "uid": "u\u0069", "cid": "c", "rid": ["r1", "r2"], "nsp": "n", "adr": "sfu.test:4433",
        "ups": "p", "sub": "connect", "aud": ["sfu", {"gateway": null}], "exp": 1700000000,
        "nbf": -1, "tgs": ["t1", "t2"], "tsp": 0, "extra": {"deep": [1, {"x": null}]}, "more": [true]
    })";
    // The same twelve fields by position: uid, cid, rid, nsp, adr, ups, sub, aud, exp, nbf, tgs,
    // tsp.
    const std::string array =
        R"(["ui", "c", ["r1", "r2"], "n", "sfu.test:4433", "p", "connect", ["sfu", "gateway"], 1700000000, -1, ["t1", "t2"], 0])";
    for (const auto& json : {object, array}) {
        Claims c = read_ok(json);
        EXPECT_EQ(c.uid, "ui");
        EXPECT_EQ(c.cid, "c");
        ASSERT_TRUE(c.rid.many());
        EXPECT_EQ(*c.rid.many(), (std::vector<std::string>{"r1", "r2"}));
        EXPECT_EQ(c.nsp, "n");
        EXPECT_EQ(c.adr, "sfu.test:4433");
        EXPECT_EQ(c.ups, "p");
        ASSERT_TRUE(c.sub && c.sub->one());
        ASSERT_TRUE(c.aud && c.aud->many());
        EXPECT_EQ(*c.aud->many(), (std::vector<Audience>{Audience::Sfu, Audience::Gateway}));
        EXPECT_EQ(c.exp, Timestamp::from_unix(1700000000));
        EXPECT_EQ(c.nbf->display(), "1969-12-31T23:59:59Z");
        EXPECT_EQ(c.tgs, (std::vector<std::string>{"t1", "t2"}));
        EXPECT_EQ(c.tsp, Timestamp::from_unix(0));
    }
    // Nulls are absent in both forms.
    Claims n = read_ok(R"(["u", null, "r", null, null, null, null, null, null, null, null, null])");
    EXPECT_FALSE(n.cid || n.sub || n.aud || n.exp || n.tgs || n.tsp);
    n = read_ok(R"({"uid":"u","rid":"r","exp":null,"aud":null,"tgs":null,"sub":null})");
    EXPECT_FALSE(n.exp || n.aud || n.tgs || n.sub);
}

TEST(ClaimsRead, EnumerationAndOneOrManyShapes) {
    struct Case {
        const char* extra;
        bool ok;
    };
    // Accepted shapes are a single name, an array (empty or with repeats) or a one-entry object
    // whose value is null. Names are case-sensitive, and any other shape, including a mixed array,
    // fails.
    const Case cases[] = {
        {R"("aud":"sfu")", true},
        {R"("aud":["gateway","sfu"])", true},
        {R"("aud":{"sfu":null})", true},
        {R"("aud":[])", true},
        {R"("sub":[])", true},
        {R"("sub":["connect","connect"])", true},
        {R"("sub":{"connect":null})", true},
        {R"("aud":"SFU")", false},
        {R"("aud":{"sfu":1})", false},
        {R"("aud":{"sfu":null,"gateway":null})", false},
        {R"("aud":["sfu",5])", false},
        {R"("sub":"Connect")", false},
        {R"("sub":"disconnect")", false},
        {R"("rid":7,"x":0)", false},
        {R"("rid":["a",null])", false},
    };
    for (const auto& c : cases) {
        std::string extra = c.extra;
        // Cases that set rid themselves close the object. The others get a valid rid appended, so
        // only the field under test can fail.
        std::string json = R"({"uid":"u",)" + extra + (extra.starts_with("\"rid\"") ? "}" : R"(,"rid":"r"})");
        auto r = read_claims(json);
        EXPECT_EQ(r.ok(), c.ok) << json;
        if (!r) {
            // message is the text without the position that display appends.
            EXPECT_TRUE(r.error().message == "data did not match any variant of untagged enum OneOrMany")
                << r.error().display();
        }
    }
}

TEST(ClaimsRead, ErrorTextsWithPositions) {
    struct Case {
        std::string json;
        std::string error;
    };
    // Columns count from 1 at the point where the reader fails. For example, the duplicate uid is
    // reported at column 26, the closing quote of the second "uid" key, and a missing field at the
    // closing brace. Floats are refused even when integral. Integers outside Timestamp's range,
    // even past 64 bits, are refused with their digits as written. An array of 13 fails as
    // trailing characters at its extra element.
    const Case cases[] = {
        {R"({"uid":"u"})", "missing field `rid` at line 1 column 11"},
        {R"({"rid":"r"})", "missing field `uid` at line 1 column 11"},
        {"{}", "missing field `uid` at line 1 column 2"},
        {"{\n  \"uid\": \"u\"\n}", "missing field `rid` at line 3 column 1"},
        {R"({"uid":"u","rid":"r","uid":"v"})", "duplicate field `uid` at line 1 column 26"},
        {R"({"cid":null,"cid":"x","uid":"u","rid":"r"})", "duplicate field `cid` at line 1 column 17"},
        {R"({"uid":"u","rid":5})", "data did not match any variant of untagged enum OneOrMany at line 1 column 18"},
        {R"({"uid":null,"rid":"r"})", "invalid type: null, expected a string at line 1 column 11"},
        {R"({"uid":1,"rid":"r"})", "invalid type: integer `1`, expected a string at line 1 column 8"},
        {R"({"uid":"u","rid":"r","exp":1.0})", "invalid type: floating point `1.0`, expected a unix timestamp in seconds at line 1 column 30"},
        {R"({"uid":"u","rid":"r","exp":1e3})", "invalid type: floating point `1000.0`, expected a unix timestamp in seconds at line 1 column 30"},
        {R"({"uid":"u","rid":"r","exp":"123"})", "invalid type: string \"123\", expected a unix timestamp in seconds at line 1 column 32"},
        {R"({"uid":"u","rid":"r","nbf":true})", "invalid type: boolean `true`, expected a unix timestamp in seconds at line 1 column 31"},
        {R"({"uid":"u","rid":"r","exp":253402300800})", "value is not a legal timestamp: 253402300800 at line 1 column 39"},
        {R"({"uid":"u","rid":"r","tsp":-377705116801})", "value is not a legal timestamp: -377705116801 at line 1 column 40"},
        {R"({"uid":"u","rid":"r","exp":99999999999999999999})", "value is not a legal timestamp: 99999999999999999999 at line 1 column 47"},
        {R"({"uid":"u","rid":"r","tgs":"t"})", "invalid type: string \"t\", expected a sequence at line 1 column 30"},
        {R"({"uid":"u","rid":"r","tgs":["a",2]})", "invalid type: integer `2`, expected a string at line 1 column 34"},
        {R"("claims")", "invalid type: string \"claims\", expected struct Claims at line 1 column 8"},
        {"5", "invalid type: integer `5`, expected struct Claims at line 1 column 1"},
        {"null", "invalid type: null, expected struct Claims at line 1 column 4"},
        {R"(["u",null,"r",null,null,null,null,null,null,null,null])", "invalid length 11, expected struct Claims with 12 elements at line 1 column 54"},
        {"[]", "invalid length 0, expected struct Claims with 12 elements at line 1 column 2"},
        {R"(["u",null,"r",null,null,null,null,null,null,null,null,null,null])", "trailing characters at line 1 column 59"},
        {R"({"uid":"u","rid":"r"} x)", "trailing characters at line 1 column 23"},
        {R"({"uid":"u","rid":"r"}{})", "trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases) {
        auto r = read_claims(c.json);
        ASSERT_FALSE(r) << c.json;
        EXPECT_EQ(r.error().display(), c.error) << c.json;
    }
}

TEST(ClaimsRead, SyntaxErrorsFailWithAPosition) {
    // Each kind of malformed JSON must fail with a position: a missing value, a lone surrogate
    // escape, a control or invalid byte in a string, a leading zero, or an out-of-range float.
    const char* cases[] = {
        "",
        "{",
        R"({"uid":"u",})",
        R"({"uid" "u"})",
        R"({"uid":"u" "rid":"r"})",
        R"({uid:"u"})",
        R"({"uid":"\x"})",
        R"({"uid":"\ud800"})",
        "{\"uid\":\"a\x01\"}",
        "{\"uid\":\"\xff\"}",
        R"({"uid":"u","rid":"r","x":01})",
        R"({"uid":"u","rid":"r","x":1.})",
        R"({"uid":"u","rid":"r","x":1e999})",
        R"({"uid":"u","rid":"r","x":[1,]})",
        R"({"uid":"u","rid":"r","x":tru})",
    };
    for (const char* json : cases) {
        auto r = read_claims(json);
        ASSERT_FALSE(r) << json;
        EXPECT_NE(r.error().display().find(" at line 1 column "), std::string::npos) << r.error().display();
    }
    // Escapes, surrogate pairs and multi-byte text are read as written.
    Claims c = read_ok(R"({"uid":"\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","rid":"é"})");
    EXPECT_EQ(c.uid, "\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(*c.rid.one(), "\xc3\xa9");
}

TEST(ClaimsRead, TextIsWellFormedUtf8) {
    // Each refusal names the column of the byte that starts the bad sequence.
    struct Case {
        std::string bytes;  // inside the "uid" string
        const char* error;  // empty: accepted
    };
    // The prefix {"uid":" is 8 bytes, so the first string byte is column 9. In "ab\xc0\xaf" the
    // bad lead byte is column 11.
    const Case cases[] = {
        {"caf\xc3\xa9 \xf0\x9f\x8e\xa4 \xf4\x8f\xbf\xbf", ""},
        {"\xff", "invalid UTF-8 in string at line 1 column 9"},
        {"ab\xc0\xaf", "invalid UTF-8 in string at line 1 column 11"},       // overlong
        {"\xe0\x9f\xbf", "invalid UTF-8 in string at line 1 column 9"},     // overlong
        {"\xed\xa0\x80", "invalid UTF-8 in string at line 1 column 9"},     // surrogate
        {"\xf4\x90\x80\x80", "invalid UTF-8 in string at line 1 column 9"},  // above U+10FFFF
        {"x\xe2\x82", "invalid UTF-8 in string at line 1 column 10"},         // cut short by the quote
        {"\x80", "invalid UTF-8 in string at line 1 column 9"},              // a lone continuation
    };
    for (const auto& c : cases) {
        const std::string json = "{\"uid\":\"" + c.bytes + "\",\"rid\":\"r\"}";
        auto r = read_claims(json);
        // An empty error text marks a case that must be accepted with uid kept byte for byte.
        if (*c.error == 0) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(r->uid, c.bytes);
        } else {
            ASSERT_FALSE(r) << c.bytes;
            EXPECT_EQ(r.error().display(), c.error) << c.bytes;
        }
    }
}

TEST(ClaimsRead, NestingBudget) {
    // The record's object is the first level; 127 levels are allowed, 128 are not.
    auto at_depth = [](int levels) {
        return R"({"uid":"u","rid":"r","x":)" + nested_arrays(levels - 1) + "}";
    };
    EXPECT_TRUE(read_claims(at_depth(127)));
    auto r = read_claims(at_depth(128));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "recursion limit exceeded at line 1 column 152");
    // Very deep input fails early instead of exhausting the stack.
    EXPECT_FALSE(read_claims(R"({"x":)" + nested_arrays(100000) + "}"));
    EXPECT_FALSE(read_claims(nested_arrays(200)));
}

TEST(ClaimsAccessors, FindRoomId) {
    struct Case {
        const char* rid;
        std::optional<std::string_view> name;
        std::optional<std::string> expected;
    };
    // Without a name, an id is returned only when rid holds exactly one. With a name, that exact,
    // case-sensitive id is returned only when rid contains it.
    const Case cases[] = {
        {R"("a")", std::nullopt, "a"},
        {R"(["a"])", std::nullopt, "a"},
        {R"([])", std::nullopt, std::nullopt},
        {R"(["a","b"])", std::nullopt, std::nullopt},
        {R"(["a","b"])", "b", "b"},
        {R"(["a","b"])", "B", std::nullopt},
        {R"("a")", "a", "a"},
        {R"("a")", "b", std::nullopt},
        {R"([])", "a", std::nullopt},
    };
    for (const auto& c : cases) {
        Claims claims = read_ok(std::string(R"({"uid":"u","rid":)") + c.rid + "}");
        EXPECT_EQ(claims.find_room_id(c.name), c.expected) << c.rid << " " << c.name.value_or("-");
    }
}

TEST(ClaimsAccessors, AudienceAndServerUri) {
    Claims none = read_ok(R"({"uid":"u","rid":"r"})");
    // The second argument is the answer when aud is absent. Once aud is present, even empty, only
    // its entries count.
    EXPECT_TRUE(none.has_audience(Audience::Gateway, true));
    EXPECT_FALSE(none.has_audience(Audience::Sfu, false));
    EXPECT_FALSE(none.server_uri());

    Claims sfu = read_ok(R"({"uid":"u","rid":"r","aud":"sfu","adr":"media.test:4433"})");
    EXPECT_TRUE(sfu.has_audience(Audience::Sfu, false));
    EXPECT_FALSE(sfu.has_audience(Audience::Gateway, true));
    // The address becomes an https URI split into host and port, with "/" as the path when none is
    // given.
    auto uri = sfu.server_uri();
    ASSERT_TRUE(uri);
    EXPECT_EQ(uri->scheme, "https");
    EXPECT_EQ(uri->authority, "media.test:4433");
    EXPECT_EQ(uri->host, "media.test");
    EXPECT_EQ(uri->port, 4433);
    EXPECT_EQ(uri->text(), "https://media.test:4433/");

    Claims both = read_ok(R"({"uid":"u","rid":"r","aud":["gateway","sfu"]})");
    EXPECT_TRUE(both.has_audience(Audience::Sfu, false));
    EXPECT_TRUE(both.has_audience(Audience::Gateway, false));
    Claims empty = read_ok(R"({"uid":"u","rid":"r","aud":[]})");
    EXPECT_FALSE(empty.has_audience(Audience::Sfu, true));

    struct UriCase {
        const char* adr;
        const char* text;  // null when absent
    };
    // A query right after the host gets the default path inserted before it. Refused: empty text;
    // an empty, out-of-range or non-numeric port; a space or control character; a fragment; a
    // malformed bracketed host; a missing host.
    const UriCase uris[] = {
        {"127.0.0.1", "https://127.0.0.1/"},
        {"[::1]:4433/path?q=1", "https://[::1]:4433/path?q=1"},
        {"host?x=1", "https://host/?x=1"},
        {"", nullptr},
        {"host:", nullptr},
        {"host:65536", nullptr},
        {"host:44a", nullptr},
        {"ho st", nullptr},
        {"host/\x01", nullptr},
        {"host#frag", nullptr},
        {"[zz]:1", nullptr},
        {":4433", nullptr},
    };
    for (const auto& c : uris) {
        Claims claims;
        claims.adr = c.adr;
        auto u = claims.server_uri();
        if (c.text) {
            ASSERT_TRUE(u) << c.adr;
            EXPECT_EQ(u->text(), c.text);
        } else {
            EXPECT_FALSE(u) << c.adr;
        }
    }
}

TEST(ClaimsAccessors, IsSimilar) {
    // exp, nbf and tsp may differ, or be absent on one side, and the claims stay similar.
    const std::string base = R"("uid":"u","cid":"c","rid":["r"],"aud":["sfu"],"sub":["connect"],"tgs":["t"])";
    Claims a = read_ok("{" + base + R"(,"exp":100,"nbf":1,"tsp":5})");
    EXPECT_TRUE(a.is_similar(read_ok("{" + base + R"(,"exp":200,"nbf":2})")));
    EXPECT_TRUE(a.is_similar(a));

    struct Case {
        const char* json;
    };
    // Every other field must match, shape included. A single id against a one-element array, a
    // repeated entry, an empty tgs against an absent one, or a missing cid each makes the claims
    // dissimilar.
    const Case differing[] = {
        {R"({"uid":"v","cid":"c","rid":["r"],"aud":["sfu"],"sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","rid":["r"],"aud":["sfu"],"sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":"r","aud":["sfu"],"sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"nsp":"n","aud":["sfu"],"sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"adr":"a","aud":["sfu"],"sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"ups":"p","aud":["sfu"],"sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"aud":"sfu","sub":["connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"aud":["sfu"],"sub":["connect","connect"],"tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"aud":["sfu"],"sub":"connect","tgs":["t"]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"aud":["sfu"],"sub":["connect"],"tgs":[]})"},
        {R"({"uid":"u","cid":"c","rid":["r"],"aud":["sfu"],"sub":["connect"]})"},
    };
    // Checked in both directions, so the comparison is symmetric for these cases.
    for (const auto& c : differing) {
        Claims b = read_ok(c.json);
        EXPECT_FALSE(a.is_similar(b)) << c.json;
        EXPECT_FALSE(b.is_similar(a)) << c.json;
    }
}
