/* Live channels of the content tree: publication of the platform's channel
 * list under TV Channels (66) and its channel groups (67..70), and their
 * removal by the tuner rescan. */
#ifndef DMS_DIRDBASE_CHANNEL_H
#define DMS_DIRDBASE_CHANNEL_H
#include <stdint.h>

#include "dirdbase.h"
#include "vchannel.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Publishes the channel list read from path; ids from first_id (0: taken
 * from the object-id allocator). 1 when published, 0 otherwise (channels
 * published before a failure stay). The second argument is not read. */
int create_broadcast_database(virdir_context* ctx, void* unused, uint32_t first_id,
                              const char* path);
/* The field copy of the platform's record into an item's channel part. */
void copyChannelInfo(cds_channel_info* channel, const LiveChannelInfo* info);
/* Removes every channel item under TV Channels and the channel groups with
 * their channels; answers the number of channel items removed. */
int dirdb_remove_channels(virdir_context* ctx);

#ifdef __cplusplus
}
#endif
#endif
