// Feeds arbitrary bytes to the release notes' reader as a "+notes" value: the notes or a
// RecordFormatError. Notes read must encode back to the value they were read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/release_facts.h"
#include "formats/release_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view value(reinterpret_cast<const char*>(data), size);
    try {
        const std::string notes = korvane::decode_release_notes(value);
        if (korvane::encode_release_notes(notes) != value) std::abort();
    } catch (const korvane::RecordFormatError&) {
    }
    korvane::ReleaseFacts facts;
    try {
        korvane::read_release_fact(facts, "minimum-version", value, false);
    } catch (const korvane::RecordFormatError&) {
    }
    return 0;
}
