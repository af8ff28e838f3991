/* The platform's channel service: reads the live channel list (an extended
 * M3U file of IPTV and tuner channels, grouped) and hands each channel out as
 * a LiveChannelInfo record. Groups and channels are counted from 1. */
#ifndef VCHANNEL_H
#define VCHANNEL_H
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Source types of LiveChannelInfo.type. */
#define LIVE_CHANNEL_IP       0
#define LIVE_CHANNEL_QAM      1
#define LIVE_CHANNEL_SAT      2
#define LIVE_CHANNEL_STREAMER 3
#define LIVE_CHANNEL_OFDM     4

/* One channel, 1092 bytes in the platform's layout; texts NUL-terminated. */
typedef struct LiveChannelInfo {
    int32_t channel_no;        /* 0 */
    char channel_name[256];    /* 4 */
    char ipaddr[64];           /* 260: the multicast group of an IP channel, or "" */
    int32_t port_no;           /* 324 */
    int32_t video_pid;         /* 328 */
    int32_t audio_pid;         /* 332 */
    int32_t freq;              /* 336 */
    int32_t symbolRate;        /* 340: QAM */
    char qam_annex[32];        /* 344 */
    int32_t type;              /* 376: LIVE_CHANNEL_* */
    char qam_mode[32];         /* 380 */
    char reserved0[4];         /* 412 */
    uint8_t dtcp_protected;    /* 416 */
    char netType[256];         /* 417: "LAN" or "WAN" */
    char wanInterface[30];     /* 673: network interface name */
    char sat_mode[32];         /* 703 */
    char ofdm_mode[32];        /* 735 */
    char cciMode[10];          /* 767 */
    char priority[10];         /* 777 */
    char reserved1[1];         /* 787 */
    int32_t bandwidth;         /* 788 */
    int32_t voltage;           /* 792 */
    int32_t symbol_rate;       /* 796: satellite */
    char tone_enabled[8];      /* 800 */
    int32_t videoCodec;        /* 808 */
    int32_t audioCodec;        /* 812 */
    int32_t videoPid;          /* 816 */
    int32_t audioPid;          /* 820 */
    int32_t pcrPid;            /* 824 */
    uint8_t psiValid;          /* 828 */
    char reserved2[3];         /* 829 */
    int32_t SourceID;          /* 832 */
    char title[256];           /* 836 */
} LiveChannelInfo;

#ifdef __cplusplus
static_assert(sizeof(LiveChannelInfo) == 1092, "LiveChannelInfo is 1092 bytes");
static_assert(offsetof(LiveChannelInfo, port_no) == 324, "port_no offset");
static_assert(offsetof(LiveChannelInfo, type) == 376, "type offset");
static_assert(offsetof(LiveChannelInfo, dtcp_protected) == 416, "dtcp offset");
static_assert(offsetof(LiveChannelInfo, wanInterface) == 673, "interface offset");
static_assert(offsetof(LiveChannelInfo, priority) == 777, "priority offset");
static_assert(offsetof(LiveChannelInfo, bandwidth) == 788, "bandwidth offset");
static_assert(offsetof(LiveChannelInfo, tone_enabled) == 800, "tone offset");
static_assert(offsetof(LiveChannelInfo, psiValid) == 828, "psiValid offset");
static_assert(offsetof(LiveChannelInfo, SourceID) == 832, "SourceID offset");
static_assert(offsetof(LiveChannelInfo, title) == 836, "title offset");
#endif

/* Reads the channel list file at path (replacing the list read before).
 * Malformed entries are refused with a message naming their line; the rest is
 * kept. 0 when the file was read, -1 when it cannot be (the list is then
 * empty). NULL or "" empties the list. */
int setLiveChannelInfoPath(const char* path);
/* Number of groups, 0 when none. */
int getNumChannelGroups(void);
/* The group's name into text (len bytes, terminator included); 0, or -1 for
 * a group that does not exist (text then ""). */
int getGroupName(int group, char* text, int len);
/* Number of channels of the group, 0 for a group that does not exist. */
int getNumChannels(int group);
/* Fills info (zeroing it first) for a channel; id is the object id the
 * channel will get. 0, or -1 for a channel that does not exist. */
int getChannelInfo(int group, int channel, int id, LiveChannelInfo* info);

#ifdef __cplusplus
}
#endif
#endif
