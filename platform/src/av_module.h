/* The media module (libvdlna-dms-av.so): everything that needs libavformat and
 * its codecs, loaded on first use so that a server that only serves files
 * never maps those libraries. The platform layer reaches it through one table. */
#pragma once
#include <cstdint>
#include <memory>
#include <sys/types.h>
#include <string>

#include "dlna_stream.h"
#include "psi_info.h"

namespace dlna {

class Transcoder;
class TsInput;
class TsSource;

struct AvModule {
    // The streams of a media file into psi (its size and kind already set).
    bool (*probe)(const char* path, psi_info* psi);
    int64_t (*time_to_byte)(const char* path, const psi_info* psi, double seconds, bool isEnd);
    int (*framebuffer)(const char* picturePath, const char* videoPath);
    TsSource* (*open_remux)(const char* path, double startSeconds);
    // live NULL: the file at path; NULL with why on failure.
    Transcoder* (*open_transcoder)(const char* path, std::shared_ptr<TsInput>* live,
                                   const DlnaTranscodeSetting* setting, double startSeconds, std::string* why);
};

// The module, loaded on the first call; NULL (logged once) when it cannot be.
const AvModule* av_module();
// fork() for a helper process that may load the module itself: never while
// this process is loading it. (The C library resets the loader's own lock in
// the child of a threaded process; this lock covers the module's state.)
pid_t fork_outside_av_loader();

}  // namespace dlna

// The module's single entry.
extern "C" const dlna::AvModule* vdlna_dms_av_entry(void);
