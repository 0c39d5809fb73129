// Whether a file or folder is this user's alone: the per-user state folder and the files in it
// are trusted only when no other user could have put them there or changed them.
#pragma once

#include <optional>
#include <string>

namespace korvane::platform {

// Why `path` is not this user's alone, or none when it is: it is a link (on Windows any reparse
// point), it belongs to another user, or another user may write it. None when nothing is at
// `path`. POSIX: lstat (S_ISLNK; st_uid against geteuid; S_IWGRP and S_IWOTH); Windows:
// GetFileAttributesW (FILE_ATTRIBUTE_REPARSE_POINT), GetNamedSecurityInfoW (owner and DACL), the
// owner against the token's user (OpenProcessToken, GetTokenInformation(TokenUser)) or the
// Administrators group the token holds (CheckTokenMembership), and every ACCESS_ALLOWED_ACE that
// grants writing to a SID other than the user, SYSTEM and Administrators. Throws KorvaneError
// naming the path when its facts cannot be read.
std::optional<std::string> not_private_to_this_user(const std::string& path);

// Makes the directory `path` for this user alone when it is missing (its missing parents with
// the usual rights). POSIX: mkdir(path, 0700) after the parents; Windows: CreateDirectoryW with
// the access the per-user folder it is made in hands down (that folder is the user's alone).
// Throws KorvaneError naming the path when it cannot be made.
void make_private_directory(const std::string& path);

}  // namespace korvane::platform
