/* The platform's DIDL-Lite parser for the host's local browse: reads a
 * ContentDirectory Result text (still escaped for the SOAP body) into plain
 * item records. */
#ifndef VDLNA_DIDL_H
#define VDLNA_DIDL_H
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One parsed object; every text is a heap copy (NULL when absent) released
 * by VDlna_Didl_ClearItems. */
typedef struct DidlItem {
    char* id;
    char* parentId;
    char* title;
    char* upnpClass;
    char* resUrl;        /* the first res element */
    char* protocolInfo;  /* of the first res */
    char* albumArtUri;
    char* artist;
    char* album;
    char* date;
    char* duration;      /* of the first res */
    char* resolution;    /* of the first res */
    uint64_t size;       /* of the first res, 0 when not given */
    uint32_t childCount;
    uint8_t isContainer;
    uint8_t restricted;
} DidlItem;

/* items: array of capacity records, zero-filled beyond what was parsed. */
typedef struct DidlItemList {
    DidlItem* items;
    uint32_t count;
    uint32_t capacity;
} DidlItemList;

/* Answers of VDlna_Didl_ParseResult. */
#define VDLNA_DIDL_OK 0
#define VDLNA_DIDL_BAD_ARGUMENT 1
#define VDLNA_DIDL_MALFORMED 2     /* not well-formed, or not DIDL-Lite */
#define VDLNA_DIDL_TOO_MANY 3      /* more objects than the array holds from start */
#define VDLNA_DIDL_NO_MEMORY 4

/* Parses the escaped Result text into list->items[start..capacity). On a
 * non-zero answer the records filled so far stay in the list (release them
 * with VDlna_Didl_ClearItems). */
int VDlna_Didl_ParseResult(const char* text, DidlItemList* list, uint32_t start);
/* Releases every record's texts and the array; the list is left empty. */
void VDlna_Didl_ClearItems(DidlItemList* list);

#ifdef __cplusplus
}
#endif
#endif
