/* Video thumbnails: a JPEG still taken from the video by the platform,
 * kept as "<album-art dir>/<inode>_<name>.jpg", registered as artwork and
 * linked as the video's album art only when it decodes as a whole JPEG. */
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include <jpeglib.h>

#include "dirdbase.h"
#include "dirdbase_enrich.h"
#include "dirdbase_scan.h"
#include "dms_msg.h"
#include "dms_utils.h"
#include "dlna_stream.h"
#include "metadb_media.h"

namespace {

struct JpegError {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

void on_jpeg_error(j_common_ptr cinfo)
{
    longjmp(reinterpret_cast<JpegError*>(cinfo->err)->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}

// The row buffer belongs to the caller: an error jumps out of this frame.
bool decode_all(FILE* f, jpeg_decompress_struct* cinfo, JpegError* err, std::vector<JSAMPLE>& row)
{
    jpeg_stdio_src(cinfo, f);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return false;
    if (cinfo->image_width == 0 || cinfo->image_height == 0 || cinfo->image_width > 4096 ||
        cinfo->image_height > 4096)
        return false;
    jpeg_start_decompress(cinfo);
    row.resize((size_t)cinfo->output_width * (size_t)cinfo->output_components);
    while (cinfo->output_scanline < cinfo->output_height) {
        JSAMPROW rows[1] = {row.data()};
        jpeg_read_scanlines(cinfo, rows, 1);
    }
    jpeg_finish_decompress(cinfo);
    // A cut file decodes with a warning ("premature end"): not a whole picture.
    return err->mgr.num_warnings == 0;
}

}  // namespace

/* True when the file exists and decodes as a whole, non-empty JPEG. */
extern "C" int dirdb_is_whole_jpeg(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (!f) return 0;
    jpeg_decompress_struct cinfo;
    JpegError err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = on_jpeg_error;
    err.mgr.output_message = on_jpeg_message;
    std::vector<JSAMPLE> row;
    volatile bool ok = false;
    jpeg_create_decompress(&cinfo);
    if (setjmp(err.jump) == 0) ok = decode_all(f, &cinfo, &err, row);
    jpeg_destroy_decompress(&cinfo);
    fclose(f);
    return ok ? 1 : 0;
}

namespace {

/* "<albumart_path>/<inode>_<name>" with the extension replaced by "jpg";
 * empty when it would be longer than 1023 characters. */
std::string thumbnail_path(const char* path, const struct stat& st)
{
    std::string name = extract_uri_filename(path) ? extract_uri_filename(path) : path;
    std::string out = std::string(albumart_path) + "/" + std::to_string((int32_t)(uint32_t)st.st_ino) +
                      "_" + name;
    std::vector<char> buf(out.begin(), out.end());
    buf.resize(out.size() + 5, '\0');
    if (re_filename_ext_n(buf.data(), buf.size()) != 0) return "";
    std::string done(buf.data());
    return done.size() > 1023 ? "" : done;
}

/* Makes the picture unless a whole one is there (or it was tried while the
 * item was built); true when one is there after. */
bool make_thumbnail(cds_object* item, const char* path, const std::string& thumb, bool probe)
{
    if (dirdb_is_whole_jpeg(thumb.c_str())) return true;
    if (item->flags & CDS_OBJECT_THUMB_TRIED) return false;
    if (access(thumb.c_str(), F_OK) == 0) {
        printf("Generate_Video_Thumbnail(): thumbnail(%s) is empty or damaged, made again\n", thumb.c_str());
        unlink(thumb.c_str());
    }
    psi_info psi;
    memset(&psi, 0, sizeof psi);
    char speeds[DMS_PLAY_SPEED_CAP];
    memset(speeds, 0, sizeof speeds);
    // The builder has probed the file already: its picture is taken at once.
    if (!probe || (get_item_psi_info(item, speeds, &psi) && psi.psiValid))
        Dlna_get_framebuffer(thumb.c_str(), path, &psi);
    if (dirdb_is_whole_jpeg(thumb.c_str())) return true;
    printf("Generate_Video_Thumbnail(): no thumbnail could be made for %s\n", path);
    unlink(thumb.c_str());
    return false;
}

}  // namespace

extern "C" void Generate_Video_Thumbnail(struct sqlite3* db, cds_object* item, const char* path)
{
    if (!item || !path || !albumart_path || !albumart_path[0]) return;
    struct stat st;
    if (stat(path, &st) != 0) {
        printf("Generate_Video_Thumbnail(): File(%s) doesn't exist!\n", path);
        return;
    }
    std::string thumb = thumbnail_path(path, st);
    if (thumb.empty()) {
        printf("Generate_Video_Thumbnail(): thumbnail path for %s is too long, skipped\n", path);
        return;
    }
    if (!make_thumbnail(item, path, thumb, true)) return;
    artworkDB_addArt(db, thumb.c_str());
    if (artworkDB_addMediaArt(db, path, thumb.c_str()) == 0) metaDB_itemInfoIsChanged(db, path);
}

extern "C" void dirdb_prepare_thumbnail(cds_object* item)
{
    if (!item || !albumart_path || !albumart_path[0] || item->dlna_info.itemType != DMS_ITEM_FILE) return;
    const char* path = item->file_info.fullpath;
    struct stat st;
    if (stat(path, &st) != 0) return;
    std::string thumb = thumbnail_path(path, st);
    if (thumb.empty()) return;
    make_thumbnail(item, path, thumb, false);
    item->flags |= CDS_OBJECT_THUMB_TRIED;
}
