#include "platform/tls_channel.hpp"

// The chain's parameters with the time limit of fetching revocation lists (dwUrlRetrievalTimeout).
#define CERT_CHAIN_PARA_HAS_EXTRA_FIELDS

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

#include "platform/windows/win32.hpp"

#define SECURITY_WIN32
#include <security.h>
// SCH_CREDENTIALS and its TLS_PARAMETERS, which need UNICODE_STRING (subauth.h).
#define SCHANNEL_USE_BLACKLISTS
#include <subauth.h>
#include <schannel.h>
#include <wincrypt.h>

namespace quillon::platform {

namespace {

// Schannel's functions, from secur32.dll loaded by the first https query rather than with the executable:
// loading it sets up every security package of the machine (wine says so on standard error, which the
// package's install action takes for a failure), and an http:// Kavrano needs none of it.
const SecurityFunctionTableW* sspi() {
  static const SecurityFunctionTableW* const table = [] {
    HMODULE module = ::LoadLibraryExW(L"secur32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr) return static_cast<SecurityFunctionTableW*>(nullptr);
    const auto initialize = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(::GetProcAddress(module, "InitSecurityInterfaceW")));
    return initialize != nullptr ? initialize() : nullptr;
  }();
  return table;
}

// Schannel of the system speaks the protocol; the certificate is checked by our own call below
// (SCH_CRED_MANUAL_CRED_VALIDATION), not by Schannel's automatic validation, which checks nothing under wine.
// One credential for every connection of the process, never freed: queries may run while it ends.
const CredHandle* clientCredential() {
  static CredHandle credential{};
  static const bool acquired = [] {
    if (sspi() == nullptr) return false;
    constexpr DWORD kFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    TimeStamp expiry{};
    const auto acquire = [&](void* settings) {
      return sspi()->AcquireCredentialsHandleW(nullptr, const_cast<SEC_WCHAR*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                               settings, nullptr, nullptr, &credential, &expiry) == SEC_E_OK;
    };
    // SCH_CREDENTIALS is how Windows 10 1809 and later offer TLS 1.3 (SCHANNEL_CRED stops at 1.2 there);
    // earlier systems refuse it and take SCHANNEL_CRED. Either way the system's protocols, less those before
    // TLS 1.2.
    TLS_PARAMETERS parameters{};
    parameters.grbitDisabledProtocols = SP_PROT_SSL3_CLIENT | SP_PROT_TLS1_0_CLIENT | SP_PROT_TLS1_1_CLIENT;
    SCH_CREDENTIALS current{};
    current.dwVersion = SCH_CREDENTIALS_VERSION;
    current.dwFlags = kFlags;
    current.cTlsParameters = 1;
    current.pTlsParameters = &parameters;
    if (acquire(&current)) return true;
    SCHANNEL_CRED earlier{};
    earlier.dwVersion = SCHANNEL_CRED_VERSION;
    earlier.dwFlags = kFlags;
    earlier.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    return acquire(&earlier);
  }();
  return acquired ? &credential : nullptr;
}

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR;

struct ContextBufferDeleter {
  void operator()(void* buffer) const noexcept { sspi()->FreeContextBuffer(buffer); }
};

struct ChainDeleter {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const noexcept { ::CertFreeCertificateChain(chain); }
};
struct CertificateDeleter {
  void operator()(PCCERT_CONTEXT certificate) const noexcept { ::CertFreeCertificateContext(certificate); }
};

std::string securityText(SECURITY_STATUS status) {
  return win::systemErrorText(static_cast<DWORD>(status)) + " (0x" + [&] {
    std::array<char, 16> hex{};
    std::snprintf(hex.data(), hex.size(), "%08lx", static_cast<unsigned long>(status));
    return std::string(hex.data());
  }() + ")";
}

// What the SSL policy found wrong with a chain, in words an administrator can act on.
std::string certificateProblem(DWORD error) {
  switch (error) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT):
    case static_cast<DWORD>(CERT_E_CHAINING):
    case static_cast<DWORD>(CERT_E_UNTRUSTEDTESTROOT): return "it is not issued by a trusted certification authority";
    case static_cast<DWORD>(CERT_E_EXPIRED):
    case static_cast<DWORD>(CERT_E_VALIDITYPERIODNESTING): return "it has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "it is issued for another host name";
    case static_cast<DWORD>(CRYPT_E_REVOKED): return "it has been revoked";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "it is not meant for a server";
    default: return "it is invalid: " + securityText(static_cast<SECURITY_STATUS>(error));
  }
}

