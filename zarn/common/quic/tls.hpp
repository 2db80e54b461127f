// TLS client configuration shared by the QUIC link and the gateway's HTTP client.
//
// build_tls_config() returns a plain descriptor: which certificate verifier to use, the
// ALPN list, SNI and the shared key log that records nothing. Each TLS implementation
// applies it in its own way; apply_client_tls() below applies it to a GnuTLS session for
// QUIC. The operating system's trust store is loaded once per process and shared.
#pragma once

#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct gnutls_session_int* gnutls_session_t;

namespace zarn::quic {

// How the server certificate is checked.
enum class VerifierKind {
    // Accepts every certificate.
    NoVerifier,
    // The trust-store check, where a certificate that is valid except for its name passes.
    IgnoreHostname,
    // The full trust-store check (chain and name).
    Platform,
};

// A TLS signature scheme: its name and code point.
struct SignatureScheme {
    std::string_view name;
    uint16_t code;
};

// The signature schemes that NoVerifier advertises, in order.
const std::array<SignatureScheme, 13>& no_verifier_schemes();

// The key log shared by every configuration: it records nothing.
struct KeyLog {
    void log(std::string_view label, std::string_view client_random, std::string_view secret) const;
};
const std::shared_ptr<const KeyLog>& noop_key_log();

struct TlsVersions {
    bool tls13 = true;
    bool tls12 = true;
};

struct TlsConfig {
    VerifierKind verifier = VerifierKind::Platform;
    std::vector<std::string> alpn;
    TlsVersions versions;
    bool enable_sni = true;
    bool client_auth = false;
    std::shared_ptr<const KeyLog> key_log;

    // The verifier's debug text: "NoVerifier", "IgnoreHostname { verifier: ... }" or the
    // trust-store verifier's own.
    std::string verifier_debug() const;
};

// The client configuration for the given ALPN list and checking flags: no_verify picks
// NoVerifier (ignore_hostname is then not looked at), else ignore_hostname picks
// IgnoreHostname, else the full trust-store check.
TlsConfig build_tls_config(std::vector<std::string> alpn, bool no_verify, bool ignore_hostname);

// GnuTLS certificate status bits (gnutls_certificate_status_t) judged by a verifier:
// nullopt when the certificate passes, else the reason it fails.
std::optional<std::string> judge_certificate(VerifierKind kind, unsigned status);

// Per-session data that a QUIC client session keeps; the session's user pointer points at
// it. `conn_ref` must stay the first member: the QUIC crypto glue reads it from there.
struct ClientTlsSession {
    ngtcp2_crypto_conn_ref conn_ref{};
    VerifierKind verifier = VerifierKind::NoVerifier;
    std::string server_name;
    // Why the certificate was refused, when it was.
    std::string failure;
};

// Applies `config` to a fresh GnuTLS client session for QUIC: TLS 1.3 only, ALPN (mandatory),
// SNI (not for IP literals), the verifier, the shared credentials and the key log.
// `ctx` must outlive the session. Returns the GnuTLS error text on failure.
std::optional<std::string> apply_client_tls(gnutls_session_t session, const TlsConfig& config,
                                            ClientTlsSession& ctx);

// Initialises GnuTLS and what every configuration shares (the module calls it at import, on the
// importing thread, so that no thread of its own does it while a fork can happen).
void prepare_tls();

// Test seam: replaces the operating system's trust store by the certificates of a PEM file
// (nullopt restores the system store). Connections made afterwards use it.
void set_trust_store_override(std::optional<std::string> ca_file);

// Whether `name` is a literal IPv4 or IPv6 address.
bool is_ip_literal(std::string_view name);

// The ALPN value GnuTLS negotiated, or empty.
std::string selected_alpn(gnutls_session_t session);

}  // namespace zarn::quic
