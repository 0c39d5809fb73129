// The compressed copies' and patches' record lines, read strictly and written back.
#include "formats/delta_extensions.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace korvane::formats {
namespace {

constexpr std::size_t kSha256Digits = 64;

bool is_sha256(std::string_view text) {
    return text.size() == kSha256Digits &&
           text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// A size without sign or leading zeros, at most kMaxDeltaDownload.
std::optional<std::uint64_t> size_field(std::string_view text) {
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    const bool canonical = !text.empty() && (text.size() == 1 || text[0] != '0');
    if (!canonical || error != std::errc() || end != text.data() + text.size() ||
        value > kMaxDeltaDownload) {
        return std::nullopt;
    }
    return value;
}

// `value` cut at its spaces into exactly `count` fields, none empty.
std::optional<std::vector<std::string_view>> fields(std::string_view value, std::size_t count) {
    std::vector<std::string_view> parts;
    for (std::size_t start = 0;;) {
        const std::size_t space = value.find(' ', start);
        parts.push_back(value.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    const bool any_empty =
        std::any_of(parts.begin(), parts.end(), [](std::string_view part) { return part.empty(); });
    if (parts.size() != count || any_empty) return std::nullopt;
    return parts;
}

[[noreturn]] void malformed(std::string_view name, const std::string& why) {
    throw RecordFormatError(fmt::format("the line \"+{}\" {}", name, why));
}

SignedDownload download_fields(std::string_view name, std::string_view size,
                               std::string_view sha256, std::string_view path) {
    const auto bytes = size_field(size);
    if (!bytes) malformed(name, fmt::format("gives the size '{}'", size));
    if (!is_sha256(sha256)) malformed(name, "gives a SHA-256 that is not 64 lower-case hex digits");
    if (!is_publication_path(path)) malformed(name, fmt::format("gives the path '{}'", path));
    return {*bytes, std::string(sha256), std::string(path)};
}

std::string download_value(const SignedDownload& file) {
    return fmt::format("{} {} {}", file.size, file.sha256, file.path);
}

}  // namespace

bool read_delta_extension(DeltaFiles& files, std::string_view name, std::string_view value) {
    if (name == "zst.exe" || name == "zst.archive") {
        auto& slot = name == "zst.exe" ? files.exe_compressed : files.archive_compressed;
        const auto parts = fields(value, 3);
        if (!parts) malformed(name, "is not \"<size> <sha256> <path>\"");
        if (slot) malformed(name, "comes twice");
        slot = download_fields(name, (*parts)[0], (*parts)[1], (*parts)[2]);
        return true;
    }
    if (name == "patch.exe") {
        const auto parts = fields(value, 4);
        if (!parts) malformed(name, "is not \"<base sha256> <size> <sha256> <path>\"");
        if (!is_sha256((*parts)[0])) malformed(name, "gives a base that is not a SHA-256");
        if (patch_for_base(files, (*parts)[0])) malformed(name, "comes twice for one base");
        if (files.exe_patches.size() == kMaxPatches) {
            malformed(name, fmt::format("comes more than {} times", kMaxPatches));
        }
        files.exe_patches.push_back({std::string((*parts)[0]),
                                     download_fields(name, (*parts)[1], (*parts)[2], (*parts)[3])});
        return true;
    }
    return false;
}

DeltaFiles read_delta_files(const std::vector<RecordExtension>& extensions) {
    DeltaFiles files;
    for (const RecordExtension& line : extensions) {
        if (!line.critical) read_delta_extension(files, line.name, line.value);
    }
    return files;
}

std::vector<std::pair<std::string, std::string>> delta_extension_lines(const DeltaFiles& files) {
    std::vector<std::pair<std::string, std::string>> lines;
    if (files.exe_compressed) lines.emplace_back("zst.exe", download_value(*files.exe_compressed));
    if (files.archive_compressed) {
        lines.emplace_back("zst.archive", download_value(*files.archive_compressed));
    }
    for (const SignedPatch& patch : files.exe_patches) {
        lines.emplace_back("patch.exe", patch.base_sha256 + " " + download_value(patch.file));
    }
    return lines;
}

const SignedPatch* patch_for_base(const DeltaFiles& files, std::string_view installed_sha256) {
    const auto found = std::find_if(
        files.exe_patches.begin(), files.exe_patches.end(),
        [&](const SignedPatch& patch) { return patch.base_sha256 == installed_sha256; });
    return found == files.exe_patches.end() ? nullptr : &*found;
}

}  // namespace korvane::formats
