/*
 * Builds and opens the encrypted envelopes of messages, user data and voice datagrams. Without a
 * sender salt the seal functions copy the input unchanged; otherwise they write the envelope magic
 * and an array header (plus the salt for user data), then `seal` appends the counter and a binary
 * field holding ciphertext and tag, authenticating every byte from the chosen start up to the
 * payload. Opening walks the same layout through an `EnvelopeReader`: `parse_envelope` and
 * `read_sender_salt` step over the header, and `open` decrypts into `out`. For datagrams,
 * `begin_datagram_open` returns the reader and write offset that opening the payload continues
 * from, and `finish_datagram_open` then writes the value count into the reserved header.
 */
#include "uvo/crypto/envelopes.hpp"

#include "uvo/crypto/wire.hpp"

#include <cstring>
#include <limits>

namespace uvo::crypto {

using zarn::core::Err;

namespace {

// Errors built once and returned by value; write failures on `out` report `UnexpectedEnd`,
// malformed input reports `InvalidFormat`.
constexpr CryptoError kInvalidFormat{CryptoError::Kind::InvalidFormat};
constexpr CryptoError kUnexpectedEnd{CryptoError::Kind::UnexpectedEnd};
constexpr CryptoError kAuthenticationFailed{CryptoError::Kind::AuthenticationFailed};

// Advances the counter of `kind` and returns the value to use. A counter that has reached
// its last value is never advanced again: wrapping would reuse a nonce under the same key.
CryptoResult<std::uint32_t> next_counter(EncryptionState& state, PayloadKind kind) {
    std::uint32_t& counter = state.counters[static_cast<std::size_t>(kind)];
    // An exhausted counter is reported as an authentication failure, and nothing is sealed.
    if (counter == std::numeric_limits<std::uint32_t>::max()) return Err{kAuthenticationFailed};
    // Pre-increment, so a fresh counter of 0 hands out 1, and the stored value always equals the
    // last one used.
    return ++counter;
}

CryptoResult<std::size_t> copy_plain(std::span<const std::uint8_t> input, std::span<std::uint8_t> out) {
    if (out.size() < input.size()) return Err{kUnexpectedEnd};
    // `memmove` rather than `memcpy`, so `out` may overlap `input`.
    if (!input.empty()) std::memmove(out.data(), input.data(), input.size());
    return input.size();
}

void count_sealed(EncryptionState& state, std::size_t plaintext_len) {
    state.sealed_count += 1;
    // The tag is counted with the plaintext, matching the bytes the binary field carries.
    state.sealed_bytes += plaintext_len + kTagSize;
}

// Session varint length from the two high bits of the first byte.
CryptoResult<std::size_t> varint_length(std::span<const std::uint8_t> datagram) {
    if (datagram.empty()) return Err{kInvalidFormat};
    // The two high bits pick 1, 2, 4 or 8 bytes: a first byte of 0x45 gives 0x45 >> 6 = 1, so 2
    // bytes.
    const std::size_t len = std::size_t{1} << (datagram[0] >> 6);
    if (datagram.size() < len) return Err{kInvalidFormat};
    return len;
}

// Reads the media-id array and writes it again with compact integers.
CryptoResult<zarn::core::Unit> rewrite_media_ids(wire::Reader& in, wire::Writer& out) {
    std::uint32_t count = 0;
    if (!in.read_array_header(count)) return Err{kInvalidFormat};
    // Read failures mean malformed input; write failures mean `out` ran short.
    if (!out.put_array_header(count)) return Err{kUnexpectedEnd};
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint64_t id = 0;
        // Any 64-bit id is accepted, and it is written back with `put_unsigned`, so the sealed
        // copy may be shorter than the input.
        if (!in.read_unsigned(std::numeric_limits<std::uint64_t>::max(), id)) return Err{kInvalidFormat};
        if (!out.put_unsigned(id)) return Err{kUnexpectedEnd};
    }
    return zarn::core::Unit{};
}

}  // namespace

Nonce make_nonce(std::uint32_t counter, PayloadKind kind) noexcept {
    Nonce nonce{};
    // Counter in bytes 0 to 3, least significant first; byte 5 holds the kind plus one, so equal
    // counters of different kinds never share a nonce.
    nonce[0] = static_cast<std::uint8_t>(counter);
    nonce[1] = static_cast<std::uint8_t>(counter >> 8);
    nonce[2] = static_cast<std::uint8_t>(counter >> 16);
    nonce[3] = static_cast<std::uint8_t>(counter >> 24);
    nonce[5] = static_cast<std::uint8_t>(static_cast<std::uint8_t>(kind) + 1);
    return nonce;
}

