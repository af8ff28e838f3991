/* Streaming-session service of the platform layer: probes media files into a
 * psi_info record, streams files to client sockets on its own worker threads
 * and reports the end of each stream; also the directory walk used by scans. */
#ifndef DLNA_STREAM_H
#define DLNA_STREAM_H
#include <stddef.h>
#include <stdint.h>

#include "psi_info.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Codec numbers this service reports beside those of psi_info.h: any non-zero
 * number means "a video (audio) stream is there". */
#define DLNA_VIDEO_CODEC_WMV 6    /* WMV 7, 8, 9 */
#define DLNA_VIDEO_CODEC_VC1 7
#define DLNA_VIDEO_CODEC_HEVC 8
#define DLNA_VIDEO_CODEC_MJPEG 9
#define DLNA_VIDEO_CODEC_OTHER 15
#define DLNA_AUDIO_CODEC_DTS 20
#define DLNA_AUDIO_CODEC_VORBIS 21
#define DLNA_AUDIO_CODEC_FLAC 22
#define DLNA_AUDIO_CODEC_OPUS 23
#define DLNA_AUDIO_CODEC_OTHER 31

typedef void* DlnaHandle;        /* the service; NULL = failure */
typedef void* DlnaSessionHandle; /* one session; NULL = failure */

/* End-of-stream callback, called on the service's threads with the session's
 * application context: DLNA_EOS_END the stream ended, DLNA_EOS_HANDED_OVER it
 * goes on with another connection, any other code one HLS segment was sent. */
typedef void (*DlnaEndOfStreamCallback)(void* appCtx, int32_t code);
#define DLNA_EOS_END 0
#define DLNA_EOS_HANDED_OVER 2
/* The code of "HLS segment n was sent": the client's next segment is n + 1. */
#define DLNA_EOS_SEGMENT_BASE 0x10000
#define DLNA_EOS_SEGMENT_DONE(n) ((int32_t)(DLNA_EOS_SEGMENT_BASE + (n)))

/* Settings of DlnaInit (180 bytes on the 32-bit platform), zero-filled. */
typedef struct DlnaInitSettings {
    uint32_t streamingPort;          /* content port + 1 */
    uint8_t flag0;                   /* 0 */
    uint8_t pad0[3];
    const char* ipAddr;              /* the server's IP text */
    char netInterface[16];           /* first served interface name */
    char timeshiftDirPath[32];       /* time-shift directory */
    uint32_t maxSessions;            /* 600 */
    uint32_t bufferSize;             /* 20971520 */
    DlnaEndOfStreamCallback endOfStreamCallback;
    uint8_t reserved[104];
    uint32_t pvrDecKeyHandle;        /* decryption key, or 0 */
} DlnaInitSettings;

#define DLNA_STREAM_PREFIX_MAX 192

/* Settings of DlnaSessionOpen, zero-filled by the caller. */
typedef struct SessionOpenSettings {
    int32_t clientSocket;            /* 0 for a probe or a recording */
    uint32_t word1;
    const char* streamSource;        /* "/File=...;key=value;..." or "/LiveChannel;..." */
    uint8_t psiProbe;                /* 1 only for a probe */
    uint8_t liveChannel;             /* 1 for a live channel */
    uint8_t pad0[2];
    void* appCtx;                    /* handed to the end-of-stream callback */
    uint32_t word2;
    uint8_t hlsSegment;              /* 1 for an HLS segment request */
    uint8_t pad1[3];
    uint32_t word3;                  /* 0 */
    uint8_t streamPrefix;            /* 1: prefixBytes go out before the body */
    uint8_t pad2[3];
    uint32_t prefixLength;
    uint8_t prefixBytes[DLNA_STREAM_PREFIX_MAX];
    uint8_t autoRewind;              /* 1 when "autoRewind" is in the environment */
    uint8_t pad3[3];
} SessionOpenSettings;

/* DlnaGetSessionStatus result. The second word is the elapsed time of a
 * streaming session and the end code of a recording session. */
typedef struct SessionStatus {
    uint8_t active;                  /* 1 while the session runs */
    uint8_t pad0[3];
    union {
        int32_t elapsedSeconds;      /* streaming: seconds since the session started */
        int32_t recordStatus;        /* recording: 0 while it records, else DLNA_RECORD_END_* */
    };
} SessionStatus;
/* End codes of a recording (900 or more: the recording has ended by itself;
 * the file holds whole TS packets up to there). */
