// The release facts' lines, written and read strictly.
#include "formats/release_facts.h"

#include <fmt/format.h>

#include "formats/file_version.h"
#include "formats/release_record.h"
#include "support/utf8.h"

namespace korvane {
namespace {

// These names carry no leading "+". The writer (release_fact_lines) and the reader
// (read_release_fact) share them, so a name changed here changes both sides together.
constexpr const char* kNotes = "notes";
constexpr const char* kCritical = "critical";
constexpr const char* kMinimumVersion = "minimum-version";
constexpr const char* kHexDigits = "0123456789ABCDEF";

// The encoder and the decoder share this test, which gives each byte one written form. The space
// (0x20) lies just below the range, and "%" is left out so that in a value it can only begin an
// escape.
bool kept_as_is(unsigned char c) { return c >= 0x21 && c <= 0x7e && c != '%'; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;  // lower-case digits are not the written form
}

std::string checked_version(std::string_view text) {
    try {
        const FileVersion version = parse_file_version(text);
        const std::string written =
            fmt::format("{}.{}.{}.{}", version[0], version[1], version[2], version[3]);
        // Thrown inside the try on purpose: the catch below turns it into a RecordFormatError that
        // names the field and the text.
        if (written != text) throw KorvaneError("leading zeros");
        return written;
    } catch (const KorvaneError& error) {
        throw RecordFormatError(fmt::format("+{} '{}' is not a version a.b.c.d: {}",
                                            kMinimumVersion, text, error.what()));
    }
}

}  // namespace

void check_release_notes(std::string_view text) {
    if (text.size() > release_notes_max_bytes) {
        throw RecordFormatError(fmt::format("the release notes hold {} bytes, more than {}",
                                            text.size(), release_notes_max_bytes));
    }
    if (!is_valid_utf8(text)) throw RecordFormatError("the release notes are not UTF-8 text");
    for (const unsigned char c : text) {
        // Bytes from 0x80 up pass, since the check above has already shown them to be parts of
        // valid UTF-8 sequences.
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f) {
            throw RecordFormatError(
                fmt::format("the release notes hold the control character {:#04x}", c));
        }
    }
}

std::string encode_release_notes(std::string_view text) {
    // Checking before encoding keeps the writer from producing a value that decode_release_notes
    // would refuse. "a b%" becomes "a%20b%25".
    check_release_notes(text);
    std::string value;
    for (const unsigned char c : text) {
        if (kept_as_is(c)) {
            value += static_cast<char>(c);
        } else {
            value += '%';
            value += kHexDigits[c >> 4];
            value += kHexDigits[c & 0xf];
        }
    }
    return value;
}

std::string decode_release_notes(std::string_view value) {
    std::string text;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (kept_as_is(c)) {
            text += static_cast<char>(c);
            continue;
        }
        // An escape needs two more bytes, so a "%" among the last two bytes of the value gives -1
        // without reading past the end. The second digit is looked at only when the first is
        // valid.
        const int high = i + 2 < value.size() && c == '%' ? hex_value(value[i + 1]) : -1;
        const int low = high >= 0 ? hex_value(value[i + 2]) : -1;
        if (low < 0) {
            throw RecordFormatError(
                fmt::format("+{}: byte {} is neither kept as it is nor a %XX escape", kNotes, i));
        }
        const auto decoded = static_cast<unsigned char>(high * 16 + low);
        // "%41" would decode to "A", which the encoder writes bare, so it is refused; "%25" passes
        // because "%" itself is not kept. This leaves one encoding for each text.
        if (kept_as_is(decoded)) {
            throw RecordFormatError(
                fmt::format("+{}: byte {} escapes '{}', which is written as it is", kNotes, i,
                            static_cast<char>(decoded)));
        }
        text += static_cast<char>(decoded);
        // Steps to the second digit; the loop's own increment then moves past it.
        i += 2;
    }
    // Escapes can spell bytes such as "%00", so the size, UTF-8 and control character rules can
    // only be checked on the decoded text.
    check_release_notes(text);
    return text;
}

std::vector<std::pair<std::string, std::string>> release_fact_lines(const ReleaseFacts& facts) {
    std::vector<std::pair<std::string, std::string>> lines;
    if (facts.notes) lines.emplace_back(kNotes, encode_release_notes(*facts.notes));
    if (facts.critical) lines.emplace_back(kCritical, "");
    if (facts.minimum_version) {
        lines.emplace_back(kMinimumVersion, checked_version(*facts.minimum_version));
    }
    return lines;
}

bool read_release_fact(ReleaseFacts& facts, std::string_view name, std::string_view value,
                       bool critical) {
    const bool known = name == kNotes || name == kCritical || name == kMinimumVersion;
    // Returns before looking at `critical`, so a line like "!channel" is left to the caller and
    // does not raise an error here.
    if (!known) return false;
    if (critical) {
        throw RecordFormatError(fmt::format("!{} is a release fact, written +{}", name, name));
    }
    // An empty "+notes" still sets the optional, so a second one counts as a repeat.
    const bool repeated = (name == kNotes && facts.notes) ||
                          (name == kCritical && facts.critical) ||
                          (name == kMinimumVersion && facts.minimum_version);
    if (repeated) throw RecordFormatError(fmt::format("+{} is given twice", name));
    if (name == kNotes) {
        facts.notes = decode_release_notes(value);
    } else if (name == kCritical) {
        if (!value.empty()) throw RecordFormatError("+critical takes no value");
        facts.critical = true;
    } else {
        facts.minimum_version = checked_version(value);
    }
    return true;
}

ReleaseFacts release_facts_of(const ReleaseRecord& record) {
    ReleaseFacts facts;
    for (const auto& line : record.extensions) {
        // The result is ignored: an extension that is not a release fact is passed over, while a
        // malformed fact throws out of this function.
        read_release_fact(facts, line.name, line.value, line.critical);
    }
    return facts;
}

}  // namespace korvane
