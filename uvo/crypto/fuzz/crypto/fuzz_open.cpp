// Every open of the receiver (user data, message, datagram), the password sweep over what
// was stored, and seal_datagram followed by open_datagram on arbitrary datagrams.
// The first byte picks the path; the rest is the input.
#include "uvo/crypto/decryption.hpp"
#include "uvo/crypto/envelopes.hpp"
#include "uvo/crypto/keys.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

using namespace uvo::crypto;

namespace {

MasterKeyRef key_of(std::uint8_t fill) {
    auto key = std::make_shared<MasterKey>();
    key->bytes.fill(fill);
    return key;
}

struct World {
    MasterKeyRef master = key_of(0x11);
    MasterKeyRef other = key_of(0x22);
    EncryptionState sender = new_encryption_state(master);
    DecryptionState receiver{master};

    World() {
        std::vector<std::uint8_t> out(5 + kUserDataOverhead);
        const std::uint8_t hello[5] = {'h', 'e', 'l', 'l', 'o'};
        const auto sealed = seal_user_data(sender, hello, out);
        if (!sealed) __builtin_trap();
        out.resize(*sealed);
        std::vector<std::uint8_t> plain(out.size());
        if (!open_user_data(receiver, 1, out, plain)) __builtin_trap();
    }
};

World& world() {
    static World w;
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    World& w = world();
    const std::uint8_t mode = data[0] % 4;
    // A copy of exactly the input's length, so that reads past it are caught.
    std::vector<std::uint8_t> input(data + 1, data + size);
    std::vector<std::uint8_t> out(input.size());

    switch (mode) {
        case 0: {
            for (const MasterKeyRef& m : {w.master, MasterKeyRef{}}) {
                DecryptionState r(m);
                (void)open_user_data(r, 1, input, out);
                (void)peer_crypto_status(r, 1);
                (void)reevaluate_peers(r, w.other);
                (void)reevaluate_peers(r, m);
            }
            break;
        }
        case 1:
            for (std::uint64_t peer : {0, 1, 2}) (void)open_message(w.receiver, peer, input, out);
            break;
        case 2:
            (void)open_datagram(w.receiver, 1, input, out);
            break;
        case 3: {
            std::vector<std::uint8_t> sealed(input.size() + kDatagramOverhead);
            const auto n = seal_datagram(w.sender, input, sealed);
            if (!n) break;
            sealed.resize(*n);
            std::vector<std::uint8_t> opened(sealed.size());
            const auto m = open_datagram(w.receiver, 1, sealed, opened);
            // What we seal always authenticates; only an unreadable plaintext may fail.
            if (!m && m.error().kind() != CryptoError::Kind::InvalidFormat) __builtin_trap();
            break;
        }
    }
    return 0;
}
