#include "Tessaly/kdbx/KDBXExportDocument.hpp"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

namespace tessaly {

KDBXExportDocument KDBXExportDocument::fromFile(const std::filesystem::path& path) {
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {};
    return {Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
}

void KDBXExportDocument::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) throw std::system_error(errno, std::generic_category(), "Could not write the exported file");
}

}  // namespace tessaly
