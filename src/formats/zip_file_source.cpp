// The archive read through a file already open, at the places libzip asks for: positioned reads
// from a read-ahead buffer of its own, so that going from member to member moves no file
// position and asks the system for nothing it has already given.
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "formats/zip_archive.h"
#include "platform/files.h"

namespace korvane {
namespace {

class FileSource {
  public:
    explicit FileSource(platform::FileReader& file)
        : file_(file), size_(file.facts().size), buffer_(64 << 10) {
        zip_error_init(&error_);
    }
    ~FileSource() { zip_error_fini(&error_); }
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    static zip_int64_t callback(void* state, void* data, zip_uint64_t length,
                                zip_source_cmd_t command) {
        auto* source = static_cast<FileSource*>(state);
        switch (command) {
            case ZIP_SOURCE_OPEN:
                source->position_ = 0;
                return 0;
            case ZIP_SOURCE_READ:
                return source->read(static_cast<char*>(data), length);
            case ZIP_SOURCE_CLOSE:
                return 0;
            case ZIP_SOURCE_STAT: {
                auto* stat = static_cast<zip_stat_t*>(data);
                zip_stat_init(stat);
                stat->size = source->size_;
                stat->valid |= ZIP_STAT_SIZE;
                return sizeof(zip_stat_t);
            }
            case ZIP_SOURCE_ERROR:
                return zip_error_to_data(&source->error_, data, length);
            case ZIP_SOURCE_FREE:
                delete source;
                return 0;
            case ZIP_SOURCE_SEEK: {
                const zip_int64_t at = zip_source_seek_compute_offset(
                    source->position_, source->size_, data, length, &source->error_);
                if (at < 0) return -1;
                source->position_ = static_cast<std::uint64_t>(at);
                return 0;
            }
            case ZIP_SOURCE_TELL:
                return static_cast<zip_int64_t>(source->position_);
            case ZIP_SOURCE_SUPPORTS:
                return zip_source_make_command_bitmap(
                    ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                    ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                    ZIP_SOURCE_SUPPORTS, -1);
            default:
                zip_error_set(&source->error_, ZIP_ER_OPNOTSUPP, 0);
                return -1;
        }
    }

  private:
    // Up to `length` bytes at the position, from the buffer where it holds them; a read as large
    // as the buffer goes straight into `data`.
    zip_int64_t read(char* data, zip_uint64_t length) {
        length = std::min<zip_uint64_t>(length, size_ > position_ ? size_ - position_ : 0);
        try {
            zip_uint64_t done = 0;
            while (done < length) {
                const std::uint64_t at = position_ + done;
                if (at < start_ || at >= start_ + held_) {
                    if (length - done >= buffer_.size()) {
                        const std::size_t got =
                            file_.read_at(at, data + done, static_cast<std::size_t>(length - done));
                        if (got == 0) break;
                        done += got;
                        continue;
                    }
                    start_ = at;
                    held_ = file_.read_at(at, buffer_.data(), buffer_.size());
                    if (held_ == 0) break;
                }
                const std::size_t count = static_cast<std::size_t>(
                    std::min<std::uint64_t>(length - done, start_ + held_ - at));
                std::memcpy(data + done, buffer_.data() + (at - start_), count);
                done += count;
            }
            position_ += done;
            return static_cast<zip_int64_t>(done);
        } catch (...) {
            zip_error_set(&error_, ZIP_ER_READ, 0);
            return -1;
        }
    }

    platform::FileReader& file_;
    const std::uint64_t size_;
    std::uint64_t position_ = 0;
    std::vector<char> buffer_;
    std::uint64_t start_ = 0;  // where the buffer's bytes lie in the file
    std::size_t held_ = 0;
    zip_error_t error_;
};

}  // namespace

ZipArchive open_zip_from_file(platform::FileReader& file) {
    zip_error_t error;
    zip_error_init(&error);
    const auto failure = [&] {
        std::string text =
            fmt::format("cannot open archive '{}': {}", file.path(), zip_error_strerror(&error));
        zip_error_fini(&error);
        return KorvaneError(text);
    };
    auto* state = new FileSource(file);
    zip_source_t* source = zip_source_function_create(FileSource::callback, state, &error);
    if (!source) {
        delete state;
        throw failure();
    }
    // From here the source owns the state: it deletes it when it is freed.
    ZipArchive archive(zip_open_from_source(source, ZIP_RDONLY, &error));
    if (!archive) {
        zip_source_free(source);
        throw failure();
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace korvane
