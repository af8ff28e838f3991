/* Content object records: creation and release, owned texts, titles and
 * paths cut safely, deep copies for readers, item URLs and their parse back
 * to an id, and the atomic object id allocator. */
#include "dirdbase.h"
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "dms_msg.h"
#include "metadb.h"
#include "dms_profiles.h"
#include "dirdbase_scan.h"
#include "dirdbase_pages.h"
#include "unbuilt.h"

extern "C" {

// Maps an index to one of the owned texts, so that the free and copy loops can walk them without
// naming each. A text added to the struct needs an entry here too: otherwise it is never freed
// with the record, and a deep copy shares its pointer with the source.
char** cds_object_text_field(cds_object* obj, int index)
{
    char** fields[CDS_OBJECT_TEXT_COUNT] = {
        &obj->album_art, &obj->language, &obj->description, &obj->date,
        &obj->icon,      &obj->director, &obj->producer,    &obj->artist,
        &obj->actor,     &obj->author,   &obj->publisher,   &obj->creator,
        &obj->Album_Title, &obj->Genre,  &obj->TrackNum,    &obj->res1};
    if (!obj || index < 0 || index >= CDS_OBJECT_TEXT_COUNT) return nullptr;
    return fields[index];
}

cds_object* cds_object_create(void)
{
    return static_cast<cds_object*>(calloc(1, sizeof(cds_object)));
}

// Frees what the record owns but not the record itself. The pointers are nulled, so a second call
// does nothing. The profile is left alone, because only cds_object_free_copy() knows that it
// belongs to the record.
void cds_object_free_contents(cds_object* obj)
{
    if (!obj) return;
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i) {
        char** field = cds_object_text_field(obj, i);
        free(*field);
        *field = nullptr;
    }
    free(obj->dlna_info.DlnaFeatures);
    obj->dlna_info.DlnaFeatures = nullptr;
    free(obj->file_info.importUri);
    obj->file_info.importUri = nullptr;
}

void cds_object_destroy(cds_object* obj)
{
    // The contents go first: once a page slot is released its memory reads as zero, and the text
    // pointers would be lost.
    cds_object_free_contents(obj);
    // The release answers 0 for a record from calloc and for null, and both may go to free().
    if (!dirdb_container_record_release(obj)) free(obj);
}

int cds_object_set_text(char** field, const char* text)
{
    if (!field) return -1;
    char* copy = nullptr;
    // The copy is made before the old text is freed, so a failed allocation keeps the old value,
    // and text may even be the field's own string. Null text clears the field.
    if (text && !(copy = strdup(text))) return -1;
    free(*field);
    *field = copy;
    return 0;
}

}  // extern "C"

namespace {

bool entity_char(char c)
{
    // The cast matters: bytes of UTF-8 sequences can be negative as char, and isalnum() is
    // undefined for those.
    return isalnum(static_cast<unsigned char>(c)) || c == '#';
}

/* When position k lies inside an entity ("&name;", or the doubly escaped
 * "&amp;name;"), sets *start to the entity's '&' and answers true. */
bool inside_entity(const char* s, size_t k, size_t* start)
{
    // Walks r back to the start of the name and m forward to its end, at most 12 characters in
    // all. In "a&lt;b" with k = 3, r stops at 2 and m at the ';' at 4; s[1] is '&', so *start
    // becomes 1. A cut at 3 would have left "a&l".
    size_t r = k;
    while (r > 0 && k - r < 12 && entity_char(s[r - 1])) --r;
    size_t m = k;
    while (entity_char(s[m]) && m - r < 12) ++m;
    if (s[m] != ';') return false;
    if (r > 0 && s[r - 1] == '&') {
        *start = r - 1;
        return true;
    }
    // In "&amp;lt;" with k = 6 the name starts at 5 behind "&amp;", so *start is 0 and the whole
    // double escape is dropped as one.
    if (r >= 5 && strncmp(s + r - 5, "&amp;", 5) == 0) {
        *start = r - 5;
        return true;
    }
    return false;
}

/* A good place to cut s (longer than k) at or before k. */
size_t safe_cut(const char* s, size_t k)
{
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so k moves back to its lead byte
    // first. Moving out of an entity may land inside another, hence the loop; k shrinks each round
    // and 0 is a valid cut, so it ends.
    for (;;) {
        while (k > 0 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) --k;
        size_t start = k;
        if (!inside_entity(s, k, &start)) return k;
        k = start;
    }
}

}  // namespace

