/* The AVTransport service: the service context with its instance list, one
 * instance per prepared connection, the action handlers, the recording of a
 * channel to a file under the record directory and the record monitor. */
#ifndef DMS_AVX_H
#define DMS_AVX_H
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "dlna_stream.h"
#include "vthread.h"
#include "vupnp.h"

#ifdef __cplusplus
#include <string>
extern "C" {
#endif

/* Longest text an instance keeps (metadata included); longer inputs are refused. */
#define AVX_TEXT_MAX 65536
/* Longest record directory accepted. */
#define AVX_RECORD_DIR_MAX 127

struct avx_var;

typedef struct avx_node {
    struct avx_var* var;
    struct avx_node* next;
    uint32_t InstanceID;
} avx_node;

typedef struct avx_context {
    avx_node* list;
    uint32_t count;
    char record_dir[AVX_RECORD_DIR_MAX + 1];
    vthread_mutex_t list_mutex;
    vthread_mutex_t record_mutex;
    DlnaHandle aal;
    uint8_t mon_stop;
    uint8_t record_dir_ok; /* 0 when the directory given was too long */
} avx_context;

extern avx_context avx_ctx;
extern pthread_t mon_thread_h;

int dms_avx_service_start(const char* recordedDir, DlnaHandle aalHandle);
int dms_avx_service_stop(void);
/* Ends every running recording (the server's stop, before the content tree closes). */
void dms_avx_stop_recordings(void);
int dms_avx_add_instance(uint32_t instance_id, uint32_t connection_id);
int dms_avx_delete_instance(uint32_t instance_id);

/* The list operations, each under the list mutex. get_var_list answers the
 * instance with a reference held (the record stays valid even when it is
 * deleted meanwhile); put_var_list gives the reference back. */
int add_to_var_list(avx_context* ctx, struct avx_var* var, uint32_t instance_id);
struct avx_var* get_var_list(avx_context* ctx, uint32_t instance_id);
void put_var_list(avx_context* ctx, struct avx_var* var);
int del_var_list(avx_context* ctx, uint32_t instance_id);
void del_all_var_list(avx_context* ctx);

int transport_actions(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_device_capabilities(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_media_info(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_position_info(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_transport_info(VUPnPService* service, VUPnPAction* action);
int dms_avx_get_transport_settings(VUPnPService* service, VUPnPAction* action);
int dms_avx_next(VUPnPService* service, VUPnPAction* action);
int dms_avx_pause(VUPnPService* service, VUPnPAction* action);
int dms_avx_play(VUPnPService* service, VUPnPAction* action);
int dms_avx_previous(VUPnPService* service, VUPnPAction* action);
int dms_avx_seek(VUPnPService* service, VUPnPAction* action);
int dms_avx_set_transport_uri(VUPnPService* service, VUPnPAction* action);
int dms_avx_set_play_mode(VUPnPService* service, VUPnPAction* action);
int dms_avx_stop(VUPnPService* service, VUPnPAction* action);
int dms_avx_record(VUPnPService* service, VUPnPAction* action);

/* Record monitor: the thread body and one pass. */
void* record_monitor(void* ctx);
void check_record_timeout(void);

/* The recording file name: directory, "/", the title made safe and cut at
 * 31 bytes on a character boundary, " %02dh:%02dm:%02ds %02d-%02d-%04d"
 * (hours, minutes, seconds, month, day, year) and ".mpg". -1 when it does not
 * fit in cap. */
int avx_record_file_name(char* out, size_t cap, const char* dir, const char* title,
                         const struct tm* when);

#ifdef __cplusplus
}

/* One instance; every field but refs and deleted is guarded by m. */
struct avx_var {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    int refs = 1;          /* the list's own reference, under the list mutex */
    std::string TransportState = "STOPPED";
    std::string TransportStatus = "OK";
    std::string CurrentMediaCategory = "TRACK_UNAWARE";
    std::string PlaybackStorageMedium = "HDD";
    std::string RecordStorageMedium = "HDD";
    std::string PossiblePlaybackStorageMedia = "HDD";
    std::string PossibleRecordStorageMedia = "HDD";
    std::string PossibleRecordQualityModes = "0";
    std::string CurrentPlayMode = "NORMAL";
    std::string TransportPlaySpeed = "1";
    std::string RecordMediumWriteStatus = "WRITABLE";
    std::string CurrentRecordQualityMode = "0";
    uint32_t NumberOfTracks = 0;
    uint32_t CurrentTrack = 0;
    std::string CurrentTrackDuration = "00:00:00";
    std::string CurrentMediaDuration = "00:00:00";
    std::string CurrentTrackMetaData;
    std::string CurrentTrackURI;
    std::string AVTransportURI;
    std::string AVTransportURIMetaData;
    std::string NextAVTransportURI;
    std::string NextAVTransportURIMetaData;
    std::string RelativeTimePosition;
    std::string AbsoluteTimePosition;
    int32_t RelativeCounterPosition = 0;
    int32_t AbsoluteCounterPosition = 0;
    std::string CurrentTransportActions;
    uint32_t InstanceID = 0;
    uint32_t ConnectionID = 0;
    std::string record_file;
    DlnaSessionHandle session = nullptr;
};

/* Holds one instance's mutex for a scope. */
struct avx_var_lock {
    explicit avx_var_lock(avx_var* v) : v_(v) { pthread_mutex_lock(&v_->m); }
    ~avx_var_lock() { pthread_mutex_unlock(&v_->m); }
    avx_var_lock(const avx_var_lock&) = delete;
    avx_var_lock& operator=(const avx_var_lock&) = delete;
private:
    avx_var* v_;
};

void init_var_list(avx_var* var, uint32_t instance_id, uint32_t connection_id);
/* Ends a recording or leaves a playing state: 0, or 501. Called with var->m held. */
int stop_transport(avx_var* var);
/* 1 when the recording runs (var->m held), else 0. */
int send_record_request(avx_var* var);
/* Stops and closes the recording session and offers the finished file to the
 * ContentDirectory with its real size (var->m held); 1. */
int stop_record(avx_var* var);
#endif
#endif
