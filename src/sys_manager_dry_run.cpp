// --mkey --dry-run: what the publisher would sign and write, and what looks wrong with it.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <filesystem>

#include "about.h"
#include "logger.h"
#include "support/paths.h"
#include "support/unix_time.h"
#include "sys_manager_layout.h"
#include "sys_manager_release.h"

namespace korvane {
namespace {

// Logs what a publication would sign and write, then warns of an expiry or a sequence that
// installations would refuse. The caller passes the finished manifest and file list, and the code
// here only reads them. Names are joined to the output folder when one is given and otherwise stay
// bare until absolute_path resolves them.
std::string in_folder(const std::optional<std::string>& folder, const std::string& name) {
    return folder ? path_to_utf8(path_from_utf8(*folder) / path_from_utf8(name)) : name;
}

void warn_of_expiry(const ReleaseRecord& record) {
    if (!record.expires) return;
    const std::int64_t now = unix_seconds_now();
    const std::string when = utc_time_text(*record.expires);
    // An expiry equal to the present second already counts as past.
    if (*record.expires <= now) {
        updater_log().warning(fmt::format(
            "--expires {} is already past: every installation would refuse the record", when));
    } else if (*record.expires - now < record_min_validity_seconds) {
        // The division drops the remainder: 200000 seconds left read as 2 days, and anything under
        // 86400 as 0.
        updater_log().warning(fmt::format(
            "--expires {} is {} days away, less than 30: installations refuse the record from "
            "then on",
            when, (*record.expires - now) / 86400));
    }
}

}  // namespace

void report_dry_run(const ReleaseRecord& record, const Json& written,
                    const std::vector<PublishedFile>& files, const PublishOptions& options) {
    updater_log().info("Dry run: nothing is written");
    // This record is optional in the manifest, so its statement is shown only when the member is
    // there; the second record is logged regardless.
    if (written.contains(release_record_member)) {
        updater_log().info(fmt::format("The release record '{}' would sign:\n{}",
                                       release_record_member, release_statement(record)));
    }
    updater_log().info(fmt::format("The release record '{}' would sign:\n{}",
                                   release_record_2_member, release_statement_2(record)));
    std::vector<std::string> members;
    for (const auto& [name, value] : written.items()) members.push_back(name);
    updater_log().info(fmt::format("'{}' would hold the members {}",
                                   published_manifest_name(options), fmt::join(members, ", ")));

    std::vector<std::string> paths;
    for (const auto& file : files) {
        // Each file gives two paths, `path` before `name`, and the manifest is added after all of
        // them, because the message promises the order of writing.
        paths.push_back(absolute_path(in_folder(options.out, file.path)));
        paths.push_back(absolute_path(in_folder(options.out, file.name)));
    }
    const std::string manifest = in_folder(options.out, published_manifest_name(options));
    paths.push_back(absolute_path(manifest));
    updater_log().info(
        fmt::format("The files that would be written, in this order: {}", fmt::join(paths, ", ")));

    warn_of_expiry(record);
    // Without an output folder the earlier sequence is looked up in the work directory.
    const std::string folder = options.out.value_or(about::work_directory());
    // No earlier sequence means no warning. An equal one does warn: after 7, a record with 7 is
    // reported and one with 8 is not.
    if (const auto last = published_sequence(folder); last && record.sequence <= *last) {
        updater_log().warning(fmt::format(
            "Sequence {} is not above {}, the sequence of '{}': installations that verified it "
            "would not take this release",
            record.sequence, *last,
            absolute_path(in_folder(folder, UpdaterLayout::manifest_name()))));
    }
}

}  // namespace korvane
