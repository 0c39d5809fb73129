// The publisher's whole publication for --mkey --out: every file under a path that never changes
// content, the fixed-name copies that older updaters fetch, and manifest.json written last.
#pragma once

#include <string>
#include <vector>

#include "formats/json_text.h"

namespace korvane {

// The folder below the publication that holds the content-addressed files.
inline constexpr const char* published_files_folder = "files";

// The path, below the manifest's folder, under which a file of digest `sha256` named `name` is
// published: files/<sha256>/<name>, with every byte of the name outside A-Z, a-z, 0-9, '.', '_'
// and '-' written as '_'. Content at such a path never changes, so no cache can mix releases.
std::string content_path(const std::string& sha256, const std::string& name);

// One file of a publication: where it is read from, its fixed name and its content path.
struct PublishedFile {
    std::string source;
    std::string name;
    std::string path;
};

// Writes the publication into `directory` (made when missing): each file under its content path
// (left alone when the file there already has the digest of the path), then under its fixed name,
// each through a flushed temporary file, then `manifest` as `manifest_name` (manifest.json, or
// a channel's), last, and logs INFO with the order in which to upload them: the files before the
// manifest. Throws KorvaneError.
void write_publication(const std::string& directory, const std::vector<PublishedFile>& files,
                       const Json& manifest, const std::string& manifest_name);

}  // namespace korvane