// What the chain's trust status says is wrong, apart from revocation that could not be checked; empty for
// nothing.
std::string chainProblem(DWORD status) {
  if ((status & (CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN)) != 0) {
    return certificateProblem(static_cast<DWORD>(CERT_E_UNTRUSTEDROOT));
  }
  if ((status & CERT_TRUST_IS_NOT_TIME_VALID) != 0) return certificateProblem(static_cast<DWORD>(CERT_E_EXPIRED));
  if ((status & CERT_TRUST_IS_REVOKED) != 0) return certificateProblem(static_cast<DWORD>(CRYPT_E_REVOKED));
  if ((status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) != 0) return certificateProblem(static_cast<DWORD>(CERT_E_WRONG_USAGE));
  if ((status & (CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC)) != 0) return "its signatures do not hold";
  return {};
}

// The server's certificate against the machine's certificate store and the host the URL names. Revocation
// is looked at where it can be (a CRL or OCSP answer at hand or fetched within a few seconds); where it
// cannot, as on a machine without internet access, that alone refuses nothing.
std::expected<void, Error> checkCertificate(CtxtHandle& context, const std::string& host) {
  PCCERT_CONTEXT received = nullptr;
  const auto refused = [](const std::string& why) {
    return std::unexpected(makeError("the server's TLS certificate was not accepted: " + why));
  };
  if (sspi()->QueryContextAttributesW(&context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &received) != SEC_E_OK || received == nullptr) {
    return refused("the server sent none");
  }
  const std::unique_ptr<const CERT_CONTEXT, CertificateDeleter> certificate(received);
  char serverUse[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR uses[] = {serverUse};
  CERT_CHAIN_PARA chainPara{};
  chainPara.cbSize = sizeof chainPara;
  chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
  chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
  chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = uses;
  chainPara.dwUrlRetrievalTimeout = 5000;
  PCCERT_CHAIN_CONTEXT built = nullptr;
  if (!::CertGetCertificateChain(nullptr, certificate.get(), nullptr, certificate->hCertStore, &chainPara,
                                 CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT,
                                 nullptr, &built)) {
    return refused("its chain could not be built: " + win::systemErrorText(::GetLastError()));
  }
  const std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainDeleter> chain(built);
  // The chain's own verdict first: the SSL policy below leaves some of it unread under wine (a chain that
  // ends at a root nobody trusts passed it).
  if (const std::string problem = chainProblem(chain->TrustStatus.dwErrorStatus); !problem.empty()) return refused(problem);
  std::wstring serverName = win::widen(host);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA sslPara{};
  sslPara.cbSize = sizeof sslPara;
  sslPara.dwAuthType = AUTHTYPE_SERVER;
  sslPara.pwszServerName = serverName.data();
  // Revocation that could not be checked is no refusal (wine's policy, like some of Windows', reports it
  // as CERT_E_REVOCATION_FAILURE whatever the policy flags say); a revoked certificate was refused above
  // from the chain's own status. SECURITY_FLAG_IGNORE_REVOCATION, as wininet.h defines it.
  constexpr DWORD kIgnoreRevocation = 0x00000080;
  sslPara.fdwChecks = kIgnoreRevocation;
  CERT_CHAIN_POLICY_PARA policyPara{};
  policyPara.cbSize = sizeof policyPara;
  policyPara.dwFlags = CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
  policyPara.pvExtraPolicyPara = &sslPara;
  CERT_CHAIN_POLICY_STATUS status{};
  status.cbSize = sizeof status;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policyPara, &status)) {
    return refused("its chain could not be checked: " + win::systemErrorText(::GetLastError()));
  }
  if (status.dwError != 0) return refused(certificateProblem(status.dwError));
  return {};
}

}  // namespace

