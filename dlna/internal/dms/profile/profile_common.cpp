// Shared pieces of the profile detectors: the certification-test switch and
// the header reader.
#include "profile_common.h"
#if __has_include("vdlna_dms.h")
#include "vdlna_dms.h"
// Without the settings header this stays undefined, and ctt_test_mode then returns false at all
// times.
#define DMS_HAVE_SETTINGS 1
#endif

namespace dmsprofile {

bool ctt_test_mode()
{
#ifdef DMS_HAVE_SETTINGS
    const DmsOpenSettings* settings = getDmsOpenSettings();
    return settings != nullptr && settings->CTT_TEST == 1;
#else
    return false;
#endif
}

FileReader::FileReader(const char* path) : file_(path ? fopen(path, "rb") : nullptr) {}

FileReader::~FileReader()
{
    if (file_) fclose(file_);
}

std::string FileReader::read(uint64_t offset, size_t count)
{
    std::string bytes;
    // Refuses offsets that would turn negative in the signed cast.
    if (!file_ || offset > static_cast<uint64_t>(INT64_MAX)) return bytes;
    if (fseeko(file_, static_cast<off_t>(offset), SEEK_SET) != 0) return bytes;
    bytes.resize(count);
    size_t got = fread(bytes.data(), 1, count, file_);
    // Near the end of the file fread may return less than asked; trimming makes size() the true
    // byte count, and 0 at or past the end.
    bytes.resize(got);
    return bytes;
}

}  // namespace dmsprofile
