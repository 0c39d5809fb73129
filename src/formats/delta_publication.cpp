// Compressed copies and patches written under content-addressed names, then named by the record.
#include "formats/delta_publication.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "crypto/file_sha256.h"
#include "formats/zstd_encoder.h"
#include "platform/files.h"
#include "support/errors.h"
#include "support/utf8_path.h"

namespace korvane::formats {
namespace {

namespace fs = std::filesystem;

std::string joined(const std::string& folder, const std::string& relative) {
    return path_to_utf8(path_from_utf8(folder) / path_from_utf8(relative));
}

// Moves the finished file `made` to `out`/files/<its SHA-256>/<name> and returns its signed facts.
SignedDownload place(const std::string& made, const std::string& out, const std::string& name) {
    const std::string own_digest = sha256_of_file(made);
    const std::string relative = fmt::format("files/{}/{}", own_digest, name);
    const std::string target = joined(out, relative);
    std::error_code error;
    fs::create_directories(path_from_utf8(target).parent_path(), error);
    if (error) {
        throw KorvaneError(
            fmt::format("cannot make the folder of '{}': {}", target, error.message()));
    }
    platform::rename_replacing(made, target);
    return {static_cast<std::uint64_t>(fs::file_size(path_from_utf8(target))), own_digest,
            relative};
}

SignedDownload compressed_copy(const std::string& out, const DeltaSource& file) {
    const std::string made = joined(out, file.name + ".zst.tmp");
    compress_file(file.path, made);
    return place(made, out, file.name + ".zst");
}

}  // namespace

DeltaFiles publish_delta_files(const std::string& out, const DeltaSource& exe,
                               const std::optional<DeltaSource>& archive,
                               const std::vector<std::string>& earlier) {
    std::error_code error;
    fs::create_directories(path_from_utf8(out), error);
    if (error) throw KorvaneError(fmt::format("cannot make '{}': {}", out, error.message()));
    DeltaFiles files;
    files.exe_compressed = compressed_copy(out, exe);
    if (archive) files.archive_compressed = compressed_copy(out, *archive);
    const std::string new_digest = sha256_of_file(exe.path);
    for (const std::string& folder : earlier) {
        const std::string base = joined(folder, exe.name);
        const std::string base_digest = sha256_of_file(base);
        if (base_digest == new_digest || patch_for_base(files, base_digest)) continue;
        const std::string made = joined(out, exe.name + ".patch.tmp");
        make_patch(base, exe.path, made);
        if (fs::file_size(path_from_utf8(made)) * 2 >= files.exe_compressed->size) {
            platform::remove_file(made);
            continue;
        }
        files.exe_patches.push_back({base_digest, place(made, out, exe.name + ".patch")});
    }
    return files;
}

}  // namespace korvane::formats
