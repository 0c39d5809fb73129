// The limits of each download: a minimum speed and a speed floor for every file, a deadline for
// the manifest, size caps, and the free space a download leaves on the destination.
#include <fmt/format.h>

#include <cstdlib>

#include "connectors.h"
#include "logger.h"
#include "support/paths.h"

#ifdef KORVANE_TEST_HOOKS
#include "platform/environment.h"
#endif

namespace korvane {
namespace {

// The fixed file version of a PE image lives in a file whose offsets are 32 bits wide.
constexpr std::uint64_t kExecutableCap = 4ull << 30;
// The whole attempt at the manifest: connection, login, request and a body of at most 64 KiB.
constexpr std::chrono::seconds kManifestDeadline{30};

#ifdef KORVANE_TEST_HOOKS
// Test builds only: KORVANE_TEST_TRANSFER_LIMITS="name=value,..." shortens or shrinks the limits
// so that the hostile-server tests end in seconds. Names: min_speed_bytes, min_speed_seconds,
// floor_bytes, floor_seconds, manifest_deadline_ms, manifest_cap, executable_cap,
// free_space_margin. Release builds are compiled without this function and never read the variable.
void apply_test_overrides(TransferLimits& limits, bool manifest, bool executable) {
    const auto text = platform::get_environment_variable("KORVANE_TEST_TRANSFER_LIMITS");
    if (!text) return;
    std::size_t start = 0;
    while (start < text->size()) {
        std::size_t end = text->find(',', start);
        if (end == std::string::npos) end = text->size();
        const std::string item = text->substr(start, end - start);
        start = end + 1;
        const std::size_t equals = item.find('=');
        if (equals == std::string::npos) continue;
        const std::string name = item.substr(0, equals);
        const unsigned long long value = std::strtoull(item.c_str() + equals + 1, nullptr, 10);
        if (name == "min_speed_bytes") limits.min_speed_bytes = static_cast<long>(value);
        if (name == "min_speed_seconds") limits.min_speed_seconds = static_cast<long>(value);
        if (name == "floor_bytes") limits.floor_bytes = static_cast<long>(value);
        if (name == "floor_seconds") limits.floor_seconds = static_cast<long>(value);
        if (name == "manifest_deadline_ms" && manifest) {
            limits.deadline = std::chrono::milliseconds(value);
        }
        if (name == "manifest_cap" && manifest) limits.max_bytes = value;
        if (name == "executable_cap" && executable) limits.max_bytes = value;
        if (name == "free_space_margin" && !manifest) limits.free_space_margin = value;
    }
}
#endif

}  // namespace

TransferLimits download_limits(const std::string& name, const std::string& exe_name) {
    TransferLimits limits;
    const bool manifest = name == base_name(ResourceManagement::manifest_file());
    const bool executable = !manifest && name == exe_name;
    if (manifest) {
        limits.max_bytes = manifest_max_bytes;
        limits.deadline = kManifestDeadline;
        // Its cap is its bound: a disk short of the margin still takes 64 KiB.
        limits.free_space_margin = 0;
    } else if (executable) {
        limits.max_bytes = kExecutableCap;
    }
#ifdef KORVANE_TEST_HOOKS
    apply_test_overrides(limits, manifest, executable);
#endif
    return limits;
}

TransferLimits record_download_limits(const std::string& name, const std::string& exe_name,
                                      const RecordDownload* record_file) {
    TransferLimits limits = download_limits(name, exe_name);
    if (record_file) limits.max_bytes = record_file->size;
    return limits;
}

bool resumable_download(const std::string& name, const Json& config) {
    return name != base_name(ResourceManagement::manifest_file()) &&
           ResourceManagement::verification_on(
               text_setting(config, {"update", "signature_check_disable_key"}, ""));
}

void throw_download_failure(const std::string& message, std::exception_ptr failure) {
    if (!failure) throw KorvaneError(message);
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        throw_with_context(message);
    }
}

void warn_if_refused(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const SizeLimitError& refused) {
        updater_log().warning(refused.what());
    } catch (const SlowTransferError& slow) {
        updater_log().warning(slow.what());
    } catch (...) {
    }
}

DownloadResult download_update_file(const std::string& method, HttpConnection& http,
                                    FtpConnection& ftp, const std::string& file_name,
                                    const std::string& remote_path, long long timeout_update,
                                    long long max_attempts, long long attempt,
                                    const CancelEvent* cancel_event,
                                    const std::optional<std::string>& remote_name,
                                    const RecordDownload* record_file) {
    if (method == "http") {
        return http.download_file(file_name, remote_path, timeout_update, max_attempts, attempt,
                                  cancel_event, remote_name, record_file);
    }
    return ftp.download_file(file_name, remote_path, timeout_update, max_attempts, attempt,
                             cancel_event, remote_name, record_file);
}

}  // namespace korvane
