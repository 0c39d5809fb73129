// A strict reader and the writer of the release and key-set records' line format.
#include "formats/release_record.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "support/hex_text.h"

namespace korvane {
namespace {

// open_record compares a header together with its line break, so "release-record 10" is not taken
// for "release-record 1".
constexpr std::string_view kReleaseHeader = "release-record 1";
constexpr std::string_view kRelease2Header = "release-record 2";
constexpr std::string_view kKeySetHeader = "key-set 1";
// These count hexadecimal digits, two for each byte: 16 digits are 8 bytes, 64 are 32 and 128 are
// 64.
constexpr std::size_t kKeyIdDigits = 16;
constexpr std::size_t kSha256Digits = 64;
constexpr std::size_t kSignatureDigits = 128;
constexpr std::size_t kPublicKeyDigits = 64;

// The lines of `text`, each of which must end with "\n"; the last line's end included.
class Lines {
  public:
    // Only a view is kept, and the lines handed out are views into the same text, so that text
    // must outlive both.
    explicit Lines(std::string_view text) : text_(text) {}

    bool at_end() const { return position_ >= text_.size(); }
    std::size_t number() const { return number_; }
    // Where the next unread line begins. The parsers take it as the end of the statement, so they
    // must ask before read_signatures moves on.
    std::size_t offset() const { return position_; }

    // The next line without its "\n". Throws for a last line without one.
    std::string_view next() {
        const std::size_t end = text_.find('\n', position_);
        if (end == std::string_view::npos) {
            fail("does not end with a line break");
        }
        std::string_view line = text_.substr(position_, end - position_);
        // Moves past the line break, so after the last line the position equals the size and
        // at_end() becomes true.
        position_ = end + 1;
        ++number_;
        return line;
    }

    // The next line without its "\n", left to be read. Throws for a last line without one.
    std::string_view peek() const {
        const std::size_t end = text_.find('\n', position_);
        if (end == std::string_view::npos) fail("does not end with a line break");
        return text_.substr(position_, end - position_);
    }

    // The next line when it begins with `word` and a space, with the rest after the space.
    std::optional<std::string_view> next_if(std::string_view word) {
        // A line that does not match stays unread, which lets callers try an optional line and
        // then go on to the next expected one.
        if (at_end()) return std::nullopt;
        std::string_view rest = text_.substr(position_);
        // The length test comes first so that the byte after the word exists. Requiring a space
        // there keeps "exe" from matching an "exe-path" line.
        if (rest.size() <= word.size() || rest.substr(0, word.size()) != word ||
            rest[word.size()] != ' ') {
            return std::nullopt;
        }
        return next().substr(word.size() + 1);
    }

    [[noreturn]] void fail(const std::string& why) const {
        throw RecordFormatError(fmt::format("line {}: {}", number_ + 1, why));
    }