CryptoResult<std::size_t> seal(AeadKey& key, std::uint32_t counter, PayloadKind kind, std::span<std::uint8_t> out,
                               std::size_t written, std::size_t aad_start, std::span<const std::uint8_t> plaintext) {
    // Keeps plaintext plus tag within the 32-bit length of the binary header.
    if (plaintext.size() > std::numeric_limits<std::uint32_t>::max() - kTagSize) return Err{kAuthenticationFailed};
    wire::Writer w(out, written);
    if (!w.put_unsigned(counter) || !w.put_bin_header(static_cast<std::uint32_t>(plaintext.size() + kTagSize)))
        return Err{kUnexpectedEnd};
    const std::size_t payload_at = w.pos();
    // The plaintext is copied into `out` and then encrypted in place; `skip` reserves the tag's
    // bytes.
    if (!w.put_bytes(plaintext) || !w.skip(kTagSize)) return Err{kUnexpectedEnd};
    // The AAD runs from `aad_start` to the payload, covering every header byte and the counter.
    const auto aad = std::span<const std::uint8_t>(out.data() + aad_start, payload_at - aad_start);
    const auto data = out.subspan(payload_at, plaintext.size());
    const auto tag = out.subspan(payload_at + plaintext.size()).first<kTagSize>();
    if (!key.seal_in_place(make_nonce(counter, kind), aad, data, tag)) return Err{kAuthenticationFailed};
    return w.pos();
}

CryptoResult<std::size_t> seal_message(EncryptionState& state, std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out) {
    if (!state.salt) return copy_plain(plaintext, out);
    // This check guarantees the magic fits, which is why its `put_bytes` result goes unchecked.
    if (out.size() < kEnvelopeMagic.size()) return Err{kInvalidFormat};
    // The counter is taken before any writing, so a later failure spends it rather than letting it
    // be used twice.
    ZARN_TRY_ASSIGN(const std::uint32_t counter, next_counter(state, PayloadKind::Message));
    wire::Writer w(out);
    w.put_bytes(kEnvelopeMagic);
    // Array header of two values (counter and sealed payload), the count `parse_envelope` expects
    // without a salt.
    if (!w.put_byte(0x92)) return Err{kUnexpectedEnd};
    ZARN_TRY_ASSIGN(const std::size_t len, seal(*state.key, counter, PayloadKind::Message, out, w.pos(), 0, plaintext));
    count_sealed(state, plaintext.size());
    return len;
}

CryptoResult<std::size_t> seal_user_data(EncryptionState& state, std::span<const std::uint8_t> plaintext,
                                         std::span<std::uint8_t> out) {
    if (!state.salt) return copy_plain(plaintext, out);
    if (out.size() < kEnvelopeMagic.size()) return Err{kInvalidFormat};
    ZARN_TRY_ASSIGN(const std::uint32_t counter, next_counter(state, PayloadKind::UserData));
    wire::Writer w(out);
    w.put_bytes(kEnvelopeMagic);
    // Three values: the sender salt as a binary field of `kSenderSaltSize`, then counter and
    // payload.
    if (!w.put_byte(0x93) || !w.put_bin_header(kSenderSaltSize) || !w.put_bytes(*state.salt))
        return Err{kUnexpectedEnd};
    ZARN_TRY_ASSIGN(const std::size_t len, seal(*state.key, counter, PayloadKind::UserData, out, w.pos(), 0, plaintext));
    count_sealed(state, plaintext.size());
    return len;
}

CryptoResult<DatagramHead> read_datagram_head(std::span<const std::uint8_t> datagram) {
    DatagramHead head;
    ZARN_TRY_ASSIGN(head.varint_len, varint_length(datagram));
    wire::Reader r(datagram, head.varint_len);
    // At least two values are needed, the kind and the media-id array.
    if (!r.read_array_header(head.count) || head.count < 2) return Err{kInvalidFormat};
    if (!r.read_positive_fixint(head.kind)) return Err{kInvalidFormat};
    head.after_kind = r.pos();
    return head;
}

CryptoResult<std::size_t> seal_datagram(EncryptionState& state, std::span<const std::uint8_t> datagram,
                                        std::span<std::uint8_t> out) {
    if (!state.salt) return copy_plain(datagram, out);
    ZARN_TRY_ASSIGN(const DatagramHead head, read_datagram_head(datagram));
    // A datagram already marked encrypted is refused, never sealed twice.
    if (head.encrypted()) return Err{kInvalidFormat};
    wire::Writer w(out);
    // The varint prefix is kept, followed by a four-value array header and the kind with the
    // encrypted bit set.
    if (!w.put_bytes(datagram.first(head.varint_len)) || !w.put_byte(0x94) ||
        !w.put_byte(head.kind | kEncryptedKindBit))
        return Err{kUnexpectedEnd};
    wire::Reader r(datagram, head.after_kind);
    ZARN_TRY(rewrite_media_ids(r, w));
    // Drawn only after the media ids are rewritten, so a malformed id array spends no counter
    // value.
    ZARN_TRY_ASSIGN(const std::uint32_t counter, next_counter(state, PayloadKind::Datagram));
    const auto plaintext = datagram.subspan(r.pos());
    ZARN_TRY_ASSIGN(const std::size_t len,
                    seal(*state.key, counter, PayloadKind::Datagram, out, w.pos(), head.varint_len, plaintext));
    count_sealed(state, plaintext.size());
    return len;
}

