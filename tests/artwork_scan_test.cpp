// Artwork through the real server: video thumbnails (a whole JPEG of at
// most 160 x 160 whose albumArtURI answers 200 image/jpeg, reused by a
// second scan, made again when damaged, none for a video that does not
// decode), a picture named in the artwork configuration shown as the album
// art of its song, and the transcoded copies of a video offered as further
// res elements that answer 200.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "dirdbase_enrich.h"
#include "dirdbase_scan.h"
#include "dlna_stream.h"
#include "media_server_fixture.h"
#include "metadb_media.h"

namespace {

namespace fs = std::filesystem;

// An MP4 whose headers are whole but whose media data are zeros: it is
// probed as a video, and no picture decodes from it.
std::string undecodable_mp4() {
    std::string mp4 = dmstest::read_file(dmstest::fixture("h264_aac.mp4"));
    size_t mdat = mp4.find("mdat");
    if (mdat != std::string::npos)
        for (size_t i = mdat + 4; i < mp4.size(); ++i) mp4[i] = 0;
    return mp4;
}

class ArtworkScan : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server_ = new mediatest::Server(2493, 8323);
        auto& d = server_->dir;
        media_ = d.file("media");
        art_ = d.file("art");
        std::string xcoded = d.file("xcoded");
        for (const char* p : {"media", "art", "xcoded"}) fs::create_directories(d.file(p));
        for (const char* f : {"h264_aac.ts", "h264_aac.mkv", "mpeg4_mp3.avi", "wmv2_wma.wmv", "mpeg2_mp2.mpg"})
            fs::copy_file(dmstest::fixture(f), media_ + "/" + f);
        fs::copy_file(dmstest::fixture("h264_aac.mp4"), media_ + "/Movie.mp4");
        fs::copy_file(dmstest::fixture("mp3_id3v24.mp3"), media_ + "/song.mp3");
        fs::copy_file(dmstest::fixture("mp3_id3v23.mp3"), media_ + "/other.mp3");
        dmstest::write_file(media_ + "/broken.mp4", undecodable_mp4());
        for (const char* f : {"Movie.720p.mp4", "Movie.480p.mp4", "Movie.mp4"})
            fs::copy_file(dmstest::fixture("h264_aac.mp4"), xcoded + "/" + f);
        dmstest::write_file(xcoded + "/Movie.mp4.info", "info");
        fs::copy_file(dmstest::fixture("jpeg_160x120.jpg"), art_ + "/poster.jpg");
        std::string conf = d.file("artwork.conf");
        dmstest::write_file(art_ + "/bad.jpg", "not a picture at all");
        dmstest::write_file(conf, art_ + "/poster.jpg=" + media_ + "/song.mp3\r\n" + art_ + "/bad.jpg=" +
                                      media_ + "/other.mp3\r\n");
        metaDB_setArtworkConfPaths(conf.c_str(), nullptr);
        albumart_path = strdup(art_.c_str());  // the host's; released by the server at stop
        skip_ = server_->start(media_, "mediaClassification=y\nsql_cds_tree=y\ndisableThumbnailGen=n\n"
                                       "transcodedDir=" + xcoded + "\n");
        if (skip_.empty()) scan();
    }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
        metaDB_setArtworkConfPaths("/var/artwork.conf", nullptr);
    }
    void SetUp() override {
        if (!skip_.empty()) GTEST_SKIP() << skip_;
    }
    // A rescan of the library, then the host's refresh of changed items.
    static void scan() {
        server_->rescan(media_);
        PostScan(get_pdirdbase_context());
    }
    static std::map<std::string, cdscheck::Object> by_title(const std::string& container) {
        std::map<std::string, cdscheck::Object> out;
        for (auto& o : server_->children(container).objects) out[o.elements["dc:title"]] = o;
        return out;
    }
    // The thumbnail files by name with their inode and modification time.
    static std::map<std::string, std::pair<ino_t, long>> thumbnails() {
        std::map<std::string, std::pair<ino_t, long>> out;
        for (auto& e : fs::directory_iterator(art_)) {
            struct stat st;
            if (e.path().filename() != "poster.jpg" && stat(e.path().c_str(), &st) == 0)
                out[e.path().filename()] = {st.st_ino, (long)st.st_mtim.tv_nsec + st.st_mtime * 1000000000L};
        }
        return out;
    }
    void expect_thumbnail(const cdscheck::Object& o) {
        std::string url = o.elements.count("upnp:albumArtURI") ? o.elements.at("upnp:albumArtURI") : "";
        ASSERT_FALSE(url.empty());
        auto f = mediatest::Server::fetch(url);
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.type, "image/jpeg");
        std::string copy = server_->dir.file("fetched.jpg");
        dmstest::write_file(copy, f.body);
        EXPECT_EQ(dirdb_is_whole_jpeg(copy.c_str()), 1);
        psi_info pic{};
        ASSERT_EQ(DlnaSessionBuildInvalidPsiInfo(nullptr, copy.c_str(), &pic), 0);
        EXPECT_GT(pic.videoWidth, 0);
        EXPECT_LE(pic.videoWidth, 160);
        EXPECT_LE(pic.videoHeight, 160);
    }

    static inline mediatest::Server* server_ = nullptr;
    static inline std::string media_, art_, skip_;
};