extern "C" {

size_t dirdb_copy_cut(char* dst, size_t cap, const char* src)
{
    if (!dst || cap == 0) return 0;
    if (!src) src = "";
    size_t len = strlen(src);
    // Cutting "a&lt;b" to a cap of 5 starts at position 4, the ';', and falls back to 1, so dst
    // holds "a". The result is the length kept, without the terminator.
    size_t keep = len < cap ? len : safe_cut(src, cap - 1);
    memcpy(dst, src, keep);
    dst[keep] = '\0';
    return keep;
}

void cds_object_set_title(cds_object* obj, const char* title)
{
    if (obj) dirdb_copy_cut(obj->title, sizeof obj->title, title);
}

// Unlike a title, a path is never shortened, since a cut path would name a different file. On
// failure the path stored before stays.
int cds_object_set_fullpath(cds_object* obj, const char* path)
{
    if (!obj || !path) return -1;
    size_t len = strlen(path);
    if (len >= sizeof obj->file_info.fullpath) {
        DMS_MSG("cds_object_set_fullpath(): path of %zu characters is too long, skipped (%.64s...)\n",
                len, path);
        return -1;
    }
    memcpy(obj->file_info.fullpath, path, len + 1);
    return 0;
}

void cds_object_make_url(const virdir_context* ctx, cds_object* item)
{
    if (!ctx || !item) return;
    char* encoded = url_encode(item->title);
    // The id leads the last URL segment, where getFileItemIdFromUrl() finds it again, so id and
    // title must be set before this call.
    std::string url = std::string(ctx->FileHttpBaseURL) + "/" + std::to_string(item->id) + "_" +
                      (encoded ? encoded : "");
    free(encoded);
    size_t cap = sizeof item->file_info.url - 1;
    if (url.size() > cap) {
        url.resize(cap);
        // The cut may split a "%XX" escape. With 100 characters kept and the last '%' at 98, 98 +
        // 3 exceeds 100 and the stump is dropped; a '%' at 97 is complete and stays.
        size_t pct = url.find_last_of('%');
        if (pct != std::string::npos && pct + 3 > url.size()) url.resize(pct);
    }
    memcpy(item->file_info.url, url.c_str(), url.size() + 1);
}

}  // extern "C"

namespace {

char* dup_or_null(const char* text)
{
    return text ? strdup(text) : nullptr;
}

}  // namespace

extern "C" {

dlna_profile* dirdb_copy_profile(const dlna_profile* src)
{
    if (!src) return nullptr;
    auto* p = static_cast<dlna_profile*>(calloc(1, sizeof(dlna_profile)));
    if (!p) return nullptr;
    p->profile_id = dup_or_null(src->profile_id);
    p->mime = dup_or_null(src->mime);
    p->label = dup_or_null(src->label);
    p->media_class = src->media_class;
    // A null text is valid in the source, so only a null copy of a non-null text counts as a
    // failed allocation.
    if ((src->profile_id && !p->profile_id) || (src->mime && !p->mime) ||
        (src->label && !p->label)) {
        dirdb_free_profile_copy(p);
        return nullptr;
    }
    return p;
}

// Only for profiles made by dirdb_copy_profile(), which own their strings; that is what makes
// casting the const away right.
void dirdb_free_profile_copy(dlna_profile* p)
{
    if (!p) return;
    free(const_cast<char*>(p->profile_id));
    free(const_cast<char*>(p->mime));
    free(const_cast<char*>(p->label));
    free(p);
}

cds_object* cds_object_copy(const cds_object* src)
{
    if (!src) return nullptr;
    cds_object* copy = cds_object_create();
    if (!copy) return nullptr;
    // This brings over the numbers and inline arrays, but also the source's pointers. Each owned
    // pointer must be replaced before the copy can be freed, or the source's texts would be freed
    // with it.
    memcpy(copy, src, sizeof *copy);
    // The copy stands outside the tree, so a reader cannot walk from it into records that may
    // change.
    copy->parent = copy->next_sibling = copy->first_child = copy->next_item = nullptr;
    bool ok = true;
    for (int i = 0; i < CDS_OBJECT_TEXT_COUNT; ++i) {
        char** field = cds_object_text_field(copy, i);
        *field = dup_or_null(*field);
        // A failure is only noted and the loop goes on, because leaving early would keep source
        // pointers in the remaining fields.
        ok = ok && (*field || !*cds_object_text_field(const_cast<cds_object*>(src), i));
    }
    copy->dlna_info.DlnaFeatures = dup_or_null(src->dlna_info.DlnaFeatures);
    copy->file_info.importUri = dup_or_null(src->file_info.importUri);
    ok = ok && (copy->dlna_info.DlnaFeatures || !src->dlna_info.DlnaFeatures) &&
         (copy->file_info.importUri || !src->file_info.importUri);
    copy->dlna_info.profile = dirdb_copy_profile(src->dlna_info.profile);
    ok = ok && (copy->dlna_info.profile || !src->dlna_info.profile);
    if (!ok) {
        cds_object_free_copy(copy);
        return nullptr;
    }
    return copy;
}

// Takes only results of cds_object_copy(): their profile is a private copy, which
// cds_object_destroy() would leave behind.
void cds_object_free_copy(cds_object* copy)
{
    if (!copy) return;
    dirdb_free_profile_copy(copy->dlna_info.profile);
    cds_object_destroy(copy);
}

}  // extern "C"

