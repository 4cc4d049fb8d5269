#include "platform/windows/winhttp_error.hpp"

#include "platform/plain_http.hpp"

#include <winhttp.h>

namespace quillon::platform::win {

namespace {

// What WinHTTP's secure-failure callback says about a certificate, in words an administrator can act on.
std::string certificateProblem(DWORD flags) {
  std::string problems;
  auto add = [&](DWORD flag, const char* text) {
    if ((flags & flag) == 0) return;
    if (!problems.empty()) problems += ", ";
    problems += text;
  };
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "it is not issued by a trusted certification authority");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "it has expired or is not yet valid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "it is issued for another host name");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "it has been revoked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "its revocation could not be checked");
  add(WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "it is invalid");
  add(WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR, "the secure channel failed");
  return problems;
}

}  // namespace

std::string winHttpErrorText(DWORD code, DWORD certificateFlags) {
  switch (code) {
    case ERROR_WINHTTP_TIMEOUT: return plainFailureText(PlainFailure::TimedOut);
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return plainFailureText(PlainFailure::NotResolved);
    case ERROR_WINHTTP_CANNOT_CONNECT: return plainFailureText(PlainFailure::CannotConnect);
    case ERROR_WINHTTP_CONNECTION_ERROR: return plainFailureText(PlainFailure::ConnectionLost);
    case ERROR_WINHTTP_INVALID_URL: return "the URL is invalid";
    case ERROR_WINHTTP_UNRECOGNIZED_SCHEME: return "the URL scheme is not supported";
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: return plainFailureText(PlainFailure::UnreadableAnswer);
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: {
      DWORD flags = certificateFlags;
      if (flags == 0) {
        // Without the callback's flags the code alone says what was wrong.
        switch (code) {
          case ERROR_WINHTTP_SECURE_INVALID_CA: flags = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA; break;
          case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID; break;
          case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID; break;
          case ERROR_WINHTTP_SECURE_CERT_REVOKED: flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED; break;
          case ERROR_WINHTTP_SECURE_CERT_REV_FAILED: flags = WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED; break;
          case ERROR_WINHTTP_SECURE_INVALID_CERT: flags = WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT; break;
          case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: flags = WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR; break;
          default: break;
        }
      }
      const std::string why = certificateProblem(flags);
      return "the server's TLS certificate was not accepted" + (why.empty() ? std::string() : ": " + why) +
             " (WinHTTP error " + std::to_string(code) + ")";
    }
    default: return systemErrorText(code) + " (WinHTTP error " + std::to_string(code) + ")";
  }
}

}  // namespace quillon::platform::win
