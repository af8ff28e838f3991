// Fuzz target of the ID3 reader: the input is a whole music file (ID3v2
// header and frames at the start, an ID3v1 tag at the end).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <initializer_list>
#include "mp3_tag.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    MP3ID3V1Info v1;
    MP3ID3V2Info v2;
    if (GetMp3TagInfoBytes(data, size, &v1, &v2) == 0) {
        // Every text handed out must be terminated within its allocation.
        for (const char* t : {v2.trackNum, v2.contentType, v2.album, v2.title, v2.year,
                              v2.leadArtist})
            if (t) (void)strlen(t);
        if (v1.found) {
            char* title = id3_text_utf8(v1.title);
            free(title);
        }
    }
    FreeMp3ID3V2Texts(&v2);
    return 0;
}
