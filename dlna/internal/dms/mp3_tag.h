/* ID3 tag reader: title, artist, album, genre, year and track of a music
 * file from its ID3v2 tag (v2.3 and v2.4) or, failing that, its ID3v1 tag. */
#ifndef MP3_TAG_H
#define MP3_TAG_H
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ID3V1_GENRE_COUNT 148

/* The last 128 bytes of the file, split into terminated texts. The texts
 * are as stored (ISO-8859-1 or UTF-8); id3_text_utf8 converts them. */
typedef struct MP3ID3V1Info {
    char tag[4];        /* "TAG" */
    char title[31];
    char artist[31];
    char album[31];
    char year[5];
    char comment[29];
    uint8_t zero;       /* tag byte 125: 0 in an ID3v1.1 tag */
    uint8_t track;      /* tag byte 126 when byte 125 is 0, else 0 */
    uint8_t genre;      /* tag byte 127 */
    char strGenre[30];  /* the genre's name; empty for an index of 148 or more */
    uint8_t found;      /* 1 when an ID3v1 tag was found */
} MP3ID3V1Info;

/* The ID3v2 header and the wanted frames' texts (UTF-8, each NULL or an
 * allocation the caller frees; FreeMp3ID3V2Texts frees them all). */
typedef struct MP3ID3V2Info {
    char identifier[4]; /* "ID3" or "id3" */
    uint8_t version[2];
    uint8_t flags;
    uint8_t size[4];    /* the header's four syncsafe bytes */
    uint32_t tagSize;   /* bytes after the 10-byte header */
    char* trackNum;     /* TRCK */
    char* contentType;  /* TCON */
    char* album;        /* TALB */
    char* title;        /* TIT2 */
    char* year;         /* TYER (TDRC in v2.4) */
    char* leadArtist;   /* TPE1 */
    uint8_t found;      /* 1 when an ID3v2 header was found */
} MP3ID3V2Info;

/* 0 when a tag was read into v1 or v2 (ID3v2 first; ID3v1 when the ID3v2
 * tag gave no wanted text), -1 otherwise. context is not used. */
int GetMp3TagInfo(void* context, const char* path, MP3ID3V1Info* v1, MP3ID3V2Info* v2);
int CheckMP3ID3V2Header(FILE* file, MP3ID3V2Info* v2);
int GetMP3ID3V2Frames(void* context, const char* path, FILE* file, MP3ID3V2Info* v2);
int CheckMP3ID3V1Header(FILE* file, MP3ID3V1Info* v1);
/* bytes converted with iconv into a new zero-terminated text, or NULL. */
char* ConvertUnicode(const char* from, const char* to, const char* bytes, size_t length);

/* The same readers on a tag held in memory (the whole file's bytes). */
int GetMp3TagInfoBytes(const uint8_t* bytes, size_t length, MP3ID3V1Info* v1, MP3ID3V2Info* v2);

/* Frees the six texts and sets them to NULL. */
void FreeMp3ID3V2Texts(MP3ID3V2Info* v2);
/* 1 when any of the six texts is set. */
int Mp3ID3V2HasText(const MP3ID3V2Info* v2);
/* A text that is valid UTF-8 as a copy, else read as ISO-8859-1 and
 * converted; a new allocation, or NULL. */
char* id3_text_utf8(const char* text);
/* Genre name of an ID3v1 index, or NULL for 148 and above. */
const char* id3v1_genre_name(unsigned index);

#ifdef __cplusplus
}
#endif
#endif
