#include <sys/stat.h>

#include <string>

#include "platform/files.h"

std::string MaskDirectory(const std::string& mask) {
  size_t slash = mask.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return mask.substr(0, slash);
}

bool MaskNamesFileSystemRoot(const std::string& mask) {
  struct stat directory;
  struct stat root;
  // A directory that cannot be looked at is not the root: a search on it
  // finds nothing either.
  if (stat(MaskDirectory(mask).c_str(), &directory) != 0) return false;
  if (stat("/", &root) != 0) return false;
  return directory.st_dev == root.st_dev && directory.st_ino == root.st_ino;
}
