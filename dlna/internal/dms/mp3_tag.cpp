// ID3 tag reader: the ID3v2 header and frame walk (v2.3 and v2.4, bounded
// by the tag on hostile sizes) and the ID3v1 tag at the end of the file.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <initializer_list>
#include "dms_msg.h"
#include "mp3_tag.h"
#include "mp3_tag_internal.h"

namespace {

// Reads song texts from an MP3, first from the ID3v2 tag at the start and, when that gives no
// wanted text, from the ID3v1 tag at the end. The entry points for a path and for bytes in memory
// both open a FILE and hand it to read_tags. The header check must succeed before the frame walk,
// which relies on the version, flags and tag size it stores. Frame texts are heap strings held by
// the MP3ID3V2Info, and FreeMp3ID3V2Texts releases them.
constexpr size_t kFrameHeader = 10;

uint32_t be32(const uint8_t* b)
{
    return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

// Each byte carries seven bits, its top bit being ignored, so the bytes 00 00 02 01 mean 2 * 128 +
// 1 = 257, where be32 would give 513.
uint32_t syncsafe32(const uint8_t* b)
{
    return (uint32_t)(b[0] & 0x7F) << 21 | (uint32_t)(b[1] & 0x7F) << 14 |
           (uint32_t)(b[2] & 0x7F) << 7 | (b[3] & 0x7F);
}

size_t read_at(FILE* file, uint64_t offset, void* out, size_t count)
{
    // An offset above INT64_MAX would turn negative in the cast to off_t. A failed seek counts as
    // zero bytes read, so callers need only compare the count.
    if (offset > (uint64_t)INT64_MAX || fseeko(file, (off_t)offset, SEEK_SET) != 0) return 0;
    return fread(out, 1, count, file);
}

// The slot of a wanted frame identifier, or NULL.
char** wanted_slot(MP3ID3V2Info* v2, const uint8_t* id)
{
    struct Wanted {
        const char* id;
        char* MP3ID3V2Info::*slot;
    };
    // TYER and TDRC, the year frames of v2.3 and v2.4, share one slot. If a tag has both, the
    // later one replaces the earlier.
    static const Wanted kWanted[] = {
        {"TRCK", &MP3ID3V2Info::trackNum}, {"TCON", &MP3ID3V2Info::contentType},
        {"TALB", &MP3ID3V2Info::album},    {"TIT2", &MP3ID3V2Info::title},
        {"TYER", &MP3ID3V2Info::year},     {"TDRC", &MP3ID3V2Info::year},
        {"TPE1", &MP3ID3V2Info::leadArtist}};
    for (const Wanted& w : kWanted)
        if (memcmp(id, w.id, 4) == 0) return &(v2->*w.slot);
    return nullptr;
}

// Takes ownership of text, and frees the old value so that a repeated frame does not leak.
void replace_text(char** slot, char* text)
{
    free(*slot);
    *slot = text;
}

// Bytes before the text in a frame of these flags, or -1 for a frame that
// is not read (compressed, encrypted, unsynchronised).
int frame_prefix(int major, const uint8_t* flags)
{
    // The second flags byte has a different layout in each version. In v2.3 a group byte (0x20)
    // adds one byte before the text. In v2.4 a group byte (0x40) adds one and a data length (0x01)
    // adds four, so flags 0x41 give a prefix of 5.
    if (major == 3) {
        if (flags[1] & 0xC0) return -1;
        return (flags[1] & 0x20) ? 1 : 0;
    }
    if (flags[1] & 0x0E) return -1;
    return ((flags[1] & 0x40) ? 1 : 0) + ((flags[1] & 0x01) ? 4 : 0);
}

// Reads one wanted frame's text into its slot; false on a short read.
bool read_text_frame(FILE* file, int major, const uint8_t* header, uint64_t content,
                     uint64_t size, char** slot)
{
    int prefix = frame_prefix(major, header + 8);
    if (prefix < 0 || size < (uint64_t)prefix) return true;  // skipped, not an error
    uint64_t text_size = size - prefix;
    if (text_size == 0) {
        replace_text(slot, strdup(""));
        return true;
    }
    // The extra byte is the encoding mark that precedes the text. Longer text is dropped here,
    // which bounds the allocation whatever size the frame claims; the walk still advances by the
    // full size.
    size_t want = text_size > 1 + dmsid3::kTextCap ? 1 + dmsid3::kTextCap : (size_t)text_size;
    uint8_t* data = static_cast<uint8_t*>(malloc(want));
    if (!data) return true;
    bool complete = read_at(file, content + prefix, data, want) == want;
    if (complete)
        replace_text(slot, dmsid3::decode_frame_text(data[0], data + 1, want - 1));
    else
        printf("Read tag value error!");
    free(data);
    return complete;
}

// Position of the first frame, past an extended header; 0 when malformed.
uint64_t first_frame(FILE* file, const MP3ID3V2Info* v2, uint64_t end)
{
    uint64_t pos = kFrameHeader;
    if (!(v2->flags & 0x40)) return pos;
    uint8_t b[4];
    if (read_at(file, pos, b, 4) != 4) return 0;
    // The v2.4 size includes its own four bytes and the v2.3 size does not. A stored 6 therefore
    // leads to position 16 in v2.4 and to 20 in v2.3.
    pos += v2->version[0] == 4 ? syncsafe32(b) : 4 + (uint64_t)be32(b);
    return pos <= end ? pos : 0;
}

int read_tags(FILE* file, MP3ID3V1Info* v1, MP3ID3V2Info* v2)
{
    if (CheckMP3ID3V2Header(file, v2)) {
        GetMP3ID3V2Frames(nullptr, nullptr, file, v2);
        // The result of the walk is not used: a walk may break off at a bad frame after it has
        // read good texts, and those are kept.
        if (Mp3ID3V2HasText(v2)) return 0;
        FreeMp3ID3V2Texts(v2);  // nothing wanted was read: the ID3v1 tag may have it
    }
    return CheckMP3ID3V1Header(file, v1) ? 0 : -1;
}

}  // namespace

extern "C" int CheckMP3ID3V2Header(FILE* file, MP3ID3V2Info* v2)
{
    uint8_t head[10];
    size_t got = read_at(file, 0, head, sizeof head);
    if (got < 3) {
        DMS_MSG("CheckMP3ID3V2Header(%d): failed to read Identify\n", (int)got);
        return 0;
    }
    if (memcmp(head, "ID3", 3) != 0 && memcmp(head, "id3", 3) != 0) {
        DMS_MSG("CheckMP3ID3V2Header(): ID3v2 header is not found\n");
        v2->found = 0;
        return 0;
    }
    DMS_MSG("CheckMP3ID3V2Header(): ID3v2 header is found\n");
    // Set before the length checks, so a file that ends just after "ID3" has found at 1 although
    // the function returns 0. The return value tells whether the rest of the header was stored.
    v2->found = 1;
    memcpy(v2->identifier, head, 3);
    v2->identifier[3] = 0;
    if (got < 5) {
        DMS_MSG("CheckMP3ID3V2Header(%d): failed to read Version\n", (int)got);
        return 0;
    }
    if (got < 6) {
        DMS_MSG("CheckMP3ID3V2Header(%d): failed to read HeaderFlags\n", (int)got);
        return 0;
    }
    if (got < 10) {
        DMS_MSG("CheckMP3ID3V2Header(%d): failed to read HeaderSize\n", (int)got);
        return 0;
    }
    memcpy(v2->version, head + 3, 2);
    v2->flags = head[5];
    memcpy(v2->size, head + 6, 4);
    v2->tagSize = syncsafe32(head + 6);
    DMS_MSG("ID3v2 taginfosize=%d\n", (int)v2->tagSize);
    return 1;
}

// The walk stops at padding, at a frame that passes the tag's end and when
// fewer than 10 bytes are left; positions are 64-bit, so no size wraps.
extern "C" int GetMP3ID3V2Frames(void*, const char*, FILE* file, MP3ID3V2Info* v2)
{
    const int major = v2->version[0];
    if ((major != 3 && major != 4) || (v2->flags & 0x80)) {
        DMS_MSG("GetMP3ID3V2Frames(): ID3v2.%d tag (flags %x) is not read\n", major, v2->flags);
        return -1;
    }
    // The stored tag size leaves out the ten header bytes. With a tagSize of 20 the end is 30, so
    // a first frame at 10 may have up to 10 bytes of content; one of 11 stops the walk.
    const uint64_t end = kFrameHeader + (uint64_t)v2->tagSize;
    uint64_t pos = first_frame(file, v2, end);
    int frames = 0;
    while (pos != 0 && pos + kFrameHeader <= end) {
        uint8_t header[kFrameHeader];
        if (read_at(file, pos, header, sizeof header) != sizeof header) {
            printf("Read frame header fail");
            break;
        }
        if (header[0] == 0) break;  // padding up to the tag's end
        const uint64_t size = major == 4 ? syncsafe32(header + 4) : be32(header + 4);
        const uint64_t content = pos + kFrameHeader;
        if (content + size > end) break;
        ++frames;
        // Frames without a slot are passed over by position alone, and their content is not read.
        if (char** slot = wanted_slot(v2, header))
            if (!read_text_frame(file, major, header, content, size, slot)) break;
        pos = content + size;
    }
    return frames > 0 ? 0 : -1;
}

extern "C" int CheckMP3ID3V1Header(FILE* file, MP3ID3V1Info* v1)
{
    memset(v1, 0, sizeof *v1);
    uint8_t tail[130];
    // An ID3v1 tag is 128 bytes long; two more are read so that one followed by one or two stray
    // bytes is still found. Offset 2 is the regular place, and the seek fails on a file shorter
    // than 130 bytes.
    if (fseeko(file, -(off_t)sizeof tail, SEEK_END) != 0 ||
        fread(tail, 1, sizeof tail, file) != sizeof tail)
        return 0;
    const uint8_t* tag = nullptr;
    for (int offset = 0; offset < 3 && !tag; ++offset)
        if (memcmp(tail + offset, "TAG", 3) == 0) {
            tag = tail + offset;
            DMS_MSG("CheckMP3ID3V1Header(%d): ID3v1 header is found\n", offset);
        }
    if (!tag) {
        DMS_MSG("CheckMP3ID3V1Header(): ID3v1 header is not found\n");
        return 0;
    }
    v1->found = 1;
    memcpy(v1->tag, "TAG", 4);
    memcpy(v1->title, tag + 3, 30);
    memcpy(v1->artist, tag + 33, 30);
    memcpy(v1->album, tag + 63, 30);
    memcpy(v1->year, tag + 93, 4);
    // Takes 28 bytes and not 30, because in ID3v1.1 the last two hold the zero mark and the track
    // number.
    memcpy(v1->comment, tag + 97, 28);
    v1->zero = tag[125];
    v1->track = tag[125] == 0 ? tag[126] : 0;  // ID3v1.1 only
    v1->genre = tag[127];
    // An unknown genre number leaves strGenre empty from the memset above.
    if (const char* name = id3v1_genre_name(v1->genre))
        snprintf(v1->strGenre, sizeof v1->strGenre, "%s", name);
    return 1;
}

extern "C" void FreeMp3ID3V2Texts(MP3ID3V2Info* v2)
{
    for (char** slot : {&v2->trackNum, &v2->contentType, &v2->album, &v2->title, &v2->year,
                        &v2->leadArtist}) {
        free(*slot);
        *slot = nullptr;
    }
}

// Tests pointers and not lengths, so a frame with empty text counts as present and keeps read_tags
// from turning to ID3v1.
extern "C" int Mp3ID3V2HasText(const MP3ID3V2Info* v2)
{
    return v2->trackNum || v2->contentType || v2->album || v2->title || v2->year ||
           v2->leadArtist;
}

extern "C" int GetMp3TagInfo(void*, const char* path, MP3ID3V1Info* v1, MP3ID3V2Info* v2)
{
    // Clears the structs without freeing, so a v2 that still holds texts from an earlier call must
    // go through FreeMp3ID3V2Texts first.
    memset(v1, 0, sizeof *v1);
    memset(v2, 0, sizeof *v2);
    FILE* file = path ? fopen(path, "rb") : nullptr;
    if (!file) {
        printf("Unable to access %s\n", path ? path : "");
        return -1;
    }
    int result = read_tags(file, v1, v2);
    fclose(file);
    return result;
}

extern "C" int GetMp3TagInfoBytes(const uint8_t* bytes, size_t length, MP3ID3V1Info* v1,
                                  MP3ID3V2Info* v2)
{
    memset(v1, 0, sizeof *v1);
    memset(v2, 0, sizeof *v2);
    if (!bytes || length == 0) return -1;
    // The cast only satisfies the signature, since a stream opened with "rb" does not write to the
    // buffer. The bytes must stay in place until the function returns.
    FILE* file = fmemopen(const_cast<uint8_t*>(bytes), length, "rb");
    if (!file) return -1;
    int result = read_tags(file, v1, v2);
    fclose(file);
    return result;
}
