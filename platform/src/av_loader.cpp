/* Loads the media module beside the platform library on first use and routes
 * the probe, time seek, frame grab, remux and transcode calls through it; when
 * it cannot be loaded each of them fails as a file it cannot read would. */
#include <cstring>
#include <dlfcn.h>
#include <mutex>
#include <strings.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "av_module.h"
#include "stream_hls.h"
#include "stream_internal.h"
#include "stream_transcode.h"

namespace dlna {
namespace {

bool has_extension(const std::string& path, const char* ext)
{
    size_t dot = path.rfind('.');
    return dot != std::string::npos && strcasecmp(path.c_str() + dot + 1, ext) == 0;
}

std::string module_path()
{
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&av_module), &info) == 0 || !info.dli_fname) return "libvdlna-dms-av.so";
    std::string self = info.dli_fname;
    size_t slash = self.rfind('/');
    return (slash == std::string::npos ? std::string() : self.substr(0, slash + 1)) + "libvdlna-dms-av.so";
}

const AvModule* load_module()
{
    const std::string path = module_path();
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        aal_log("media module: %s\n", dlerror());
        return nullptr;
    }
    auto entry = reinterpret_cast<const AvModule* (*)()>(dlsym(handle, "vdlna_dms_av_entry"));
    if (!entry) {
        aal_log("media module: %s has no entry\n", path.c_str());
        return nullptr;
    }
    return entry();
}

std::mutex& av_module_lock()
{
    static std::mutex m;
    return m;
}

}  // namespace

pid_t fork_outside_av_loader()
{
    std::lock_guard<std::mutex> g(av_module_lock());
    return fork();  // the child's copy of the lock is released as the parent's is
}

const AvModule* av_module()
{
    // A plain flag under the lock (not call_once): the lock is held across
    // fork(), so a child sees either no attempt or a finished one.
    static bool tried = false;
    static const AvModule* module = nullptr;
    std::lock_guard<std::mutex> g(av_module_lock());
    if (!tried) {
        tried = true;
        module = load_module();
    }
    return module;
}

bool probe_media_file_here(const std::string& path, psi_info* psi)
{
    memset(psi, 0, sizeof *psi);
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    psi->contentLength = static_cast<uint64_t>(st.st_size);
    if (st.st_size == 0) return false;
    if (char kind = sniff_picture(path)) {
        picture_psi(path, kind, psi);
        return false;  // a still image has no stream to describe
    }
    // Raw PCM has no header that names its rate or channels: it is not
    // described, and the profile rules classify it by its name.
    if (has_extension(path, "pcm") || has_extension(path, "lpcm")) return false;
    const AvModule* m = av_module();
    return m && m->probe(path.c_str(), psi);
}

int64_t time_to_byte_offset(const std::string& path, const psi_info& psi, double seconds, bool isEnd)
{
    const AvModule* m = av_module();
    return m ? m->time_to_byte(path.c_str(), &psi, seconds, isEnd) : -1;
}

std::unique_ptr<TsSource> open_remux_source(const std::string& path, double startSeconds)
{
    const AvModule* m = av_module();
    return std::unique_ptr<TsSource>(m ? m->open_remux(path.c_str(), startSeconds) : nullptr);
}

namespace {

std::unique_ptr<Transcoder> open_through_module(const char* path, std::shared_ptr<TsInput>* live,
                                                const DlnaTranscodeSetting& setting, double startSeconds,
                                                std::string* why)
{
    const AvModule* m = av_module();
    if (!m) {
        if (why) *why = "the media module cannot be loaded";
        return nullptr;
    }
    std::string reason;
    std::unique_ptr<Transcoder> t(m->open_transcoder(path, live, &setting, startSeconds, &reason));
    if (!t && why) *why = reason;
    return t;
}

}  // namespace

std::unique_ptr<Transcoder> Transcoder::open(const std::string& path, const DlnaTranscodeSetting& setting,
                                             double startSeconds, std::string* why)
{
    return open_through_module(path.c_str(), nullptr, setting, startSeconds, why);
}

std::unique_ptr<Transcoder> Transcoder::open_live(std::shared_ptr<TsInput> input, const DlnaTranscodeSetting& setting,
                                                  std::string* why)
{
    return open_through_module("", &input, setting, 0, why);
}

}  // namespace dlna

extern "C" int Dlna_get_framebuffer(const char* picturePath, const char* videoPath, const psi_info* psi)
{
    (void)psi;  // the file itself says everything the decoder needs
    const dlna::AvModule* m = dlna::av_module();
    return m ? m->framebuffer(picturePath, videoPath) : -1;
}
