// The archive's member list and the member-name guard.
#include "formats/zip_archive.h"

#include <fmt/format.h>

#include <cctype>
#include <filesystem>
#include <utility>

#include "support/paths.h"

namespace korvane {

namespace fs = std::filesystem;

namespace {

// Opens archives by name, reads their members, lists the member names and reduces such a name to a
// relative path. Failures of libzip become KorvaneError with the archive or member named. The list
// holds names exactly as the archive gives them, so a caller must pass each through
// safe_member_path before joining it to a directory.
bool starts_with_drive(const std::string& text) {
    return text.size() >= 2 && text[1] == ':' && std::isalpha(static_cast<unsigned char>(text[0]));
}

}  // namespace

ZipArchive open_zip_by_name(const std::string& zip_path) {
    int code = 0;
    ZipArchive archive(zip_open(zip_path.c_str(), ZIP_RDONLY, &code));
    if (!archive) {
        // zip_open reports only a number; the error object turns it into text. That text may
        // belong to the object, so it is copied into the message before zip_error_fini.
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string text =
            fmt::format("cannot open archive '{}': {}", zip_path, zip_error_strerror(&error));
        zip_error_fini(&error);
        throw KorvaneError(text);
    }
    return archive;
}

ZipMemberReader::ZipMemberReader(zip_t* archive, zip_uint64_t index, std::string member_name,
                                 std::string archive_path)
    : file_(zip_fopen_index(archive, index, 0)),
      member_name_(std::move(member_name)),
      archive_path_(std::move(archive_path)) {
    if (!file_) {
        throw KorvaneError(fmt::format("cannot open member '{}' of '{}': {}", member_name_,
                                       archive_path_, zip_strerror(archive)));
    }
}

std::size_t ZipMemberReader::read(char* buffer, std::size_t size) {
    const zip_int64_t got = zip_fread(file_.get(), buffer, size);
    // The sign must be tested before the cast, which would turn -1 into a huge count.
    if (got < 0) {
        throw KorvaneError(fmt::format("cannot read member '{}' of '{}': {}", member_name_,
                                       archive_path_, zip_file_strerror(file_.get())));
    }
    return static_cast<std::size_t>(got);
}

TextList zip_member_names(zip_t* archive, const std::string& archive_path) {
    const zip_int64_t count = zip_get_num_entries(archive, 0);
    const auto name_of = [&](zip_int64_t i) {
        const char* name = zip_get_name(archive, static_cast<zip_uint64_t>(i), 0);
        if (!name) {
            throw KorvaneError(fmt::format("cannot read member {} of '{}'", i, archive_path));
        }
        return std::string_view(name);
    };
    // Measured first, so that the list is filled without moving.
    std::size_t bytes = 0;
    for (zip_int64_t i = 0; i < count; ++i) bytes += name_of(i).size();
    TextList names;
    // A negative count would become an enormous reservation when cast, so it reserves nothing, and
    // both loops are skipped as well.
    names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0, bytes);
    for (zip_int64_t i = 0; i < count; ++i) names.push_back(name_of(i));
    return names;
}

std::string safe_member_path(std::string_view name) {
    std::string out;
    std::string part;
    auto flush = [&] {
        // The first component kept must name no drive, however many the name stacks up
        // ("C:C:x", "C:/D:/x"): joined below the extraction directory it would replace it.
        if (out.empty()) {
            while (starts_with_drive(part)) part.erase(0, 2);
        }
        // Tested after the drive is stripped, so "C:.." is reduced to ".." and dropped. A ".." is
        // left out, not resolved: "a/../b" keeps both "a" and "b".
        if (!part.empty() && part != "." && part != "..") {
            if (!out.empty()) out += path_separator;
            out += part;
        }
        part.clear();
    };
    for (char c : name) {
        if (c == '/' || c == '\\') {
            flush();
        } else {
            part += c;
        }
    }
    // The last component has no separator after it, so it is added here. A name with nothing to
    // keep, such as "../", gives an empty string.
    flush();
    return out;
}

}  // namespace korvane
