#pragma once

#include <string_view>

#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {

// The URL-loading error number of a libcurl result code. A failed certificate check (60) is
// refined by OpenSSL's verification result (X509_V_ERR_*): expired, not yet valid, unknown root.
// Some failures share a code with unrelated ones and only libcurl's error text tells them
// apart: a server that demands a client certificate, and answer headers past libcurl's limits.
URLErrorCode urlErrorCodeForCurl(int curlCode, long verifyResult = 0, std::string_view errorText = {}) noexcept;

}  // namespace tessaly
