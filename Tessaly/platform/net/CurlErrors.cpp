/*
 * Turns a failed libcurl transfer into one URL-loading error code. Two failures are first
 * recognised by libcurl's error text, because their result codes also stand for other faults; the
 * rest go through a switch on the code alone. Only a failed peer verification goes on to a second
 * table, which reads OpenSSL's verification result.
 */
#include "Tessaly/platform/net/CurlErrors.hpp"

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

namespace tessaly {
namespace {

// Dates of a certificate and of a revocation list count alike. Self-signed certificates and
// missing issuers form one group, since in these cases the chain reaches no known root. Other
// values, including 0 when no reason was recorded, give the general untrusted code.
URLErrorCode certificateFailure(long verifyResult) noexcept {
    switch (verifyResult) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CRL_HAS_EXPIRED:
        return URLErrorCode::serverCertificateHasBadDate;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CRL_NOT_YET_VALID:
        return URLErrorCode::serverCertificateNotYetValid;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return URLErrorCode::serverCertificateHasUnknownRoot;
    default:
        return URLErrorCode::serverCertificateUntrusted;
    }
}

}  // namespace

// The text checks must stay ahead of the switch: CURLE_RECV_ERROR with "alert certificate
// required" gives clientCertificateRequired, while the same code without a known text falls
// through to networkConnectionLost.
URLErrorCode urlErrorCodeForCurl(int curlCode, long verifyResult, std::string_view errorText) noexcept {
    const auto code = static_cast<CURLcode>(curlCode);
    // The TLS 1.3 alert arrives with the first read or write after the handshake, so it
    // would otherwise read as a lost connection.
    if ((code == CURLE_SSL_CONNECT_ERROR || code == CURLE_RECV_ERROR || code == CURLE_SEND_ERROR) &&
        errorText.find("alert certificate required") != std::string_view::npos)
        return URLErrorCode::clientCertificateRequired;
    // Headers past the total limit fail the read; one header line past the line limit fails
    // the header buffer's growth, which libcurl reports as out of memory with no text.
    if (code == CURLE_RECV_ERROR && errorText.find("Too large response headers") != std::string_view::npos)
        return URLErrorCode::badServerResponse;
    if (code == CURLE_OUT_OF_MEMORY) return URLErrorCode::badServerResponse;
    switch (code) {
    case CURLE_UNSUPPORTED_PROTOCOL: return URLErrorCode::unsupportedURL;
    case CURLE_URL_MALFORMAT: return URLErrorCode::badURL;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: return URLErrorCode::cannotFindHost;
    case CURLE_COULDNT_CONNECT: return URLErrorCode::cannotConnectToHost;
    case CURLE_OPERATION_TIMEDOUT: return URLErrorCode::timedOut;
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return URLErrorCode::networkConnectionLost;
    case CURLE_WEIRD_SERVER_REPLY: return URLErrorCode::badServerResponse;
    case CURLE_TOO_MANY_REDIRECTS: return URLErrorCode::httpTooManyRedirects;
    case CURLE_ABORTED_BY_CALLBACK: return URLErrorCode::cancelled;
    case CURLE_FILESIZE_EXCEEDED: return URLErrorCode::dataLengthExceedsMaximum;
    case CURLE_BAD_CONTENT_ENCODING: return URLErrorCode::cannotDecodeContentData;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_USE_SSL_FAILED: return URLErrorCode::secureConnectionFailed;
    // This code concerns our own client certificate, unlike the cases below, which concern the
    // server's.
    case CURLE_SSL_CERTPROBLEM: return URLErrorCode::clientCertificateRejected;
    case CURLE_PEER_FAILED_VERIFICATION: return certificateFailure(verifyResult);
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS: return URLErrorCode::serverCertificateUntrusted;
    // CURLE_OK also ends here, so call this only for a failed transfer.
    default: return URLErrorCode::unknown;
    }
}

}  // namespace tessaly