namespace {

/* Leading decimal digits of s as an id; 0 when there are none. */
uint32_t leading_number(const char* s)
{
    uint64_t value = 0;
    for (; isdigit(static_cast<unsigned char>(*s)); ++s) {
        value = value * 10 + static_cast<uint64_t>(*s - '0');
        // Checked after each digit, so the 64-bit value cannot overflow: 4294967295 is accepted,
        // 4294967296 gives 0.
        if (value > UINT32_MAX) return 0;
    }
    return static_cast<uint32_t>(value);
}

}  // namespace

extern "C" {

uint32_t getFileItemIdFromUrl(const char* url)
{
    if (!url) return 0;
    size_t len = strlen(url);
    // Searches from the end, so the last "id=" wins; it must begin at index 2 or later. In
    // "x?id=42" it matches at i = 5 and gives 42.
    for (size_t i = len; i >= 5; --i) {
        if (strncmp(url + i - 3, "id=", 3) == 0) return leading_number(url + i);
    }
    const char* slash = strrchr(url, '/');
    const char* last = slash ? slash + 1 : url;
    const char* underscore = strchr(last, '_');
    if (!underscore) return 0;
    // Without "id=", the form built by cds_object_make_url() is read: a last segment "70_Song"
    // gives 70. A segment with no underscore gives 0, meaning no id.
    return leading_number(last);
}

uint32_t dirdb_take_object_ids(virdir_context* ctx, uint32_t n)
{
    if (!ctx) return 0;
    // Reserves n ids in a row and returns the first: with the counter at 1000 and n = 3 the caller
    // owns 1000 to 1002.
    return ctx->next_object_id.fetch_add(n);
}

void dirdb_raise_next_object_id(virdir_context* ctx, uint32_t value)
{
    if (!ctx) return;
    uint32_t current = ctx->next_object_id.load();
    // A failed exchange reloads current, so the loop also ends when another thread has raised the
    // counter far enough. The counter is never lowered.
    while (current < value && !ctx->next_object_id.compare_exchange_weak(current, value)) {
    }
}

// A file whose path, size and modification time are unchanged gets the id recorded for it before.
// Otherwise, or without a database or a successful stat(), a fresh id is taken.
uint32_t dirdb_file_item_id(virdir_context* ctx, const cds_object* item)
{
    const char* path = item->file_info.fullpath;
    sqlite3* db = ctx->metaDB_sql_handle;
    struct stat st;
    bool identified = db && stat(path, &st) == 0;
    int64_t mtime_ns = identified ? (int64_t)st.st_mtim.tv_sec * 1000000000 + st.st_mtim.tv_nsec : 0;
    if (identified) {
        uint32_t known = metaDB_getKnownObjectId(db, path, (int64_t)st.st_size, mtime_ns);
        // Known ids are unique per path and the allocator starts above them;
        // in database mode a stored object holding the id is checked too.
        if (known >= FIRST_ITEM_OBJECT_ID && !(sql_cds_tree && metaDB_objectIdStored(db, known)))
            return known;
    }
    uint32_t id = dirdb_take_object_ids(ctx, 1);
    if (identified) metaDB_setKnownObjectId(db, path, id, (int64_t)st.st_size, mtime_ns);
    return id;
}

// Must run before new ids are handed out, so that none collides with a recorded one: a highest
// known id of 5000 moves the counter to at least 5001.
void dirdb_raise_past_known_ids(virdir_context* ctx, sqlite3* db)
{
    uint32_t known = metaDB_getMaxKnownObjectId(db);
    if (known >= FIRST_ITEM_OBJECT_ID) dirdb_raise_next_object_id(ctx, known + 1);
}

// Reserves nothing; another thread may take the returned id at any moment.
uint32_t dirdb_peek_next_object_id(const virdir_context* ctx)
{
    return ctx ? ctx->next_object_id.load() : 0;
}

}  // extern "C"
