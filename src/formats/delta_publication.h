// The publisher's smaller ways to a build: its executable and archive compressed, and patches to
// its executable from earlier ones, written below a publication folder under names that carry the
// digest of what they hold, with the record lines that name them (formats/delta_extensions.h).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "formats/delta_extensions.h"

namespace korvane::formats {

// One file of the build: where it is and the name it is published under.
struct DeltaSource {
    std::string path;
    std::string name;
};

// Writes into the folder `out` (made when missing):
//   files/<SHA-256 of the copy>/<name>.zst          for the executable and the archive (if any)
//   files/<SHA-256 of the patch>/<exe name>.patch   from the executable of each folder of
//                                                   `earlier` (an earlier publication, or any
//                                                   folder holding an earlier executable under
//                                                   the same name)
// A patch that is not smaller than half the executable's compressed copy is not written, nor one
// from an executable that is the new one. Returns what was written, for the record. Throws
// KorvaneError naming the file that could not be read or written.
DeltaFiles publish_delta_files(const std::string& out, const DeltaSource& exe,
                               const std::optional<DeltaSource>& archive,
                               const std::vector<std::string>& earlier);

}  // namespace korvane::formats