#define DLNA_RECORD_END_SOURCE 900       /* the source ended or fell silent */
#define DLNA_RECORD_END_DISK_FULL 901    /* the disk is full */
#define DLNA_RECORD_END_WRITE_ERROR 902  /* another write failure */

/* DlnaSessionSetSettings: a running HLS session takes over a new connection
 * (it closes it after its segment; up to four may wait) and sends it the
 * segment asked for, at the new bit rate when bitRateChanged is set. An HLS
 * session (hlsSegment 1) owns its first connection once started and every
 * connection it took; it ends when no connection comes within two segment
 * durations, or after the source's last segment. */
typedef struct SessionUpdateSettings {
    uint8_t byte0;                   /* 0 */
    uint8_t newConnection;           /* 1 */
    uint8_t pad0[2];
    int32_t clientSocket;            /* the new connection's socket */
    uint32_t bitRateChanged;
    uint32_t newBitRate;
    uint32_t bytesPerSegment;
    uint32_t segmentNumber;          /* the segment the new connection asks for */
} SessionUpdateSettings;

/* HLS / transcoding capabilities; word 6 (the seventh) is the segment length. */
typedef struct DlnaHlsXcdCapabilities {
    uint32_t words[6];
    uint32_t segmentDurationSeconds;
    uint32_t spare[5];
} DlnaHlsXcdCapabilities;

/* Service lifecycle. */
DlnaHandle DlnaInit(const DlnaInitSettings* settings);
void DlnaUnInit(DlnaHandle handle);

/* Sessions; every int result is 0 on success. Open refuses (NULL) what is not
 * served: live channels, recording, decryption or encryption and
 * speeds other than 0 and 1 (a probe may name an encrypted file), a path that
 * is not a readable regular file, and a transcode that cannot be made (a
 * setting out of bounds, a source without decodable video). A transcoding
 * session's stream information describes its output (contentLength 0: the
 * length is not known ahead) and it sends from the TimeOffset on, ignoring
 * the byte range. */
DlnaSessionHandle DlnaSessionOpen(DlnaHandle handle, const SessionOpenSettings* settings);
/* The stream information (probed once per file, cached as a ".info" file under
 * MediaInfoDir or the "metaInfoDir" directory). beginFileOffset/endFileOffset
 * (inclusive) give the bytes the session sends: for a TimeOffset/endTimeOffset
 * the bytes of that time range, else the ByteRangeBegin/ByteRangeEnd range. A
 * file that is no media (or a picture) gives psiValid 0 and still result 0. */
int DlnaSessionAcquirePsiInfo(DlnaSessionHandle session, psi_info* psi);
/* Starts sending on a worker thread. With a time seek the record's
 * beginFileOffset/endFileOffset are sent; otherwise the source's byte range
 * (ByteRangeEnd inclusive, cut at the last byte of the file), so a static
 * file's record needs nothing but psiValid. Exactly one end-of-stream
 * callback follows, before Close returns. */
int DlnaSessionStart(DlnaSessionHandle session, const psi_info* psi);
int DlnaSessionStop(DlnaSessionHandle session);
int DlnaSessionClose(DlnaSessionHandle session);
int DlnaSessionSetSettings(DlnaSessionHandle session, const SessionUpdateSettings* update);
int DlnaGetSessionStatus(DlnaSessionHandle session, SessionStatus* status);

/* What the transcoder can make: words[0] the video codecs (bits of
 * DLNA_XCODE_VIDEO_*), words[1] the audio codecs (DLNA_XCODE_AUDIO_*), words[2]
 * and words[3] the largest width and height, words[4] and words[5] the lowest
 * and highest TransportBitrate; segmentDurationSeconds the length of an HLS
 * segment (4). *caps points at a static record; it is set to NULL
 * (and the result is non-zero) only when nothing can be transcoded. */
int DlnaGetHlsXcdCapabilities(DlnaHlsXcdCapabilities** caps, uint32_t* spare);

