/*
 * Reads a regular file whole into memory and writes the held bytes back through an atomic
 * replacement.
 */
#include "Tessaly/kdbx/KDBXExportDocument.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include "Tessaly/platform/AtomicFile.hpp"

namespace tessaly {

KDBXExportDocument KDBXExportDocument::fromFile(const std::filesystem::path& path) {
    std::error_code error;
    // The overload taking an error code does not throw when the path cannot be queried; such a
    // path gives an empty document.
    if (!std::filesystem::is_regular_file(path, error)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    // Stream-buffer iterators copy raw bytes, whitespace included.
    return {Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

void KDBXExportDocument::write(const std::filesystem::path& path) const {
    // An export that fails half-way must leave a file that was there whole.
    if (const int failure = replaceFileAtomically(path, data); failure != 0)
        throw std::system_error(failure, std::generic_category(), "Could not write the exported file");
}

}  // namespace tessaly