CryptoResult<std::optional<EnvelopeReader>> parse_envelope(std::span<const std::uint8_t> input, bool with_salt) {
    if (input.size() < kEnvelopeMagic.size() ||
        std::memcmp(input.data(), kEnvelopeMagic.data(), kEnvelopeMagic.size()) != 0)
        return std::optional<EnvelopeReader>{};
    wire::Reader r(input, kEnvelopeMagic.size());
    std::uint32_t count = 0;
    // Magic with the wrong value count is malformed: 3 with a salt, 2 without.
    if (!r.read_array_header(count) || count != (with_salt ? 3u : 2u)) return Err{kInvalidFormat};
    // AAD starts at 0, so the magic itself is authenticated.
    return std::optional<EnvelopeReader>{EnvelopeReader{input, 0, r.pos()}};
}

CryptoResult<std::span<const std::uint8_t>> read_sender_salt(EnvelopeReader& reader) {
    wire::Reader r(reader.input, reader.pos);
    std::uint32_t len = 0;
    switch (r.read_bin_header(len)) {
        case wire::Reader::BinStatus::NotBin: return Err{kInvalidFormat};
        case wire::Reader::BinStatus::Truncated: return Err{kUnexpectedEnd};
        case wire::Reader::BinStatus::Ok: break;
    }
    const auto salt = reader.input.subspan(r.pos(), len);
    // The reader moves past the salt to the counter.
    reader.pos = r.pos() + len;
    return salt;
}

CryptoResult<Opened> open(AeadKey& key, const EnvelopeReader& reader, PayloadKind kind, std::span<std::uint8_t> out) {
    wire::Reader r(reader.input, reader.pos);
    std::uint64_t counter = 0;
    // Counters above 32 bits are rejected, as the nonce holds only 32.
    if (!r.read_unsigned(std::numeric_limits<std::uint32_t>::max(), counter)) return Err{kInvalidFormat};
    std::uint32_t field = 0;
    // A binary field shorter than a tag cannot be an envelope.
    if (r.read_bin_header(field) != wire::Reader::BinStatus::Ok || field < kTagSize) return Err{kInvalidFormat};
    const std::size_t payload_at = r.pos();
    const std::size_t len = field - kTagSize;
    if (out.size() < len) return Err{kUnexpectedEnd};
    // The ciphertext is copied into `out` and decrypted there; `memmove` allows `out` to alias
    // `input`.
    if (len > 0) std::memmove(out.data(), reader.input.data() + payload_at, len);
    const auto aad = reader.input.subspan(reader.aad_start, payload_at - reader.aad_start);
    const auto tag = reader.input.subspan(payload_at + len).first<kTagSize>();
    if (!key.open_in_place(make_nonce(static_cast<std::uint32_t>(counter), kind), aad, out.first(len), tag))
        return Err{kAuthenticationFailed};
    // The counter is returned so the caller can check it against replays.
    return Opened{static_cast<std::uint32_t>(counter), len};
}

CryptoResult<DatagramOpening> begin_datagram_open(const DatagramHead& head, std::span<const std::uint8_t> datagram,
                                                  std::span<std::uint8_t> out) {
    // `out` is as long as the input; an input that leaves it too little room is too short
    // to be an envelope.
    wire::Writer w(out);
    // Three bytes are reserved for the header `finish_datagram_open` writes; the kind loses its
    // two high bits, which clears the encrypted mark.
    if (!w.put_bytes(datagram.first(head.varint_len)) || !w.skip(3) || !w.put_byte(head.kind & 0x3f))
        return Err{kInvalidFormat};
    wire::Reader r(datagram, head.after_kind);
    auto rewritten = rewrite_media_ids(r, w);
    if (!rewritten) return Err{kInvalidFormat};
    // AAD begins after the varint, as in `seal_datagram`; `w.pos()` is where the opened values go.
    return DatagramOpening{EnvelopeReader{datagram, head.varint_len, r.pos()}, w.pos()};
}

CryptoResult<std::size_t> finish_datagram_open(std::span<std::uint8_t> out, std::size_t varint_len, std::size_t end) {
    // Counting starts at the kind, just after the three reserved bytes.
    const std::size_t first_value = varint_len + 3;
    wire::Reader r(std::span<const std::uint8_t>(out.data(), end), first_value);
    std::uint64_t count = 0;
    // The header holds 16 bits; more values than that cannot be described.
    if (!r.count_values(count) || count > 0xffff) return Err{kInvalidFormat};
    // A 16-bit array header, most significant byte first: a kind, an id array and three opened
    // values give 0xdc 0x00 0x05.
    out[varint_len] = 0xdc;
    out[varint_len + 1] = static_cast<std::uint8_t>(count >> 8);
    out[varint_len + 2] = static_cast<std::uint8_t>(count);
    return end;
}

}  // namespace uvo::crypto
