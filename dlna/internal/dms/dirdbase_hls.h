/* What a host does to offer a scanned video or a published channel over HLS
 * in one variant: the variant's playlist template under the HTML root and its
 * resource rows. */
#ifndef DIRDBASE_HLS_H
#define DIRDBASE_HLS_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define HLS_SEGMENT_SECONDS 4
#define HLS_ADD_NO_ITEM 1      /* no scanned video file at that path, no channel at that URL */
#define HLS_ADD_BAD_VARIANT 2  /* rate or size out of bounds */
#define HLS_ADD_NO_ROOT 3      /* no HTML root, or the template cannot be written */
#define HLS_ADD_NOT_STORED 4   /* the resource rows could not be written */

/* Offers the video at path (or the channel whose URL path is) in one variant
 * (bit rate, width, height); 0 and the playlist URL an HLS client opens in
 * url, else an HLS_ADD_ code. */
int hls_add_variant(const char* path, int32_t bitRate, int32_t width, int32_t height, char* url, int length);

#ifdef __cplusplus
}
#endif
#endif
