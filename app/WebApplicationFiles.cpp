/*
 * Finds embedded page files by binary search, which needs the table sorted bytewise by path.
 */
#include "app/WebApplicationFiles.h"

#include <algorithm>

namespace zentrova {

std::span<const WebFile> WebFiles() { return {kEmbeddedWebFiles, kEmbeddedWebFilesCount}; }

const WebFile* FindWebFile(std::string_view path) {
  std::span<const WebFile> files = WebFiles();
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const WebFile& f, std::string_view p) { return f.path < p; });
  // The search stops at the first path not below the wanted one.
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace zentrova
