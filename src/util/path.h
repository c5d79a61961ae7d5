// Lexical handling of slash-separated paths: the file system is never consulted.
#pragma once

#include <string>
#include <string_view>

namespace quelby {

// Repeated "/" made one, "." elements dropped, an element followed by ".." dropped with it, ".."
// directly under the root dropped, no trailing "/"; an empty result is ".". A relative path
// keeps the ".." elements that climb above its start.
std::string CleanPath(std::string_view path);

// Joins a directory and a name and cleans the result; a name starting with "/" still lands
// inside the directory. Either part may be empty; both empty give an empty text.
std::string JoinClean(std::string_view dir, std::string_view name);

}  // namespace quelby
