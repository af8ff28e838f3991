/* The media module's single entry: the table through which the platform layer
 * calls the probe, time seek, frame grab, remux and transcoders. */
#include "av_entry.h"
#include "av_module.h"
#include "stream_hls.h"
#include "stream_transcode_internal.h"

namespace dlna {
namespace {

bool probe(const char* path, psi_info* psi) { return av_probe_streams(path, psi); }

int64_t time_to_byte(const char* path, const psi_info* psi, double seconds, bool isEnd)
{
    return av_time_to_byte_offset(path, *psi, seconds, isEnd);
}

TsSource* open_remux(const char* path, double startSeconds) { return av_open_remux(path, startSeconds).release(); }

Transcoder* open(const char* path, std::shared_ptr<TsInput>* live, const DlnaTranscodeSetting* setting,
                 double startSeconds, std::string* why)
{
    return open_transcoder(path, live ? std::move(*live) : nullptr, *setting, startSeconds, why).release();
}

const AvModule kModule = {probe, time_to_byte, av_framebuffer, open_remux, open};

}  // namespace
}  // namespace dlna

extern "C" __attribute__((visibility("default"))) const dlna::AvModule* vdlna_dms_av_entry(void)
{
    return &dlna::kModule;
}
