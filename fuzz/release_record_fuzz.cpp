// Feeds arbitrary bytes to the release record readers (both formats) and the key-set reader: a
// record or a RecordFormatError. A record read must write back to the statement it was read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "formats/release_record.h"
#include "formats/release_rollout.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const korvane::ReleaseRecord record = korvane::parse_release_record(text);
        if (korvane::release_statement(record) != record.statement) std::abort();
    } catch (const korvane::RecordFormatError&) {
    }
    try {
        const korvane::ReleaseRecord record = korvane::parse_release_record_2(text);
        if (korvane::release_statement_2(record) != record.statement) std::abort();
        // The capabilities' own lines read strictly or refuse, never anything else.
        if (const auto rollout = korvane::read_rollout(record)) {
            const double share = korvane::rollout_share(*rollout, 0);
            if (share < 0 || share > 1) std::abort();
        }
        korvane::read_previous_release(record, "app.exe", "app.zip");
        korvane::read_channel(record);
    } catch (const korvane::RecordFormatError&) {
    }
    try {
        const korvane::KeySetRecord record = korvane::parse_key_set_record(text);
        if (korvane::key_set_statement(record) != record.statement) std::abort();
    } catch (const korvane::RecordFormatError&) {
    }
    return 0;
}
