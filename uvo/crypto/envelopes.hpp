// The three encrypted envelopes (message, peer user data, voice datagram): their layout,
// sealing, telling an envelope from a plain payload, and the shared open.
#pragma once

#include "uvo/crypto/aead.hpp"
#include "uvo/crypto/error.hpp"
#include "uvo/crypto/keys.hpp"
#include "zarn/common/core/result.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace uvo::crypto {

template <class T>
using CryptoResult = zarn::core::Result<T, CryptoError>;

// Opens message and user-data envelopes: "VESK", version 1, "Qev".
inline constexpr std::array<std::uint8_t, 8> kEnvelopeMagic = {'V', 'E', 'S', 'K', 0x01, 'Q', 'e', 'v'};

// Output room that a seal needs beyond its input.
inline constexpr std::size_t kMessageOverhead = 35;
inline constexpr std::size_t kUserDataOverhead = 72;
inline constexpr std::size_t kDatagramOverhead = 28;

// The bit of a datagram's kind that marks an envelope.
inline constexpr std::uint8_t kEncryptedKindBit = 0x40;

// Counter little-endian in bytes 0-3, kind + 1 in byte 5, zeros elsewhere.
Nonce make_nonce(std::uint32_t counter, PayloadKind kind) noexcept;

// A position inside an envelope. The associated data runs from `aad_start` to the payload
// of the ciphertext field.
struct EnvelopeReader {
    std::span<const std::uint8_t> input;
    std::size_t aad_start = 0;
    std::size_t pos = 0;
};

// The shared tail of every envelope: writes the counter and the ciphertext field after the
// `written` bytes already in `out`, authenticating `out[aad_start, plaintext)`. Returns the
// envelope's total length.
CryptoResult<std::size_t> seal(AeadKey& key, std::uint32_t counter, PayloadKind kind, std::span<std::uint8_t> out,
                               std::size_t written, std::size_t aad_start, std::span<const std::uint8_t> plaintext);

// Each builds one envelope into `out` and returns its length. A state without a salt copies
// the input unchanged. `out` needs the input's length plus the kind's overhead. Once a kind's
// counter has reached 2^32 - 1, further seals of that kind fail with `AuthenticationFailed`
// (the AEAD's limit under one key) instead of wrapping to a counter already used.
CryptoResult<std::size_t> seal_message(EncryptionState& state, std::span<const std::uint8_t> plaintext,
                                       std::span<std::uint8_t> out);
CryptoResult<std::size_t> seal_user_data(EncryptionState& state, std::span<const std::uint8_t> plaintext,
                                         std::span<std::uint8_t> out);
CryptoResult<std::size_t> seal_datagram(EncryptionState& state, std::span<const std::uint8_t> datagram,
                                        std::span<std::uint8_t> out);

// None for a plain payload; otherwise a reader after the envelope's array header.
CryptoResult<std::optional<EnvelopeReader>> parse_envelope(std::span<const std::uint8_t> input, bool with_salt);

// The sender salt of a user-data envelope, read at the reader's position.
CryptoResult<std::span<const std::uint8_t>> read_sender_salt(EnvelopeReader& reader);

struct Opened {
    std::uint32_t counter = 0;
    std::size_t length = 0;  // plaintext bytes written to the start of `out`
};

// The shared tail of every open: reads the counter and ciphertext field at the reader's
// position, authenticates and decrypts into `out`. No replay check.
CryptoResult<Opened> open(AeadKey& key, const EnvelopeReader& reader, PayloadKind kind, std::span<std::uint8_t> out);

// The leading part of a voice datagram: the session varint, the array header and the kind.
struct DatagramHead {
    std::size_t varint_len = 0;
    std::uint32_t count = 0;      // elements of the array
    std::uint8_t kind = 0;
    std::size_t after_kind = 0;   // offset of the media-id array
    bool encrypted() const noexcept { return (kind & kEncryptedKindBit) != 0; }
};
CryptoResult<DatagramHead> read_datagram_head(std::span<const std::uint8_t> datagram);

// Opening an encrypted datagram, format part. `begin_datagram_open` writes the session id,
// leaves three bytes for the array 16 header, writes the plain kind and the media ids, and
// returns the reader at the counter field together with where the plaintext goes in `out`.
struct DatagramOpening {
    EnvelopeReader reader;
    std::size_t out_pos = 0;
};
CryptoResult<DatagramOpening> begin_datagram_open(const DatagramHead& head, std::span<const std::uint8_t> datagram,
                                                  std::span<std::uint8_t> out);
// Counts the values after the reserved header up to `end` and writes the array 16 header.
// Returns the length of the opened datagram (`end`).
CryptoResult<std::size_t> finish_datagram_open(std::span<std::uint8_t> out, std::size_t varint_len, std::size_t end);

}  // namespace uvo::crypto
