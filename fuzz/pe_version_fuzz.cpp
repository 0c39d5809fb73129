// Feeds arbitrary bytes to the PE version reader: it must either give a version or reject the
// bytes with PeFormatError. Any other exception, a crash, a hang or a sanitizer report is a fault.
#include <cstddef>
#include <cstdint>
#include <span>

#include "formats/pe_version.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        const korvane::FixedFileInfo info =
            korvane::read_fixed_file_info(std::span<const unsigned char>(data, size));
        (void)korvane::file_version_text(info);
        (void)korvane::describe_fixed_file_info(info);
    } catch (const korvane::PeFormatError&) {
    }
    return 0;
}
