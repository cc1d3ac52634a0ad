#pragma once
// WebFiles: the page files embedded in the executable at build time from the page folder
// (its sub-tree, node_modules left out). Immutable; safe to read from any thread.

#include <cstddef>
#include <span>
#include <string_view>

namespace zentrova {

struct WebFile {
  std::string_view path;          // relative to the page folder, "/"-separated: "Script/Tools.js"
  std::string_view content_type;  // from the file's extension
  std::string_view data;          // the file's bytes
};

// Every embedded file, ordered by path.
std::span<const WebFile> WebFiles();

// The file at path (relative, as in WebFile::path), or nullptr.
const WebFile* FindWebFile(std::string_view path);

// Defined by the generated table.
extern const WebFile* const kEmbeddedWebFiles;
extern const std::size_t kEmbeddedWebFilesCount;

}  // namespace zentrova
