# The one browser extension that may pair with the bridge, as Chromium names it: 32 letters
# a to p (the first 128 bits of the SHA-256 of the extension's public key, one letter per
# four bits). A package built for another extension sets it; a wrong value would leave a
# bridge no browser can reach, so the configure step refuses it.
set(CALVENTO_BROWSER_EXTENSION_ID "kahmgfidgllpipiidpacneflibmlmoam" CACHE STRING
    "The Chromium extension id the browser bridge accepts (32 letters a-p)")
string(LENGTH "${CALVENTO_BROWSER_EXTENSION_ID}" calvento_extension_id_length)
if(NOT calvento_extension_id_length EQUAL 32 OR NOT CALVENTO_BROWSER_EXTENSION_ID MATCHES "^[a-p]+$")
  message(FATAL_ERROR "CALVENTO_BROWSER_EXTENSION_ID must be a Chromium extension id, 32 letters a to p; "
                      "got \"${CALVENTO_BROWSER_EXTENSION_ID}\"")
endif()
