// What a publication gains for the smaller updates: the compressed copies and the patches.
#include <fmt/format.h>

#include "formats/delta_publication.h"
#include "logger.h"
#include "sys_manager_release.h"

namespace korvane {

// Publishes the compressed copies and patches of one release and hands the resulting file lists
// back to the caller. The archive source is filled only when the record has an archive, and the
// log line counts the patches of the executable alone, not those of the archive.
formats::DeltaFiles write_delta_files(const ReleaseRecord& record, const std::string& out,
                                      const std::vector<std::string>& earlier) {
    std::optional<formats::DeltaSource> archive;
    if (record.archive) archive = formats::DeltaSource{record.archive->name, record.archive->name};
    const formats::DeltaFiles files =
        formats::publish_delta_files(out, {record.exe.name, record.exe.name}, archive, earlier);
    updater_log().info(fmt::format(
        "Compressed copies and {} patches of '{}' written below '{}/files'; upload them before "
        "'manifest.json'",
        files.exe_patches.size(), record.exe.name, out));
    return files;
}

}  // namespace korvane
