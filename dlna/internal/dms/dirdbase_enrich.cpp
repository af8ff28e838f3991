// Per-file enrichment during a scan: the music-tag step copies the ID3 texts
// into the item, the transcoded copies of a video are linked to it as
// further resources.
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <memory>
#include <string>
#include "dirdbase_enrich.h"
#include "dms_msg.h"
#include "mp3_tag.h"
#include "metadb_media.h"
#include "unbuilt.h"
#include "vdlna_dms.h"

namespace {

const char* or_empty(const char* text) { return text ? text : ""; }

// Hands a reader-owned UTF-8 text over to the item field.
void take_text(char** field, char* text)
{
    if (!text) return;
    cds_object_set_text(field, text);
    free(text);
}

// upnp:originalTrackNumber is an integer: a "TRCK" text such as "3/12" or
// " 07" gives its leading number; a text without one gives none.
void set_track_number(cds_object* item, const char* trck)
{
    while (*trck == ' ') ++trck;
    size_t n = 0;
    while (n < 9 && trck[n] >= '0' && trck[n] <= '9') ++n;
    if (n == 0) return;
    char number[10];
    snprintf(number, sizeof number, "%.*s", (int)n, trck);
    cds_object_set_text(&item->TrackNum, number);
}

void copy_v2(cds_object* item, MP3ID3V2Info* v2)
{
    DMS_MSG("get_mp3_tag_info(): There is ID3v2 mp3 tag:\nLEADARTIST(%s),\nYEAR(%s),\nALBUM(%s),\n"
            "CONTENTTYPE(%s),\nTRACKNUM(%s),\nTITLE(%s).\n",
            or_empty(v2->leadArtist), or_empty(v2->year), or_empty(v2->album),
            or_empty(v2->contentType), or_empty(v2->trackNum), or_empty(v2->title));
    if (v2->leadArtist) cds_object_set_text(&item->artist, v2->leadArtist);
    if (v2->year) cds_object_set_text(&item->date, v2->year);
    if (v2->album) cds_object_set_text(&item->Album_Title, v2->album);
    if (v2->contentType) cds_object_set_text(&item->Genre, v2->contentType);
    if (v2->trackNum) set_track_number(item, v2->trackNum);
    if (v2->title) cds_object_set_title(item, v2->title);
    FreeMp3ID3V2Texts(v2);
}

// ID3v1 texts are stored as ISO-8859-1 (or UTF-8): converted before use.
void copy_v1_text(char** field, const char* text)
{
    if (text[0]) take_text(field, id3_text_utf8(text));
}

void copy_v1(cds_object* item, const MP3ID3V1Info* v1)
{
    DMS_MSG("get_mp3_tag_info(): There is ID3v1 mp3 tag:\nArtist(%s),\nYear(%s),\nAlbum(%s),\n"
            "StrGenre(%s)\n,Track(%d),\nTitle(%s).\n",
            v1->artist, v1->year, v1->album, v1->strGenre, v1->track, v1->title);
    copy_v1_text(&item->artist, v1->artist);
    copy_v1_text(&item->date, v1->year);
    copy_v1_text(&item->Album_Title, v1->album);
    copy_v1_text(&item->Genre, v1->strGenre);
    if (v1->title[0]) {
        char* title = id3_text_utf8(v1->title);
        if (title) cds_object_set_title(item, title);
        free(title);
    }
    if (v1->track != 0) {
        char track[4];  // two digits at most: 123 keeps "12"
        snprintf(track, sizeof track, "%d", v1->track);
        track[2] = 0;
        cds_object_set_text(&item->TrackNum, track);
    }
}

void add_media_row(struct sqlite3* db, const cds_object* item)
{
    const DmsOpenSettings* settings = getDmsOpenSettings();
    if (!settings || !settings->enableThumbnailGen) return;
    metaDB_addMp3Media(db, item->file_info.fullpath, item->mime_class, item->file_info.url,
                       item->artist, item->Album_Title, item->Genre, item->date, item->TrackNum);
}

}  // namespace

extern "C" void get_mp3_tag_info(struct sqlite3* db, cds_object* item, const char* path)
{
    auto v1 = std::make_unique<MP3ID3V1Info>();
    auto v2 = std::make_unique<MP3ID3V2Info>();
    if (GetMp3TagInfo(db, path, v1.get(), v2.get()) != 0) {
        DMS_MSG("get_mp3_tag_info(): To Fetch mp3 tag information fail\n");
        FreeMp3ID3V2Texts(v2.get());
        return;
    }
    if (v2->found && Mp3ID3V2HasText(v2.get()))
        copy_v2(item, v2.get());
    else if (v1->found)
        copy_v1(item, v1.get());
    FreeMp3ID3V2Texts(v2.get());
    add_media_row(db, item);
}

namespace {

// The title a transcoded copy stands for: its name without the second-to-last
// dot-suffix (Movie.720p.mp4 gives Movie.mp4); empty for names with fewer dots.
std::string rendition_of(const std::string& name)
{
    if (name.find(".info") != std::string::npos || name.find(".nav") != std::string::npos) return "";
    size_t last = name.rfind('.');
    if (last == std::string::npos || last == 0) return "";
    size_t prev = name.rfind('.', last - 1);
    if (prev == std::string::npos) return "";
    return name.substr(0, prev) + name.substr(last);
}

}  // namespace

extern "C" void add_multi_resource(struct sqlite3* db, cds_object* item, const char* dir)
{
    if (!item || !dir || strcmp(item->mime_class, "object.item.videoItem") != 0) return;
    DIR* d = opendir(dir);
    if (!d) {
        printf("%s doesn't exist\n", dir);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == ".." || rendition_of(name) != item->title) continue;
        std::string res = std::string(dir) + "/" + name;
        artworkDB_addArt(db, res.c_str());
        artworkDB_addMediaMultiRes(db, item->file_info.fullpath, res.c_str());
        DMS_MSG("Found a transcoded resource\n ");
    }
    closedir(d);
}
