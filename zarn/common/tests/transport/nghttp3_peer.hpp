// An independent QPACK implementation (static table only) used as a peer in tests.
#pragma once

#include <nghttp3/nghttp3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace peer {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The field section that the peer's encoder writes for `fields` (no dynamic table).
inline std::vector<std::uint8_t> encode(const Fields& fields) {
    const nghttp3_mem* mem = nghttp3_mem_default();
    nghttp3_qpack_encoder* enc = nullptr;
    // A zero maximum dynamic table capacity limits the encoder to static entries and literals.
    nghttp3_qpack_encoder_new(&enc, 0, mem);
    std::vector<nghttp3_nv> nva;
    for (const auto& [n, v] : fields) {
        // The nv entries point into the caller's strings, which outlive the encode call. The
        // const_cast only matches nghttp3's non-const fields.
        nva.push_back(nghttp3_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                                 reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                                 NGHTTP3_NV_FLAG_NONE});
    }
    nghttp3_buf p, r, e;
    nghttp3_buf_init(&p);
    nghttp3_buf_init(&r);
    nghttp3_buf_init(&e);
    std::vector<std::uint8_t> out;
    // p receives the section prefix and r the field lines, and their concatenation is the field
    // section. e, the encoder-stream output, is dropped, and a failed encode returns an empty
    // vector.
    if (nghttp3_qpack_encoder_encode(enc, &p, &r, &e, 0, nva.data(), nva.size()) == 0) {
        out.assign(p.pos, p.last);
        out.insert(out.end(), r.pos, r.last);
    }
    nghttp3_buf_free(&p, mem);
    nghttp3_buf_free(&r, mem);
    nghttp3_buf_free(&e, mem);
    nghttp3_qpack_encoder_del(enc);
    return out;
}

// The fields that the peer's decoder reads from a field section, or nothing when it refuses it.
inline std::optional<Fields> decode(const std::vector<std::uint8_t>& section) {
    const nghttp3_mem* mem = nghttp3_mem_default();
    nghttp3_qpack_decoder* dec = nullptr;
    nghttp3_qpack_stream_context* sctx = nullptr;
    // The decoder gets no dynamic table and no blocked streams, and the stream context holds the
    // per-section state for stream 0.
    nghttp3_qpack_decoder_new(&dec, 0, 0, mem);
    nghttp3_qpack_stream_context_new(&sctx, 0, mem);
    Fields fields;
    bool ok = false;
    const std::uint8_t* src = section.data();
    std::size_t left = section.size();
    for (;;) {
        nghttp3_qpack_nv nv;
        std::uint8_t flags = 0;
        // The whole section is passed with fin set, so the decoder can emit every field and then
        // flag the end.
        auto n = nghttp3_qpack_decoder_read_request(dec, sctx, &nv, &flags, src, left, 1);
        if (n < 0) break;
        src += n;
        left -= static_cast<std::size_t>(n);
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT) {
            auto name = nghttp3_rcbuf_get_buf(nv.name);
            auto value = nghttp3_rcbuf_get_buf(nv.value);
            fields.emplace_back(std::string(reinterpret_cast<char*>(name.base), name.len),
                                std::string(reinterpret_cast<char*>(value.base), value.len));
            // The emitted name and value are reference-counted buffers, released once copied.
            nghttp3_rcbuf_decref(nv.name);
            nghttp3_rcbuf_decref(nv.value);
        }
        if (flags & NGHTTP3_QPACK_DECODE_FLAG_FINAL) {
            ok = true;
            break;
        }
        // A call that neither consumed nor emitted anything would repeat forever. It ends the
        // loop, and the section counts as refused.
        if (n == 0 && !(flags & NGHTTP3_QPACK_DECODE_FLAG_EMIT)) break;
    }
    nghttp3_qpack_stream_context_del(sctx);
    nghttp3_qpack_decoder_del(dec);
    if (!ok) return std::nullopt;
    return fields;
}

}  // namespace peer
