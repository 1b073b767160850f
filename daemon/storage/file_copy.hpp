#pragma once
// Copies within and across filesystems: nothing here relies on rename(2)
// working between the source and the target.

#include <functional>
#include <string>

namespace cvd {

// Copies a regular file to a new file (O_EXCL|O_NOFOLLOW, `mode`); a partial
// target is removed on failure. `cancelled` is asked between blocks.
bool copy_file_new(const std::string& from, const std::string& to, unsigned mode, std::string* error,
                   const std::function<bool()>& cancelled = nullptr);

// Copies a folder's regular files and sub-folders (links are not followed) into
// a new folder `to`.
bool copy_tree_new(const std::string& from, const std::string& to, std::string* error);

// Moves a file: rename when both are on one filesystem, else copy and unlink.
bool move_file(const std::string& from, const std::string& to, unsigned mode, std::string* error,
               const std::function<bool()>& cancelled = nullptr);

// Removes a folder this job made, without following links.
void remove_made_tree(const std::string& dir);

}  // namespace cvd