  private:
    std::string_view text_;
    std::size_t position_ = 0;
    std::size_t number_ = 0;
};

// Upper-case digits are refused, so a hash or key has one spelling and can be compared as text.
// Callers also rely on this check before they dereference the result of from_hex.
bool is_lower_hex(std::string_view text, std::size_t digits) {
    return text.size() == digits && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::optional<std::uint64_t> record_number(std::string_view text, std::uint64_t max) {
    // Twenty digits are the length of the largest 64-bit value, 18446744073709551615. "0" is
    // accepted but "07" is not, so a number has one spelling.
    if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) {
        return std::nullopt;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first byte it cannot use, so the end must be compared to refuse
    // "12a". A 20-digit number too large for 64 bits comes back as an error.
    if (error != std::errc() || end != text.data() + text.size() || value > max) {
        return std::nullopt;
    }
    return value;
}

namespace {

// Sequences, steps and sizes are kept within the signed 64-bit range although they are held
// unsigned.
constexpr std::uint64_t kMaxInteger = std::numeric_limits<std::int64_t>::max();

std::optional<std::uint64_t> decimal(std::string_view text, std::uint64_t max) {
    return record_number(text, max);
}

std::vector<std::string_view> split_spaces(std::string_view text, std::size_t fields) {
    std::vector<std::string_view> parts;
    while (parts.size() + 1 < fields) {
        const std::size_t space = text.find(' ');
        if (space == std::string_view::npos) break;
        parts.push_back(text.substr(0, space));
        text = text.substr(space + 1);
    }
    parts.push_back(text);
    return parts;
}

bool has_control_characters(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20; the cast
        // lets non-ASCII text through.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A file name as the records carry it: 1 to 255 bytes without control characters, not beginning
// or ending with a space.
bool is_record_name(std::string_view name) {
    // The empty test must come first, as front() and back() need at least one byte.
    if (name.empty() || name.size() > file_name_max_bytes || name.front() == ' ' ||
        name.back() == ' ') {
        return false;
    }
    return !has_control_characters(name);
}

}  // namespace

bool is_fixed_version(std::string_view text) {
    for (int part = 0; part < 4; ++part) {
        // The fourth part takes all the text that is left. "1.2.3.4.5" therefore ends with "4.5",
        // which is not a number, and is refused.
        const std::size_t dot = part < 3 ? text.find('.') : text.size();
        if (dot == std::string_view::npos) return false;
        if (!decimal(text.substr(0, dot), 65535)) return false;
        text = part < 3 ? text.substr(dot + 1) : std::string_view();
    }
    return true;
}

namespace {

// The lines of a record after its header line, once its size and header are checked.
Lines open_record(std::string_view text, std::string_view header,
                  std::size_t max_bytes = record_max_bytes) {
    // The size is tested before anything is scanned, which bounds the work done for the rest of
    // the record.
    if (text.size() > max_bytes) {
        throw RecordFormatError(
            fmt::format("{} bytes, more than the limit of {}", text.size(), max_bytes));
    }
    if (text.substr(0, header.size() + 1) != fmt::format("{}\n", header)) {
        throw RecordFormatError(fmt::format("line 1: expected \"{}\"", header));
    }
    Lines lines(text);
    lines.next();
    return lines;
}

// The signature lines that end a record: at least one, at most record_max_signatures, each key
// id once, nothing after them.
std::vector<RecordSignature> read_signatures(Lines& lines) {
    std::vector<RecordSignature> signatures;
    while (!lines.at_end()) {
        // Each remaining line must be a signature, so a fact or an extension placed after the
        // first signature refuses the record. Only the form is checked here; no signature is
        // verified.
        const auto rest = lines.next_if("signature");
        if (!rest) lines.fail("expected a signature line");
        const auto parts = split_spaces(*rest, 2);
        if (parts.size() != 2 || !is_lower_hex(parts[0], kKeyIdDigits) ||
            !is_lower_hex(parts[1], kSignatureDigits)) {
            lines.fail("a signature line is \"signature <16 hex digits> <128 hex digits>\"");
        }
        if (signatures.size() == record_max_signatures) {
            lines.fail(fmt::format("more than {} signatures", record_max_signatures));
        }
        // One key id may appear once, so the number of entries is also the number of different key
        // ids.
        const std::string key_id(parts[0]);
        if (std::any_of(signatures.begin(), signatures.end(),
                        [&](const RecordSignature& s) { return s.key_id == key_id; })) {
            lines.fail(fmt::format("a second signature by key {}", key_id));
        }
        signatures.push_back({key_id, *from_hex(parts[1])});
    }
    if (signatures.empty()) {
        throw RecordFormatError("the record has no signature");
    }
    return signatures;
}

// The statement: the text before the first signature line.
std::string statement_before(std::string_view text, std::size_t signatures_offset) {
    // Copies the exact bytes read, including the last line break, instead of writing the fields
    // again; the record does not depend on the input text afterwards.
    return std::string(text.substr(0, signatures_offset));
}

std::uint64_t read_number(Lines& lines, std::string_view word, std::uint64_t min,
                          std::uint64_t max) {
    const auto rest = lines.next_if(word);
    if (!rest) lines.fail(fmt::format("expected \"{} <number>\"", word));
    // decimal applies only the upper bound, so the lower one is tested separately below.
    const auto value = decimal(*rest, max);
    if (!value || *value < min) {
        lines.fail(fmt::format("{} must be a whole number from {} to {}", word, min, max));
    }
    return *value;
}

// Counts days from 1970-01-01 in the Gregorian calendar. Years are taken to begin in March, which
// puts the leap day at the end: 1970-01-01 is day 306 of year 1969, giving 4 * 146097 + 135080 -
// 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // An era is 400 years, or 146097 days. Subtracting 399 first makes the division round down for
    // negative years.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // March becomes month 0 and February month 11. The fraction gives the days before each month:
    // 0 for March, 31 for April, 61 for May.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The critical extensions this build knows how to act on; a record with any other is refused.
constexpr std::array<std::string_view, 1> kKnownCriticalExtensions{"channel"};

bool is_extension_name(std::string_view name) {
    if (name.empty() || name.size() > extension_name_max_bytes) return false;
    const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
    // The first byte must be a letter or digit, so "-x" and ".x" are not names.
    return alnum(name.front()) && std::all_of(name.begin(), name.end(), [&](char c) {
               return alnum(c) || c == '.' || c == '-';
           });
}

// One extension line: "+<name> <value>", "!<name> <value>", or the name alone for no value.
RecordExtension read_extension(Lines& lines) {
    const std::string_view line = lines.next();
    if (line.empty() || (line.front() != '+' && line.front() != '!')) {
        lines.fail("expected an extension line \"+<name> <value>\" or a signature line");
    }
    const std::string_view rest = line.substr(1);
    // Without a space, find gives npos; the minimum turns that into the full length, making the
    // whole rest the name with an empty value.
    const std::size_t space = std::min(rest.find(' '), rest.size());
    RecordExtension extension{std::string(rest.substr(0, space)),
                              std::string(space < rest.size() ? rest.substr(space + 1) : ""),
                              line.front() == '!'};
    if (!is_extension_name(extension.name)) {
        lines.fail("an extension's name is 1 to 40 bytes of a-z, 0-9, '.' and '-'");
    }
    // "+critical" is the one spelling for an empty value; "+critical " with a trailing space is
    // refused. release_statement_2 leaves the space out to match.
    if (space + 1 == rest.size()) {
        lines.fail(fmt::format("extension '{}' has a space and no value", extension.name));
    }
    if (has_control_characters(extension.value)) {
        lines.fail(fmt::format("extension '{}' holds a control character", extension.name));
    }
    // An unknown "+" extension is kept in the record for others to read; an unknown "!" extension
    // refuses the whole record.
    if (extension.critical &&
        std::find(kKnownCriticalExtensions.begin(), kKnownCriticalExtensions.end(),
                  extension.name) == kKnownCriticalExtensions.end()) {
        lines.fail(
            fmt::format("critical extension '{}' is not known to this updater", extension.name));
    }
    return extension;
}

std::optional<std::string> read_path(Lines& lines, std::string_view word) {
    const auto rest = lines.next_if(word);
    // A missing line is no error and stays unread for the next check; a line that is there but
    // malformed throws.
    if (!rest) return std::nullopt;
    if (!is_publication_path(*rest)) {
        lines.fail(
            fmt::format("{} must be a relative path of segments of A-Z, a-z, 0-9, '.', "
                        "'_' and '-' joined by '/'",
                        word));
    }
    return std::string(*rest);
}

// The facts both formats share, in their order; format 2 adds the files' paths.
void read_release_facts(Lines& lines, ReleaseRecord& record, bool with_paths) {
    // The order of lines is fixed. A line out of place is not skipped: it meets the next required
    // word and fails there.
    record.sequence = read_number(lines, "sequence", 1, kMaxInteger);
    if (const auto expires = lines.next_if("expires")) {
        const auto seconds = parse_utc_time(*expires);
        if (!seconds) lines.fail("expires must be a time written YYYY-MM-DDTHH:MM:SSZ");
        record.expires = *seconds;
    }

    const auto exe = lines.next_if("exe");
    if (!exe) lines.fail("expected \"exe <version> <size> <sha256> <name>\"");
    const auto exe_parts = split_spaces(*exe, 4);
    // The count is tested first, so the indexes after it are valid. The later dereference of
    // decimal relies on this same check having passed.
    if (exe_parts.size() != 4 || !is_fixed_version(exe_parts[0]) ||
        !decimal(exe_parts[1], kMaxInteger) || !is_lower_hex(exe_parts[2], kSha256Digits) ||
        !is_record_name(exe_parts[3])) {
        lines.fail("expected \"exe <version a.b.c.d> <size> <sha256> <name>\"");
    }
    // The line gives version, size, hash, name, but ReleaseFile is filled as name, version, size,
    // hash. The name comes last in the line because it may contain spaces.
    record.exe = {std::string(exe_parts[3]), std::string(exe_parts[0]),
                  *decimal(exe_parts[1], kMaxInteger), std::string(exe_parts[2])};
    // Format 1 does not look for this line, so an "exe-path" there fails the "archive" check that
    // follows.
    if (with_paths) record.exe_path = read_path(lines, "exe-path");

    const auto archive = lines.next_if("archive");
    if (!archive) lines.fail("expected \"archive <size> <sha256> <name>\" or \"archive none\"");
    // After "archive none" no archive path is looked for, so a stray "archive-path" line is
    // refused by whatever reads the next line.
    if (*archive != "none") {
        const auto parts = split_spaces(*archive, 3);
        if (parts.size() != 3 || !decimal(parts[0], kMaxInteger) ||
            !is_lower_hex(parts[1], kSha256Digits) || !is_record_name(parts[2])) {
            lines.fail("expected \"archive <size> <sha256> <name>\" or \"archive none\"");
        }
        // An archive line carries no version, so that field stays empty.
        record.archive = ReleaseFile{std::string(parts[2]), "", *decimal(parts[0], kMaxInteger),
                                     std::string(parts[1])};
        if (with_paths) record.archive_path = read_path(lines, "archive-path");
    }
}

}  // namespace

std::string utc_time_text(std::int64_t seconds) {
    std::int64_t days = seconds / 86400;
    std::int64_t rest = seconds % 86400;
    // C++ division rounds towards zero, so times before 1970 need a correction: -1 gives day 0 and
    // rest -1, which becomes day -1 and 86399, or 1969-12-31T23:59:59Z.
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    // The reverse of days_from_civil: shifts the count to begin at 1 March of year 0, then takes
    // out the 400-year era.
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // The terms remove leap days before dividing by 365. For the last day of an era, 146096, this
    // is (146096 - 100 + 4 - 1) / 365 = 399, where a plain division would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month 0 is March. Day 31 of such a year gives (5 * 31 + 2) / 153 = 1, April, and the next
    // line makes it day 1.
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned day = doy - (153 * mp + 2) / 5 + 1;
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the March-based year before, so one is added back for them.
    const std::int64_t year = static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

std::optional<std::int64_t> parse_utc_time(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ, years 1970 to 9999.
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' ||
        text[13] != ':' || text[16] != ':' || text[19] != 'Z') {
        return std::nullopt;
    }
    // Takes digits only, so signs and blanks inside a field are refused. The length check above
    // keeps each fixed position inside the text.
    auto field = [&](std::size_t at, std::size_t digits) -> std::optional<unsigned> {
        unsigned value = 0;
        for (std::size_t i = at; i < at + digits; ++i) {
            if (text[i] < '0' || text[i] > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
        }
        return value;
    };
    const auto year = field(0, 4), month = field(5, 2), day = field(8, 2), hour = field(11, 2),
               minute = field(14, 2), second = field(17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    if (*year < 1970 || *month < 1 || *month > 12 || *day < 1 || *hour > 23 || *minute > 59 ||
        *second > 59) {
        return std::nullopt;
    }
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (*year % 4 == 0 && *year % 100 != 0) || *year % 400 == 0;
    // The month was checked above, so the index is valid. 2024-02-29 passes; 2100-02-29 does not,
    // since 2100 divides by 100 but not by 400.
    if (*day > kDays[*month - 1] + (*month == 2 && leap ? 1 : 0)) return std::nullopt;
    return days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second;
}

ReleaseRecord parse_release_record(std::string_view text) {
    Lines lines = open_record(text, kReleaseHeader);
    ReleaseRecord record;
    read_release_facts(lines, record, false);
    // Taken after the facts and before the signatures: at this point the offset is the end of the
    // archive line.
    record.statement = statement_before(text, lines.offset());
    record.signatures = read_signatures(lines);
    return record;
}

ReleaseRecord parse_release_record_2(std::string_view text) {
    Lines lines = open_record(text, kRelease2Header, record_2_max_bytes);
    ReleaseRecord record;
    record.format = 2;
    read_release_facts(lines, record, true);
    // peek leaves the line unread, so the first signature line ends the loop without being
    // consumed and stays outside the statement. Any other line goes to read_extension, which
    // refuses it unless it begins with "+" or "!".
    while (!lines.at_end() && !lines.peek().starts_with("signature ")) {
        record.extensions.push_back(read_extension(lines));
    }
    record.statement = statement_before(text, lines.offset());
    record.signatures = read_signatures(lines);
    return record;
}

bool is_publication_path(std::string_view path) {
    if (path.empty() || path.size() > publication_path_max_bytes) return false;
    while (true) {
        const std::size_t slash = std::min(path.find('/'), path.size());
        const std::string_view segment = path.substr(0, slash);
        // A leading "/", a "//" and a trailing "/" each produce an empty segment and are refused
        // here. With "." and ".." refused too, a path cannot climb out of the directory it is
        // joined to.
        if (segment.empty() || segment == "." || segment == ".." ||
            !std::all_of(segment.begin(), segment.end(), [](char c) {
                return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
            })) {
            return false;
        }
        if (slash == path.size()) return true;
        path.remove_prefix(slash + 1);
    }
}

// Gives the first match in the record's order. The pointer leads into `record.extensions` and
// holds only while the record lives and that vector is unchanged.
const RecordExtension* find_extension(const ReleaseRecord& record, std::string_view name) {
    for (const auto& extension : record.extensions) {
        if (extension.name == name) return &extension;
    }
    return nullptr;
}

KeySetRecord parse_key_set_record(std::string_view text) {
    Lines lines = open_record(text, kKeySetHeader);
    KeySetRecord record;
    record.step = read_number(lines, "step", 1, kMaxInteger);
    record.threshold =
        static_cast<std::uint32_t>(read_number(lines, "threshold", 1, key_set_max_keys));
    // All keys come before all revoked ids. A key line after a revoke line is left for
    // read_signatures, which refuses it.
    while (const auto key = lines.next_if("key")) {
        if (!is_lower_hex(*key, kPublicKeyDigits)) {
            lines.fail("a key line is \"key <64 hex digits>\"");
        }
        if (record.keys.size() == key_set_max_keys) {
            lines.fail(fmt::format("more than {} keys", key_set_max_keys));
        }
        PublicKey raw;
        const auto bytes = *from_hex(*key);
        // The digit check above fixes the copy at 32 bytes.
        std::copy(bytes.begin(), bytes.end(), raw.begin());
        // Compared as raw bytes, so the size of `keys` is the number of different keys the
        // threshold is measured against.
        if (std::find(record.keys.begin(), record.keys.end(), raw) != record.keys.end()) {
            lines.fail("a key named twice");
        }
        record.keys.push_back(raw);
    }
    // Fewer keys than the threshold could never meet it. As the threshold is at least 1, this also
    // refuses a set without keys.
    if (record.keys.size() < record.threshold) {
        throw RecordFormatError(
            fmt::format("threshold {} with {} keys", record.threshold, record.keys.size()));
    }
    while (const auto id = lines.next_if("revoke")) {
        if (!is_lower_hex(*id, kKeyIdDigits)) {
            lines.fail("a revoke line is \"revoke <16 hex digits>\"");
        }
        if (record.revoked.size() == key_set_max_revoked) {
            lines.fail(fmt::format("more than {} revoked keys", key_set_max_revoked));
        }
        if (std::find(record.revoked.begin(), record.revoked.end(), *id) != record.revoked.end()) {
            lines.fail("a key revoked twice");
        }
        record.revoked.emplace_back(*id);
    }
    record.statement = statement_before(text, lines.offset());
    record.signatures = read_signatures(lines);
    return record;
}

// Writes the lines in the order read_release_facts expects and leaves out the signatures. The
// fields are written as given, so they must already have the form the parser accepts.
std::string release_statement(const ReleaseRecord& record) {
    std::string text = fmt::format("{}\nsequence {}\n", kReleaseHeader, record.sequence);
    if (record.expires) text += fmt::format("expires {}\n", utc_time_text(*record.expires));
    text += fmt::format("exe {} {} {} {}\n", record.exe.version, record.exe.size, record.exe.sha256,
                        record.exe.name);
    if (record.archive) {
        text += fmt::format("archive {} {} {}\n", record.archive->size, record.archive->sha256,
                            record.archive->name);
    } else {
        text += "archive none\n";
    }
    return text;
}

std::string release_statement_2(const ReleaseRecord& record) {
    std::string text = fmt::format("{}\nsequence {}\n", kRelease2Header, record.sequence);
    if (record.expires) text += fmt::format("expires {}\n", utc_time_text(*record.expires));
    text += fmt::format("exe {} {} {} {}\n", record.exe.version, record.exe.size, record.exe.sha256,
                        record.exe.name);
    if (record.exe_path) text += fmt::format("exe-path {}\n", *record.exe_path);
    if (record.archive) {
        text += fmt::format("archive {} {} {}\n", record.archive->size, record.archive->sha256,
                            record.archive->name);
        // Written only next to an archive, because the reader looks for this line only after an
        // archive that is present.
        if (record.archive_path) text += fmt::format("archive-path {}\n", *record.archive_path);
    } else {
        text += "archive none\n";
    }
    // Extensions keep the record's order: the statement is signed as bytes, so moving one would
    // give a different statement.
    for (const auto& extension : record.extensions) {
        text += fmt::format("{}{}{}{}\n", extension.critical ? '!' : '+', extension.name,
                            extension.value.empty() ? "" : " ", extension.value);
    }
    return text;
}

std::string key_set_statement(const KeySetRecord& record) {
    std::string text =
        fmt::format("{}\nstep {}\nthreshold {}\n", kKeySetHeader, record.step, record.threshold);
    // Keys are written before revoked ids, the order parse_key_set_record requires.
    for (const auto& key : record.keys) text += fmt::format("key {}\n", to_hex(key));
    for (const auto& id : record.revoked) text += fmt::format("revoke {}\n", id);
    return text;
}

std::string signed_record_text(const std::string& statement,
                               const std::vector<RecordSignature>& signatures) {
    // Signature lines are appended directly, so the statement must end with a line break, as the
    // three statement functions leave it. Its bytes must stay unchanged for the signatures to
    // match.
    std::string text = statement;
    for (const auto& s : signatures) {
        text += fmt::format("signature {} {}\n", s.key_id, to_hex(s.signature));
    }
    return text;
}

}  // namespace korvane
