#pragma once

#include "Tessaly/platform/net/URLError.hpp"

namespace tessaly {

// The URL-loading error number of a libcurl result code. A failed certificate check (60) is
// refined by OpenSSL's verification result (X509_V_ERR_*): expired, not yet valid, unknown root.
URLErrorCode urlErrorCodeForCurl(int curlCode, long verifyResult = 0) noexcept;

}  // namespace tessaly
