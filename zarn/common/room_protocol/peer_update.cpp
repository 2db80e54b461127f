/*
 * Turns the buffered key/value entries of a "PeerUpdated" map into one of four PeerUpdate
 * alternatives, and writes an update back as flat entries. Reading first finds the "kind" tag
 * anywhere among the entries and picks that variant's BufferedShape. It then feeds the remaining
 * entries to a per-variant callback keyed by field index. kPeerUpdateKinds, kShapes, the switch in
 * read_peer_update and the variant's alternatives all share one index, which
 * write_peer_update_entries takes from update.v.index().
 */
#include "zarn/common/room_protocol/peer_update.hpp"

#include "zarn/common/msgpack/utf8.hpp"

namespace zarn::room_protocol {

using msgpack::BufferedShape;
using msgpack::Value;
namespace expect = msgpack::expect;

// Position is the variant index: writing looks up update.v.index() here, so reordering this table
// apart from the variant would mislabel every update.
const std::string_view kPeerUpdateKinds[4] = {"UserDataChanged", "MediaStarted", "MediaStopped", "TagsChanged"};

namespace {

constexpr std::string_view kUserDataFields[] = {"user_data"};
constexpr std::string_view kMediaStartedFields[] = {"media", "properties"};
constexpr std::string_view kMediaStoppedFields[] = {"media_id"};
constexpr std::string_view kTagsFields[] = {"tags"};

const BufferedShape kShapes[4] = {
    {"struct variant PeerUpdate::UserDataChanged", kUserDataFields},
    {"struct variant PeerUpdate::MediaStarted", kMediaStartedFields},
    {"struct variant PeerUpdate::MediaStopped", kMediaStoppedFields},
    {"struct variant PeerUpdate::TagsChanged", kTagsFields},
};

// A tag is either a name, matched by match_peer_update_kind, or an index below 4. For example, 2
// selects MediaStopped, while 4 fails as an invalid value; any other kind of value is an invalid
// type.
Decoded<std::size_t> read_kind(const Value& v) {
    if (v.is_text_or_bytes()) return match_peer_update_kind(v.data);
    if (v.is_index()) {
        if (v.uint >= 4) return core::Err{msgpack::invalid_value(msgpack::describe(v), expect::variant_index(4))};
        return static_cast<std::size_t>(v.uint);
    }
    return core::Err{msgpack::invalid_type(msgpack::describe(v), expect::kVariantIdentifier)};
}

}  // namespace

Decoded<std::size_t> match_peer_update_kind(msgpack::ByteView name) {
    const std::string_view text(reinterpret_cast<const char*>(name.data()), name.size());
    // Compares the raw bytes as text, so both str and bin keys can name a variant.
    for (std::size_t i = 0; i < 4; ++i) {
        if (kPeerUpdateKinds[i] == text) return i;
    }
    return core::Err{msgpack::unknown_variant(msgpack::utf8_lossy(name), kPeerUpdateKinds)};
}

Decoded<PeerUpdate> read_peer_update(std::span<const Value> entries) {
    std::optional<std::size_t> kind;
    std::vector<std::size_t> positions;
    // Steps over key/value pairs; with an odd count the trailing unpaired key is never looked at.
    for (std::size_t i = 0; i + 1 < entries.size(); i += 2) {
        const Value& key = entries[i];
        if (key.is_text_or_bytes() && key.text() == "kind") {
            if (kind) return core::Err{msgpack::duplicate_field("kind")};
            ZARN_TRY_ASSIGN(kind, read_kind(entries[i + 1]));
            continue;
        }
        // Only the key's position is kept; its value is entries[i + 1].
        positions.push_back(i);
    }
    if (!kind) return core::Err{msgpack::missing_field("kind")};

    // The variant's fields come from the entries other than the tag, in order.
    const BufferedShape& shape = kShapes[*kind];
    PeerUpdate out;
    std::uint32_t seen = 0;
    auto field = [&](std::size_t f, const Value& v) -> Decoded<void> {
        switch (*kind) {
            case 0: {
                PeerUpdate::UserDataChanged u;
                ZARN_TRY_ASSIGN(u.user_data, msgpack::value_byte_string(v));
                out.v = std::move(u);
                return {};
            }
            case 1: {
                // MediaStarted's two fields arrive in separate calls, so the alternative is
                // created once and then filled in place; the single-field variants simply replace
                // out.v.
                if (!std::holds_alternative<PeerUpdate::MediaStarted>(out.v)) out.v = PeerUpdate::MediaStarted{};
                auto& m = std::get<PeerUpdate::MediaStarted>(out.v);
                if (f == 0) {
                    ZARN_TRY_ASSIGN(m.media, decode_media(v));
                } else {
                    ZARN_TRY_ASSIGN(m.properties, decode_property_value(v));
                }
                return {};
            }
            case 2: {
                // Bounded to 0xffff before the narrowing cast, so the uint16 media_id cannot wrap.
                ZARN_TRY_ASSIGN(const std::uint64_t id, msgpack::value_uint(v, 0xffff, expect::kU16));
                out.v = PeerUpdate::MediaStopped{static_cast<std::uint16_t>(id)};
                return {};
            }
            default: {
                PeerUpdate::TagsChanged t;
                ZARN_TRY_ASSIGN(t.tags, decode_text_list(v));
                out.v = std::move(t);
                return {};
            }
        }
    };
    for (std::size_t pos : positions) {
        ZARN_TRY_ASSIGN(const std::size_t idx, msgpack::detail::buffered_field_key(entries[pos], shape.fields));
        // Keys outside the variant's field list are skipped, not rejected.
        if (idx == msgpack::kUnknownKey) continue;
        // seen holds one bit per field index. It catches a repeated field here and later tells
        // buffered_missing which fields arrived.
        if (seen & (1u << idx)) return core::Err{msgpack::duplicate_field(shape.fields[idx])};
        seen |= 1u << idx;
        ZARN_TRY(field(idx, entries[pos + 1]));
    }
    ZARN_TRY(msgpack::detail::buffered_missing(shape, seen));
    return out;
}

std::size_t write_peer_update_entries(const PeerUpdate& update, ByteBuf& out) {
    msgpack::write_str(out, "kind");
    msgpack::write_str(out, kPeerUpdateKinds[update.v.index()]);
    if (const auto* u = std::get_if<PeerUpdate::UserDataChanged>(&update.v)) {
        msgpack::write_str(out, "user_data");
        msgpack::write_bin(out, u->user_data);
    } else if (const auto* m = std::get_if<PeerUpdate::MediaStarted>(&update.v)) {
        msgpack::write_str(out, "media");
        encode_media(m->media, out);
        msgpack::write_str(out, "properties");
        encode_property_value(m->properties, out);
        // "kind" with its name plus two fields make 6 keys and values; every other alternative has
        // one field, hence the 4 below.
        return 6;
    } else if (const auto* s = std::get_if<PeerUpdate::MediaStopped>(&update.v)) {
        msgpack::write_str(out, "media_id");
        msgpack::write_uint(out, s->media_id);
    } else if (const auto* t = std::get_if<PeerUpdate::TagsChanged>(&update.v)) {
        msgpack::write_str(out, "tags");
        msgpack::write_array_header(out, t->tags.size());
        for (const auto& tag : t->tags) msgpack::write_str(out, tag);
    }
    return 4;
}

}  // namespace zarn::room_protocol
