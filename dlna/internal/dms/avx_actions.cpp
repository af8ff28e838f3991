/* The AVTransport action handlers. Each reads the InstanceID first (402 when
 * it is missing or not a ui4, 501 when no such instance exists), works on the
 * instance under its own mutex with a reference held, and answers texts
 * escaped once for the SOAP body. */
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "avx.h"
#include "buffer.h"
#include "dms_msg.h"
#include "service_records.h"

namespace {

/* Runs f(var) on the instance named by input 0; unknown_msg is put when there is none. */
template <class F>
int with_instance(VUPnPAction* action, const char* unknown_msg, F f)
{
    uint32_t id = 0;
    // The argument is checked before the lookup, so a malformed id gives 402 and never 501.
    if (VUPnPAction_GetUInt32Argument(action, 0, &id) != 0) return 402;
    avx_var* var = get_var_list(&avx_ctx, id);
    if (!var) {
        if (unknown_msg) puts(unknown_msg);
        return 501;
    }
    int rc;
    {
        avx_var_lock hold(var);
        // f runs with the instance mutex held, so actions on the same instance take turns while
        // those on other instances go on. Its result becomes the answer of the action.
        rc = f(var);
    }
    // Has to come after the lock's scope has closed: this may free the instance, and the mutex
    // lives inside it.
    put_var_list(&avx_ctx, var);
    return rc;
}

int set_text(VUPnPAction* action, int index, const std::string& value)
{
    char* escaped = xml_escape(value.c_str());
    // A null result is answered with 603 before any output is set.
    if (!escaped) return 603;
    int rc = VUPnPAction_SetStringArgument(action, index, escaped);
    // The escaped copy belongs to this function and is freed whether or not the argument was
    // accepted.
    free(escaped);
    return rc == 0 ? 0 : 501;
}

/* Sets outputs first.. in order; the first failure is answered. */
int set_texts(VUPnPAction* action, int first, std::initializer_list<const std::string*> values)
{
    int index = first;
    // The values take consecutive output indexes: first 2 with eight values fills outputs 2 to 9.
    // After a failure the outputs already set stay set.
    for (const std::string* v : values)
        if (int rc = set_text(action, index++, *v)) return rc;
    return 0;
}

/* Input text at index into out: 402 when missing or longer than AVX_TEXT_MAX. */
int read_text(VUPnPAction* action, int index, std::string* out)
{
    const char* text = nullptr;
    if (VUPnPAction_GetStringArgument(action, index, &text) != 0 || !text) return 402;
    // Exactly 65536 bytes are still accepted. The length is checked before the copy, and out is
    // left unchanged on every refusal.
    if (strlen(text) > AVX_TEXT_MAX) {
        printf("AVTransport: argument %d longer than %d bytes, refused\n", index, AVX_TEXT_MAX);
        return 402;
    }
    *out = text;
    return 0;
}

std::string joined(const char* const* list)
{
    std::string out;
    // The list ends with a null pointer. The entries "A" and "B" give "A,B", and a list without
    // entries gives an empty text.
    for (; *list; ++list) {
        if (!out.empty()) out += ',';
        out += *list;
    }
    return out;
}

/* Pause, Seek, Next and Previous are not offered. */
int refused(VUPnPAction* action, const char* msg)
{
    // The id is only checked for its form and no instance is looked up, so any valid ui4 gets 710.
    uint32_t id = 0;
    if (VUPnPAction_GetUInt32Argument(action, 0, &id) != 0) return 402;
    puts(msg);
    return 710;
}

}  // namespace