struct TlsChannel::State {
  CtxtHandle context{};
  bool hasContext = false;
  SecPkgContext_StreamSizes sizes{};
  std::wstring target;
  std::vector<char> incoming;  // records received, not yet decrypted
  std::vector<char> plain;     // decrypted, not yet handed out from `plainAt` on
  std::size_t plainAt = 0;
  bool closed = false;  // close_notify came, or a record could not be read

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    if (hasContext) sspi()->DeleteSecurityContext(&context);
  }

  // Sends what the handshake produced and frees it.
  static bool sendToken(ClientSocket& socket, SecBuffer& token) {
    const std::unique_ptr<void, ContextBufferDeleter> owned(token.pvBuffer);
    if (token.pvBuffer == nullptr || token.cbBuffer == 0) return true;
    return socket.sendAll(std::string_view(static_cast<const char*>(token.pvBuffer), token.cbBuffer));
  }

  // The handshake's steps from what is in `incoming` (empty at the start, the server's message after
  // SEC_I_RENEGOTIATE) until it is done; what follows it stays in `incoming`. Without `mayWait` a step that
  // needs more from the server fails instead of waiting for it: the look before reuse never blocks.
  std::expected<void, Error> handshake(ClientSocket& socket, bool mayWait = true) {
    bool needMore = false;
    for (;;) {
      if (needMore && !mayWait) return std::unexpected(makeError("the TLS handshake wants more than has arrived"));
      if (needMore) {
        std::array<char, 16 * 1024> chunk;
        const std::ptrdiff_t got = socket.receiveSome(chunk);
        if (got <= 0) return std::unexpected(makeError("the connection ended during the TLS handshake"));
        incoming.insert(incoming.end(), chunk.data(), chunk.data() + got);
      }
      SecBuffer in[2] = {{static_cast<unsigned long>(incoming.size()), SECBUFFER_TOKEN, incoming.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDesc{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDesc{SECBUFFER_VERSION, 1, out};
      DWORD granted = 0;
      const bool start = !hasContext;
      const SECURITY_STATUS status =
          sspi()->InitializeSecurityContextW(const_cast<CredHandle*>(clientCredential()), start ? nullptr : &context,
                                       target.data(), kContextRequest, 0, 0, start ? nullptr : &inDesc, 0,
                                       start ? &context : nullptr, &outDesc, &granted, nullptr);
      if (start && (status == SEC_I_CONTINUE_NEEDED || status == SEC_E_OK)) hasContext = true;
      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        needMore = true;
        continue;
      }
      if (!sendToken(socket, out[0])) return std::unexpected(makeError("the connection ended during the TLS handshake"));
      if (start) {
        if (status != SEC_I_CONTINUE_NEEDED) {
          return std::unexpected(makeError("the TLS handshake with the server could not begin: " + securityText(status)));
        }
        needMore = true;
        continue;
      }
      if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0) {
        incoming.erase(incoming.begin(), incoming.end() - static_cast<std::ptrdiff_t>(in[1].cbBuffer));
      } else {
        incoming.clear();
      }
      if (status == SEC_E_OK) return {};
      if (status == SEC_I_CONTINUE_NEEDED || status == SEC_I_INCOMPLETE_CREDENTIALS) {
        needMore = incoming.empty();
        continue;
      }
      return std::unexpected(makeError("the TLS handshake with the server failed: " + securityText(status)));
    }
  }

  enum class Decrypted { Data, NeedMore, Closed, Failed };

  // Decrypts the first whole record of `incoming`, if there is one, into `plain`; `mayWait` as for handshake.
  Decrypted decryptOne(ClientSocket& socket, bool mayWait = true) {
    if (incoming.empty()) return Decrypted::NeedMore;
    SecBuffer buffers[4] = {{static_cast<unsigned long>(incoming.size()), SECBUFFER_DATA, incoming.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = sspi()->DecryptMessage(&context, &desc, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return Decrypted::NeedMore;
    if (status == SEC_I_CONTEXT_EXPIRED) {
      closed = true;
      return Decrypted::Closed;
    }
    if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) {
      closed = true;
      return Decrypted::Failed;
    }
    std::vector<char> extra;
    for (const SecBuffer& buffer : buffers) {
      const char* bytes = static_cast<const char*>(buffer.pvBuffer);
      if (buffer.BufferType == SECBUFFER_DATA && buffer.cbBuffer > 0) plain.insert(plain.end(), bytes, bytes + buffer.cbBuffer);
      if (buffer.BufferType == SECBUFFER_EXTRA && buffer.cbBuffer > 0) extra.assign(bytes, bytes + buffer.cbBuffer);
    }
    incoming = std::move(extra);
    // A message of the handshake after it (a TLS 1.3 session ticket or key update, a renegotiation):
    // Schannel takes it through the handshake's own call.
    if (status == SEC_I_RENEGOTIATE && !handshake(socket, mayWait)) {
      closed = true;
      return Decrypted::Failed;
    }
    return Decrypted::Data;
  }

  std::size_t handOut(std::span<char> into) {
    const std::size_t count = std::min(into.size(), plain.size() - plainAt);
    std::memcpy(into.data(), plain.data() + plainAt, count);
    plainAt += count;
    if (plainAt == plain.size()) {
      plain.clear();
      plainAt = 0;
    }
    return count;
  }
};

TlsChannel::TlsChannel(std::unique_ptr<State> state) : state_(std::move(state)) {}
TlsChannel::TlsChannel(TlsChannel&&) noexcept = default;
TlsChannel& TlsChannel::operator=(TlsChannel&&) noexcept = default;
TlsChannel::~TlsChannel() = default;

std::expected<TlsChannel, Error> TlsChannel::open(ClientSocket& socket, const std::string& host) {
  if (clientCredential() == nullptr) return std::unexpected(makeError("TLS could not be set up: Schannel refused a client credential"));
  auto state = std::make_unique<State>();
  state->target = win::widen(host);
  if (auto done = state->handshake(socket); !done) return std::unexpected(done.error());
  if (auto checked = checkCertificate(state->context, host); !checked) return std::unexpected(checked.error());
  if (sspi()->QueryContextAttributesW(&state->context, SECPKG_ATTR_STREAM_SIZES, &state->sizes) != SEC_E_OK) {
    return std::unexpected(makeError("TLS could not be set up: Schannel gives no record sizes"));
  }
  return TlsChannel(std::move(state));
}

bool TlsChannel::sendAll(ClientSocket& socket, std::string_view bytes) {
  State& state = *state_;
  std::vector<char> record;
  while (!bytes.empty()) {
    const std::size_t piece = std::min<std::size_t>(bytes.size(), state.sizes.cbMaximumMessage);
    record.assign(state.sizes.cbHeader + piece + state.sizes.cbTrailer, '\0');
    std::memcpy(record.data() + state.sizes.cbHeader, bytes.data(), piece);
    SecBuffer buffers[4] = {{state.sizes.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
                            {static_cast<unsigned long>(piece), SECBUFFER_DATA, record.data() + state.sizes.cbHeader},
                            {state.sizes.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + state.sizes.cbHeader + piece},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc desc{SECBUFFER_VERSION, 4, buffers};
    if (sspi()->EncryptMessage(&state.context, 0, &desc, 0) != SEC_E_OK) return false;
    const std::size_t length = buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer;
    if (!socket.sendAll(std::string_view(record.data(), length))) return false;
    bytes.remove_prefix(piece);
  }
  return true;
}

std::ptrdiff_t TlsChannel::receiveSome(ClientSocket& socket, std::span<char> into) {
  State& state = *state_;
  while (state.plain.empty()) {
    if (state.closed) return 0;
    switch (state.decryptOne(socket)) {
      case State::Decrypted::Data: continue;
      case State::Decrypted::Closed: return 0;
      case State::Decrypted::Failed: return -1;
      case State::Decrypted::NeedMore: break;
    }
    std::array<char, 16 * 1024> chunk;
    const std::ptrdiff_t got = socket.receiveSome(chunk);
    if (got <= 0) return got;
    state.incoming.insert(state.incoming.end(), chunk.data(), chunk.data() + got);
  }
  return static_cast<std::ptrdiff_t>(state.handOut(into));
}

bool TlsChannel::isQuiet(ClientSocket& socket) {
  State& state = *state_;
  if (!state.plain.empty() || state.closed) return false;
  if (socket.isQuiet()) return true;
  // Records have come: decrypted, they hold either answer bytes or the close, which end the connection's
  // use, or only the protocol's own messages (session tickets, key updates), which leave it quiet.
  std::array<char, 16 * 1024> chunk;
  for (;;) {
    const std::optional<std::ptrdiff_t> got = socket.receiveArrived(chunk);
    if (!got) break;
    if (*got <= 0) return false;
    state.incoming.insert(state.incoming.end(), chunk.data(), chunk.data() + *got);
  }
  for (;;) {
    switch (state.decryptOne(socket, false)) {
      case State::Decrypted::Data:
        if (!state.plain.empty()) return false;
        continue;
      case State::Decrypted::NeedMore: return true;
      case State::Decrypted::Closed:
      case State::Decrypted::Failed: return false;
    }
  }
}

}  // namespace quillon::platform
