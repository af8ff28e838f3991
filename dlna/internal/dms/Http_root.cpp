/* Confinement of request paths to the HTML root: the name is decoded once,
 * checked segment by segment, and the file it names is resolved so that a
 * symbolic link cannot lead a request out of the root. */
#include "Http_root.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include "dirdbase.h"

namespace dmshttp {
namespace {

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The name below the root: the path without its leading "/" and query,
// percent-decoded; false when it could leave the root (a "." or ".."
// segment, an absolute name, a NUL, a backslash) or is malformed.
bool name_of(const char* path, std::string* name)
{
    std::string raw(path + 1);
    raw = raw.substr(0, raw.find('?'));
    std::string out;
    for (size_t i = 0; i < raw.size(); i++) {
        char c = raw[i];
        if (c == '%') {
            int hi = i + 1 < raw.size() ? hexval(raw[i + 1]) : -1;
            int lo = i + 2 < raw.size() ? hexval(raw[i + 2]) : -1;
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0' || c == '\\') return false;
        out += c;
    }
    if (!out.empty() && out[0] == '/') return false;
    size_t pos = 0;
    while (pos <= out.size()) {
        size_t slash = out.find('/', pos);
        std::string seg = out.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (seg == ".." || seg == ".") return false;
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    *name = out;
    return true;
}

std::string resolved(const std::string& path)
{
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

}  // namespace

bool html_root_file(const char* path, size_t maxLength, std::string* file)
{
    std::string name;
    if (!path || path[0] != '/' || !html_root_dir || !html_root_dir[0] || !name_of(path, &name)) return false;
    std::string f = std::string(html_root_dir) + "/" + (name.empty() ? "index.html" : name);
    if (f.size() > maxLength) return false;
    std::string root = resolved(html_root_dir), real = resolved(f);
    if (root.empty() || real.empty()) return false;
    if (root != "/" && (real.size() <= root.size() || real.compare(0, root.size(), root) != 0 ||
                        real[root.size()] != '/'))
        return false;
    *file = f;
    return true;
}

}  // namespace dmshttp