extern "C" {

int transport_actions(VUPnPService*, VUPnPAction* action)
{
    puts("transport_actions: called");
    // No message is passed, so an unknown instance is answered with 501 without a log line.
    return with_instance(action, nullptr, [&](avx_var* v) {
        return set_text(action, 1, v->CurrentTransportActions);
    });
}

int dms_avx_get_device_capabilities(VUPnPService*, VUPnPAction* action)
{
    // The answer comes from fixed lists and uses nothing of the instance, yet the instance has to
    // exist for the action to succeed.
    return with_instance(action, nullptr, [&](avx_var*) {
        const std::string play = joined(playback_storage_medium_list);
        const std::string rec = joined(record_storage_medium_list);
        const std::string quality = joined(record_quality_mode_list);
        return set_texts(action, 1, {&play, &rec, &quality});
    });
}

int dms_avx_set_transport_uri(VUPnPService*, VUPnPAction* action)
{
    // Both inputs are read into locals before either is stored. A good URI with metadata of 70000
    // bytes therefore gives 402 and leaves the old pair in place.
    std::string uri, meta;
    int rc = with_instance(action, "dms_avx_set_transport_uri : FAILED", [&](avx_var* v) {
        if (int bad = read_text(action, 1, &uri)) return bad;
        if (int bad = read_text(action, 2, &meta)) return bad;
        v->AVTransportURI = uri;
        v->AVTransportURIMetaData = meta;
        DMS_MSG("transport uri = %s\n", uri.c_str());
        return 0;
    });
    return rc;
}

int dms_avx_get_media_info(VUPnPService*, VUPnPAction* action)
{
    return with_instance(action, nullptr, [&](avx_var* v) {
        // The track count is a number and goes to output 1 by itself; the eight texts follow in
        // outputs 2 to 9, so their order here has to match the action's argument order.
        if (VUPnPAction_SetUInt32Argument(action, 1, v->NumberOfTracks) != 0) return 501;
        return set_texts(action, 2, {&v->CurrentMediaDuration, &v->AVTransportURI,
                                     &v->AVTransportURIMetaData, &v->NextAVTransportURI,
                                     &v->NextAVTransportURIMetaData, &v->PlaybackStorageMedium,
                                     &v->RecordStorageMedium, &v->RecordMediumWriteStatus});
    });
}

int dms_avx_get_transport_info(VUPnPService*, VUPnPAction* action)
{
    return with_instance(action, nullptr, [&](avx_var* v) {
        return set_texts(action, 1, {&v->TransportState, &v->TransportStatus,
                                     &v->TransportPlaySpeed});
    });
}

int dms_avx_get_transport_settings(VUPnPService*, VUPnPAction* action)
{
    return with_instance(action, nullptr, [&](avx_var* v) {
        return set_texts(action, 1, {&v->CurrentPlayMode, &v->CurrentRecordQualityMode});
    });
}

int dms_avx_get_position_info(VUPnPService*, VUPnPAction* action)
{
    return with_instance(action, nullptr, [&](avx_var* v) {
        // The outputs mix types: the track number is output 1, the five texts are 2 to 6, and the
        // two signed counters are 7 and 8.
        if (VUPnPAction_SetUInt32Argument(action, 1, v->CurrentTrack) != 0) return 501;
        if (int rc = set_texts(action, 2, {&v->CurrentTrackDuration, &v->CurrentTrackMetaData,
                                           &v->CurrentTrackURI, &v->RelativeTimePosition,
                                           &v->AbsoluteTimePosition}))
            return rc;
        if (VUPnPAction_SetInt32Argument(action, 7, v->RelativeCounterPosition) != 0 ||
            VUPnPAction_SetInt32Argument(action, 8, v->AbsoluteCounterPosition) != 0)
            return 501;
        return 0;
    });
}

int dms_avx_set_play_mode(VUPnPService*, VUPnPAction* action)
{
    return with_instance(action, nullptr, [&](avx_var* v) {
        std::string mode;
        if (int bad = read_text(action, 1, &mode)) return bad;
        // Stored only after the input was read, so a refused one keeps the previous mode.
        // dms_avx_get_transport_settings reports this value.
        v->CurrentPlayMode = mode;
        DMS_MSG("set playmode = %s\n", mode.c_str());
        return 0;
    });
}

int dms_avx_play(VUPnPService*, VUPnPAction* action)
{
    return with_instance(action, nullptr, [&](avx_var* v) {
        // The state is tested before the speed is read, so a second Play gets 501 even when its
        // speed argument is missing.
        if (v->TransportState == "PLAYING") {
            puts("already in playstate");
            return 501;
        }
        // Leaving RECORDING here would orphan the recording.
        if (v->TransportState == "RECORDING") {
            puts("dms_avx_play(): recording, stop it first");
            return 701;
        }
        std::string speed;
        if (int bad = read_text(action, 1, &speed)) return bad;
        v->TransportPlaySpeed = speed;
        DMS_MSG("play called speed = %s\n", speed.c_str());
        // Play only records the speed and the new state; no session is opened here. The state
        // changes last, so a 402 for the speed leaves it as it was.
        v->TransportState = "PLAYING";
        return 0;
    });
}

int dms_avx_stop(VUPnPService*, VUPnPAction* action)
{
    puts("dms_avx_stop enter");
    return with_instance(action, "dms_avx_stop failed - vars null",
                         [](avx_var* v) { return stop_transport(v); });
}

int dms_avx_record(VUPnPService*, VUPnPAction* action)
{
    uint32_t id = 0;
    // This read serves the log line only. A bad id is passed over here and answered with 402 by
    // with_instance, which reads it again.
    if (VUPnPAction_GetUInt32Argument(action, 0, &id) == 0)
        printf("dms_avx_record enter, instt_id= %d\n", id);
    return with_instance(action, "dms_avx_record : failed, vars null", [](avx_var* v) {
        printf("record called vars= %p\n", static_cast<void*>(v));
        // Refused before send_record_request, so a repeated Record cannot start a second recording
        // over the running one. PLAYING is no obstacle: Record moves on from it directly.
        if (v->TransportState == "RECORDING") {
            puts("already in recoding");
            return 501;
        }
        // Returns 1 for success, unlike the handlers, where 0 means success. On failure the
        // transport state is not touched here.
        if (!send_record_request(v)) {
            puts("record_request failed");
            return 501;
        }
        // Set only once the recording runs. From here dms_avx_play answers 701 until the state
        // changes again.
        v->TransportState = "RECORDING";
        v->TransportStatus = "OK";
        puts("dms_avx_record : exit , success");
        return 0;
    });
}

// The refused actions differ only in the text they log.
int dms_avx_pause(VUPnPService*, VUPnPAction* action) { return refused(action, "pause"); }
int dms_avx_seek(VUPnPService*, VUPnPAction* action) { return refused(action, "seek called"); }
int dms_avx_next(VUPnPService*, VUPnPAction* action)
{
    return refused(action, "Next: Not implmented yet");
}
int dms_avx_previous(VUPnPService*, VUPnPAction* action)
{
    return refused(action, "previous: Not implmented yet");
}

}  // extern "C"