/* ---- transcoding ---------------------------------------------------------
 * A stream source that carries "TranscodeEnabled=Yes;" is decoded, scaled and
 * encoded into an MPEG-2 transport stream instead of being sent as it is
 * stored. The keys of a transcode setting text: TranscodeEnabled (first),
 * OutVideoCodec H264 or MPEG, OutAudioCodec AAC or MPEG (MP2), OutWidth and
 * OutHeight (16..4096, even), TransportBitrate (64000..60000000 bits per
 * second: a constant transport rate), OutFrameRate (23.976, 24, 25, 29.97,
 * 30, 50, 59.94 or 60). Any other key or value is refused. */
#define DLNA_XCODE_VIDEO_H264 1
#define DLNA_XCODE_VIDEO_MPEG2 2
#define DLNA_XCODE_AUDIO_AAC 1
#define DLNA_XCODE_AUDIO_MP2 2
#define DLNA_XCODE_MIN_SIZE 16
#define DLNA_XCODE_MAX_SIZE 4096
#define DLNA_XCODE_MIN_BITRATE 64000
#define DLNA_XCODE_MAX_BITRATE 60000000

typedef struct DlnaTranscodeSetting {
    uint8_t enabled;                 /* TranscodeEnabled=Yes */
    uint8_t videoCodec;              /* DLNA_XCODE_VIDEO_*; H.264 when not given */
    uint8_t audioCodec;              /* DLNA_XCODE_AUDIO_*; AAC when not given */
    uint8_t pad0;
    uint32_t width, height;          /* 0 = not given: the source's size, or in
                                      * proportion to the one given */
    uint32_t transportBitrate;       /* 0 = not given: no constant rate */
    uint32_t frameRateNum, frameRateDen; /* 0/0 = not given: the source's, or the
                                      * nearest rate of the list */
} DlnaTranscodeSetting;

/* Reads a transcode setting text (fields "Key=Value" ended by ';', tabs or
 * line ends). 0 when it is well formed and in bounds; -1 otherwise, with the
 * reason in why (cap bytes, may be NULL) and *out zero-filled. */
int DlnaParseTranscodeSetting(const char* text, DlnaTranscodeSetting* out, char* why,
                              size_t cap);
/* Writes the fields given in *s in the order of the default setting text
 * ("TranscodeEnabled=Yes;OutVideoCodec=H264;..."); the length, or -1 when s is
 * not in bounds or the text does not fit into cap bytes. */
int DlnaFormatTranscodeSetting(const DlnaTranscodeSetting* s, char* out, size_t cap);

/* A still image's (or an unprobed file's) record, built from the file itself;
 * metaInfoDir may be NULL. 0 = success. */
int DlnaSessionBuildInvalidPsiInfo(const char* metaInfoDir, const char* path, psi_info* psi);

/* Writes a JPEG still of the video to picturePath; 0 = success. */
int Dlna_get_framebuffer(const char* picturePath, const char* videoPath, const psi_info* psi);

/* QoS class of a socket: 2 Streaming, 1 Interactive, 0 Background. */
#define DLNA_QOS_BACKGROUND 0
#define DLNA_QOS_INTERACTIVE 1
#define DLNA_QOS_STREAMING 2
int set_dlna_qos(int socket, int qosClass);

/* The server's codec and transport numbers -> the media platform's numbers. */
uint32_t DlnaToTavrinVideoCodec(uint32_t codec);
uint32_t DlnaToTavrinAudioCodec(uint32_t codec);
uint32_t DlnaToTavrinTransportType(uint32_t type);

/* Directory walk: one callback per file found, on the calling thread. */
typedef struct ScanFileInfo {
    const char* fileName;            /* name without directory */
    const char* fullPath;
    uint64_t fileSize;               /* bytes */
} ScanFileInfo;

typedef int (*ScanFileCallbackFn)(void* userData, ScanFileInfo* info);

/* Walks dir (and, when recursive is non-zero, every directory below it), calling
 * callback for each regular file whose name matches the shell pattern (NULL or
 * "*" matches all). The callback answers 1 when it took the file; once maxFiles
 * files were taken (0 = no limit) the next file is still offered and the walk
 * then ends. Returns the number of files taken, or -1 when dir cannot be read. */
int ScanDir(const char* dir, int recursive, const char* pattern, int maxFiles,
            ScanFileCallbackFn callback, void* userData);

#ifdef __cplusplus
}
#endif
#endif