TEST_F(ArtworkScan, EveryDecodableVideoHasAFetchableThumbnail) {
    auto videos = by_title("2");
    for (const char* f : {"h264_aac.ts", "h264_aac.mkv", "mpeg4_mp3.avi", "wmv2_wma.wmv", "mpeg2_mp2.mpg", "Movie.mp4"}) {
        SCOPED_TRACE(f);
        ASSERT_TRUE(videos.count(f));
        expect_thumbnail(videos[f]);
    }
    // Thumbnails are not shown as pictures of their own.
    for (auto& [title, o] : by_title("3")) EXPECT_EQ(title.find("_"), std::string::npos) << title;
}

TEST_F(ArtworkScan, AVideoThatDoesNotDecodeGetsNoThumbnail) {
    auto videos = by_title("2");
    ASSERT_TRUE(videos.count("broken.mp4"));
    EXPECT_FALSE(videos["broken.mp4"].elements.count("upnp:albumArtURI"));
    for (auto& [name, id] : thumbnails()) EXPECT_EQ(name.find("broken"), std::string::npos) << name;
}

TEST_F(ArtworkScan, PictureOfTheArtworkConfigurationIsTheSongsAlbumArt) {
    std::map<std::string, cdscheck::Object> songs;
    for (auto& o : server_->children("4").objects) songs[o.res.empty() ? "" : o.res[0].url] = o;
    ASSERT_EQ(songs.size(), 2u);
    // The song whose picture is no JPEG keeps its item; any album art it shows answers.
    std::string poster = dmstest::read_file(dmstest::fixture("jpeg_160x120.jpg"));
    cdscheck::Object song;
    for (auto& [url, o] : songs) {
        EXPECT_EQ(mediatest::Server::fetch(url).status, 200);
        if (!o.elements.count("upnp:albumArtURI")) continue;
        auto art = mediatest::Server::fetch(o.elements["upnp:albumArtURI"]);
        EXPECT_EQ(art.status, 200);
        if (art.body == poster) song = o;
    }
    ASSERT_TRUE(song.elements.count("upnp:albumArtURI"));
    auto f = mediatest::Server::fetch(song.elements["upnp:albumArtURI"]);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.type, "image/jpeg");
    EXPECT_EQ(f.body, dmstest::read_file(dmstest::fixture("jpeg_160x120.jpg")));
}

TEST_F(ArtworkScan, TranscodedCopiesAreFurtherResOfTheirVideo) {
    auto meta = server_->children("2");
    int movies = 0;
    for (auto& o : meta.objects) {
        if (o.elements["dc:title"] != "Movie.mp4") continue;
        ++movies;
        ASSERT_EQ(o.res.size(), 3u);  // its own and the 720p and 480p copies
        EXPECT_NE(o.res[1].url, o.res[2].url);
        for (auto& r : o.res) {
            auto f = mediatest::Server::fetch(r.url);
            EXPECT_EQ(f.status, 200) << r.url;
            EXPECT_EQ(f.body.size(), fs::file_size(dmstest::fixture("h264_aac.mp4")));
        }
    }
    EXPECT_GE(movies, 1);
    // Other videos have no copies.
    EXPECT_EQ(by_title("2")["h264_aac.ts"].res.size(), 1u);
}

// Last: changes the thumbnails on disk.
TEST_F(ArtworkScan, ZSecondScanReusesThumbnailsAndRemakesADamagedOne) {
    auto before = thumbnails();
    ASSERT_GE(before.size(), 6u);
    scan();
    EXPECT_EQ(thumbnails(), before);
    std::string damaged = art_ + "/" + before.begin()->first;
    std::string whole = dmstest::read_file(damaged);
    dmstest::write_file(damaged, whole.substr(0, whole.size() / 2));
    std::string empty = art_ + "/" + std::next(before.begin())->first;
    dmstest::write_file(empty, "");
    scan();
    EXPECT_EQ(dirdb_is_whole_jpeg(damaged.c_str()), 1);
    EXPECT_EQ(dirdb_is_whole_jpeg(empty.c_str()), 1);
    auto videos = by_title("2");
    for (const char* f : {"h264_aac.ts", "mpeg4_mp3.avi", "Movie.mp4"}) {
        SCOPED_TRACE(f);
        expect_thumbnail(videos[f]);
    }
}

}  // namespace
