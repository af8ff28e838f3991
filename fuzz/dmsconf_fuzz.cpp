// Fuzz target of the dms.conf reader: the input becomes a configuration file
// that parseDmsConfOptions reads. Every "/" of the input is turned into "_"
// so that the directories the reader creates are single names inside the
// target's own temporary working folder (emptied after every input).
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vdlna_dms.h"

namespace {

char g_dir[] = "/tmp/dmsconf-fuzz-XXXXXX";  // plain text: still valid in the exit handler

std::string work_dir() {
    static bool made = [] {
        if (!mkdtemp(g_dir)) abort();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_dir, ec);
        });
        return true;
    }();
    (void)made;
    return g_dir;
}

/* Runs the reader with the working folder as the current directory, so that
 * relative directory names are made there; the fuzzer's own cwd is kept. */
void parse_inside(const std::string& dir, const std::string& conf) {
    int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (here < 0 || chdir(dir.c_str()) != 0) abort();
    DmsOpenSettings s{};
    parseDmsConfOptions(conf.c_str(), &s);
    Dms_Stop(nullptr, &s);  // frees the record's heap texts
    if (fchdir(here) != 0) abort();
    close(here);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = work_dir();
    std::string text(reinterpret_cast<const char*>(data), size);
    for (char& c : text)
        if (c == '/') c = '_';
    std::string conf = dir + "/.fuzz.conf";
    if (FILE* f = fopen(conf.c_str(), "wb")) {
        fwrite(text.data(), 1, text.size(), f);
        fclose(f);
    }
    parse_inside(dir, conf);
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        if (e.path().filename() != ".fuzz.conf") std::filesystem::remove_all(e.path(), ec);
    return 0;
}
