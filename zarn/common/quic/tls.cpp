/*
 * Sets GnuTLS client sessions up for QUIC from a TlsConfig descriptor. build_tls_config picks the
 * verifier; apply_client_tls sets the TLS 1.3 priority, the shared certificate credentials, the
 * verify callback, SNI, ALPN and a key log that records nothing. Credentials live in a per-process
 * state guarded by a mutex and are built lazily under a fork fence. Each one handed out stays
 * held, so a session outlives a trust-store replacement. During the handshake verify_peer finds
 * the session's ClientTlsSession through the session pointer and lets judge_certificate decide.
 */
#include "zarn/common/quic/tls.hpp"

#include "zarn/common/core/fatal.hpp"
#include "zarn/common/runtime/process.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <arpa/inet.h>

#include <algorithm>
#include <mutex>

namespace zarn::quic {

namespace {

// The schemes NoVerifier advertises, by name and TLS code point; no_verifier_schemes() returns
// this table, and the priority string below must list the same schemes.
constexpr std::array<SignatureScheme, 13> kNoVerifierSchemes{{
    {"rsa_pkcs1_sha1", 0x0201},
    {"ecdsa_sha1", 0x0203},
    {"rsa_pkcs1_sha256", 0x0401},
    {"ecdsa_secp256r1_sha256", 0x0403},
    {"rsa_pkcs1_sha384", 0x0501},
    {"ecdsa_secp384r1_sha384", 0x0503},
    {"rsa_pkcs1_sha512", 0x0601},
    {"ecdsa_secp521r1_sha512", 0x0603},
    {"rsa_pss_rsae_sha256", 0x0804},
    {"rsa_pss_rsae_sha384", 0x0805},
    {"rsa_pss_rsae_sha512", 0x0806},
    {"ed25519", 0x0807},
    {"ed448", 0x0808},
}};

// GnuTLS priority names of the schemes above, in the same order.
constexpr std::string_view kNoVerifierSigPriority =
    "+SIGN-RSA-SHA1:+SIGN-ECDSA-SHA1:+SIGN-RSA-SHA256:+SIGN-ECDSA-SECP256R1-SHA256:"
    "+SIGN-RSA-SHA384:+SIGN-ECDSA-SECP384R1-SHA384:+SIGN-RSA-SHA512:+SIGN-ECDSA-SECP521R1-SHA512:"
    "+SIGN-RSA-PSS-RSAE-SHA256:+SIGN-RSA-PSS-RSAE-SHA384:+SIGN-RSA-PSS-RSAE-SHA512:"
    "+SIGN-EDDSA-ED25519:+SIGN-EDDSA-ED448";

// Only TLS 1.3, as QUIC carries it, and without the compatibility mode that TLS 1.3 offers
// middleboxes.
constexpr const char* kQuicPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// The process-wide crypto provider: GnuTLS's global state, initialised once (by prepare_tls() at
// import, on the importing thread).
void ensure_provider() {
    static std::once_flag once;
    static int rv = 0;
    // rv is static, so every later call sees the first init's result; a failed init is fatal on
    // every call.
    std::call_once(once, [] { rv = gnutls_global_init(); });
    if (rv < 0) core::fatal("installed provider");
}

// Owns one GnuTLS credentials handle, which is freed when the last shared owner lets go.
struct Credentials {
    gnutls_certificate_credentials_t cred = nullptr;
    ~Credentials() {
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

// The credentials of one process (see runtime::ForkLocal): a child made by fork makes its own,
// whatever lock a thread of the parent held at the fork, and keeps its parent's trust store
// replacement when it can read it.
struct CredentialState {
    std::mutex mutex;
    std::shared_ptr<Credentials> plain;    // no trust anchors (NoVerifier)
    std::shared_ptr<Credentials> trusted;  // the trust store
    std::optional<std::string> trust_override;
    // Every credentials a session was given: the session may outlive a later trust-store
    // replacement.
    std::vector<std::shared_ptr<Credentials>> held;
};

std::unique_ptr<CredentialState> state_of_child(CredentialState* inherited) {
    auto state = std::make_unique<CredentialState>();
    // try_lock is used because a thread that held the parent's lock at the fork does not run in
    // the child; in that case the child starts without the override. Only the override passes
    // over, and the credentials are rebuilt.
    if (inherited && inherited->mutex.try_lock()) {
        state->trust_override = inherited->trust_override;
        inherited->mutex.unlock();
    }
    return state;
}

constinit runtime::ForkLocal<CredentialState> g_credentials;

CredentialState& credential_state() { return g_credentials.get(state_of_child); }

// Called with the state's lock held, inside a fork fence: loading the system's trust store may
// take locks of the libraries that read it.
std::shared_ptr<Credentials> make_credentials(const CredentialState& state, bool trusted) {
    auto c = std::make_shared<Credentials>();
    if (gnutls_certificate_allocate_credentials(&c->cred) < 0) core::fatal("out of memory");
    // Untrusted credentials get no anchors; trusted ones get the override's PEM file or else the
    // system store.
    if (trusted) {
        if (state.trust_override)
            gnutls_certificate_set_x509_trust_file(c->cred, state.trust_override->c_str(), GNUTLS_X509_FMT_PEM);
        else
            gnutls_certificate_set_x509_system_trust(c->cred);
    }
    return c;
}

// The shared credentials, kept for the sessions that use them.
std::shared_ptr<Credentials> credentials(bool trusted) {
    // The fence is taken before the lock, as make_credentials may load the system store.
    runtime::ForkFence fence;
    CredentialState& state = credential_state();
    std::lock_guard lock(state.mutex);
    auto& slot = trusted ? state.trusted : state.plain;
    // Built on first use, and again after set_trust_store_override clears the trusted slot.
    if (!slot) slot = make_credentials(state, trusted);
    // Each distinct credentials object is kept once; a replaced trusted one stays here, so its
    // handle remains valid for the sessions set up with it.
    if (std::find(state.held.begin(), state.held.end(), slot) == state.held.end()) state.held.push_back(slot);
    return slot;
}

int keylog_noop(gnutls_session_t, const char*, const gnutls_datum_t*) { return 0; }

int verify_peer(gnutls_session_t session) {
    auto* ctx = static_cast<ClientTlsSession*>(gnutls_session_get_ptr(session));
    // The pointer is the ctx that apply_client_tls set; returning 0 lets the handshake go on,
    // while -1 aborts it.
    if (!ctx || ctx->verifier == VerifierKind::NoVerifier) return 0;
    unsigned status = 0;
    // An empty server name passes no host, so GnuTLS checks the chain without the name.
    const char* host = ctx->server_name.empty() ? nullptr : ctx->server_name.c_str();
    int rv = gnutls_certificate_verify_peers3(session, host, &status);
    if (rv < 0) {
        ctx->failure = gnutls_strerror(rv);
        return -1;
    }
    if (auto why = judge_certificate(ctx->verifier, status)) {
        ctx->failure = *why;
        return -1;
    }
    return 0;
}

}  // namespace

const std::array<SignatureScheme, 13>& no_verifier_schemes() { return kNoVerifierSchemes; }

void KeyLog::log(std::string_view, std::string_view, std::string_view) const {}

const std::shared_ptr<const KeyLog>& noop_key_log() {
    // One instance, made on the first call and shared by every configuration.
    static const std::shared_ptr<const KeyLog> log = std::make_shared<const KeyLog>();
    return log;
}

std::string TlsConfig::verifier_debug() const {
    switch (verifier) {
        case VerifierKind::NoVerifier:
            return "NoVerifier";
        case VerifierKind::IgnoreHostname:
            return "IgnoreHostname { verifier: TrustStoreVerifier }";
        case VerifierKind::Platform:
            break;
    }
    return "TrustStoreVerifier";
}

TlsConfig build_tls_config(std::vector<std::string> alpn, bool no_verify, bool ignore_hostname) {
    ensure_provider();
    TlsConfig c;
    c.verifier = no_verify ? VerifierKind::NoVerifier
                 : ignore_hostname ? VerifierKind::IgnoreHostname
                                   : VerifierKind::Platform;
    c.alpn = std::move(alpn);
    c.enable_sni = true;
    c.client_auth = false;
    c.key_log = noop_key_log();
    return c;
}

std::optional<std::string> judge_certificate(VerifierKind kind, unsigned status) {
    if (kind == VerifierKind::NoVerifier || status == 0) return std::nullopt;
    // IgnoreHostname passes only when the name mismatch is the sole fault; an expired certificate,
    // for example, sets more bits and fails.
    if (kind == VerifierKind::IgnoreHostname && status == (GNUTLS_CERT_INVALID | GNUTLS_CERT_UNEXPECTED_OWNER))
        return std::nullopt;
    gnutls_datum_t out{};
    std::string text = "invalid peer certificate";
    // GnuTLS describes the status bits; if it cannot, the generic text stays.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
        text = std::string(reinterpret_cast<const char*>(out.data), out.size);
        gnutls_free(out.data);
    }
    return text;
}

bool is_ip_literal(std::string_view name) {
    // Copied to get the nul-terminated string that inet_pton needs.
    std::string s(name);
    in6_addr a6;
    in_addr a4;
    return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string selected_alpn(gnutls_session_t session) {
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) != 0) return {};
    return std::string(reinterpret_cast<const char*>(proto.data), proto.size);
}

std::optional<std::string> apply_client_tls(gnutls_session_t session, const TlsConfig& config,
                                            ClientTlsSession& ctx) {
    ensure_provider();
    // GnuTLS reads its system-wide priority settings under a process-wide lock.
    runtime::ForkFence fence;
    ctx.verifier = config.verifier;
    // verify_peer reads ctx through this pointer, which is why ctx must outlive the session.
    gnutls_session_set_ptr(session, &ctx);

    int rv;
    if (config.verifier == VerifierKind::NoVerifier) {
        // NoVerifier swaps the default signature list for its own schemes; if GnuTLS refuses that
        // string, it falls back to the plain TLS 1.3 priority.
        std::string prio = std::string(kQuicPriority) + ":-SIGN-ALL:" + std::string(kNoVerifierSigPriority);
        rv = gnutls_priority_set_direct(session, prio.c_str(), nullptr);
        if (rv < 0) rv = gnutls_priority_set_direct(session, kQuicPriority, nullptr);
    } else {
        rv = gnutls_priority_set_direct(session, kQuicPriority, nullptr);
    }
    if (rv < 0) return std::string(gnutls_strerror(rv));

    // NoVerifier gets the credentials without anchors; the other kinds get the trust-store ones.
    auto cred = credentials(config.verifier != VerifierKind::NoVerifier);
    rv = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred->cred);
    if (rv < 0) return std::string(gnutls_strerror(rv));

