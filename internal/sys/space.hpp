// What a file system has left for new files.
#pragma once

#include <string>

namespace quinda::sys {

// Whether the file system that holds path (or, when path does not exist, its
// nearest existing folder) has no inode left that this user may take, so a
// new file or folder cannot be made there however much space is free. A file
// system without a fixed number of inodes never runs out.
bool OutOfInodes(const std::string& path);

}  // namespace quinda::sys
