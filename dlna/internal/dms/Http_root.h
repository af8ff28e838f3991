/* Files below the HTML root: a request path made into the path of a file
 * that really lies under the root (no "..", no encoded dots or absolute
 * names, no symbolic link that leads out of it). */
#pragma once
#include <string>

namespace dmshttp {

// The file below html_root_dir that path (beginning "/", percent-encoded,
// "/" alone naming index.html) names, at most maxLength characters; false
// when it is malformed, could leave the root, or does not exist there.
bool html_root_file(const char* path, size_t maxLength, std::string* file);

}  // namespace dmshttp