    if (config.verifier != VerifierKind::NoVerifier) gnutls_session_set_verify_function(session, verify_peer);

    // SNI carries DNS names only, so IP literals and empty names are left out.
    if (config.enable_sni && !ctx.server_name.empty() && !is_ip_literal(ctx.server_name)) {
        rv = gnutls_server_name_set(session, GNUTLS_NAME_DNS, ctx.server_name.data(), ctx.server_name.size());
        if (rv < 0) return std::string(gnutls_strerror(rv));
    }

    std::vector<gnutls_datum_t> protos;
    for (const auto& p : config.alpn)
        protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    if (!protos.empty()) {
        rv = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()),
                                       GNUTLS_ALPN_MANDATORY);
        if (rv < 0) return std::string(gnutls_strerror(rv));
    }
    gnutls_session_set_keylog_function(session, keylog_noop);
    return std::nullopt;
}

void set_trust_store_override(std::optional<std::string> ca_file) {
    CredentialState& state = credential_state();
    std::lock_guard lock(state.mutex);
    state.trust_override = std::move(ca_file);
    // Clearing the slot makes the next trusted request rebuild; sessions set up before keep the
    // old credentials through held.
    state.trusted.reset();
}

void prepare_tls() {
    ensure_provider();
    (void)noop_key_log();
}

}  // namespace zarn::quic
