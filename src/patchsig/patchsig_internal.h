// Shared by the operations that walk a patch tree.
#pragma once

#include <string>
#include <vector>

// The relative paths of the regular files below dir, sorted; false (with *err)
// for anything but a regular file or a folder. At the top level the manifest
// and its signature are left out when skipOwn is set.
bool KESTTreeFiles(const char* dir, bool skipOwn, std::vector<std::string>* paths, std::string* err);
