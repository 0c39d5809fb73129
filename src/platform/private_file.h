// Files that only their owner may read: a private key written once, and text read back from one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvane::platform {

// Creates the file `path`, which must not exist (a link there counts as existing), readable and
// writable by the current user alone, writes `bytes` and flushes them to disk. A file that could
// not be written whole is removed again. POSIX: open(O_CREAT|O_EXCL|O_NOFOLLOW, 0600) + fchmod
// (the umask may only take bits away), write, fsync; Windows: CreateFileW(CREATE_NEW) with a
// protected DACL granting the user of the process token alone (GetTokenInformation(TokenUser),
// ConvertStringSecurityDescriptorToSecurityDescriptorW), WriteFile, FlushFileBuffers. Throws
// KorvaneError naming the file ("already exists" when something has the name).
void create_private_file(const std::string& path, std::string_view bytes);

// Reads standard input to its end, at most `max_bytes`. POSIX: read(STDIN_FILENO); Windows:
// ReadFile(GetStdHandle(STD_INPUT_HANDLE)) until ERROR_BROKEN_PIPE or end of file. Throws
// KorvaneError when it cannot be read or holds more than `max_bytes`.
std::string read_standard_input(std::uint64_t max_bytes);

}  // namespace korvane::platform
