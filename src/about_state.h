// The per-user state folder of an installation, where a process that may only read the updater
// directory keeps its working files and its log: its name, where it lies, and whether a folder
// refuses this user.
#pragma once

#include <string>

#include "support/errors.h"

namespace korvane {

// A state folder, or a file in it, that is not this user's alone: another user could have put
// there what this run would trust.
class StateFolderRefused : public KorvaneError {
  public:
    using KorvaneError::KorvaneError;
};

// The per-user state folder of the installation whose updater directory is `updater_directory`
// (absolute): the system's per-user folder of this program (platform::user_state_folder) joined
// with installation_state_name. Nothing is created. Throws KorvaneError when the system names no
// per-user folder.
std::string installation_state_directory(const std::string& updater_directory);

// The same for this process's updater directory, the working directory captured at start.
std::string installation_state_directory();

// This process's installation state folder, made for this user alone when missing
// (platform::make_private_directory, 0700), and used only while it is this user's alone
// (platform::not_private_to_this_user). Throws StateFolderRefused "the per-user state folder
// '{folder}' is not this user's alone: {reason}; it is not used" when it is not, KorvaneError
// when the system names no per-user folder or the folder cannot be made.
std::string own_state_directory();

// Throws StateFolderRefused naming the state folder `folder` when the file at `path` in it is
// there and not this user's alone; nothing when it is, or when nothing is there.
void check_own_state_file(const std::string& folder, const std::string& path);

// The name of an installation's state folder: the last component of `updater_directory` followed
// by "-" and the first 12 hexadecimal digits of the SHA-256 of the whole path, so that two
// installations never share a folder and a person can still tell which is which.
std::string installation_state_name(const std::string& updater_directory);

// True when files cannot be made in `folder` because this user may not write there: the folder,
// or its nearest existing ancestor when it does not exist yet, is a directory that refuses the
// probe (platform::directory_is_writable). False for a folder that can be written and for one
// that cannot be made for another reason (a file in the way).
bool refused_for_rights(const std::string& folder);

}  // namespace korvane
