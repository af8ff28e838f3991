// ID3 texts: UTF-16 and ISO-8859-1 frame texts to UTF-8 (iconv, one
// converter per thread and direction), and the ID3v1 genre names.
#include <errno.h>
#include <iconv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>
#include "mp3_tag.h"
#include "mp3_tag_internal.h"

namespace {

// Turns the text bytes of ID3 tags into newly allocated UTF-8 strings and maps ID3v1 genre numbers
// to names. decode_frame_text sends UTF-16 content through ConvertUnicode, which borrows a
// converter from a cache, and hands other encodings to id3_text_utf8, which copies valid UTF-8 and
// widens the rest byte by byte. Converted texts come from strdup or calloc, so the caller releases
// them with free, while genre names are static and must not be freed. The cache is the only state
// kept between calls, and each thread has its own, so no lock is needed.
const char* const kGenres[ID3V1_GENRE_COUNT] = {
    "Blues", "Classic Rock", "Country", "Dance", "Disco", "Funk", "Grunge", "Hip-Hop", "Jazz",
    "Metal", "New Age", "Oldies", "Other", "Pop", "R&B", "Rap", "Reggae", "Rock", "Techno",
    "Industrial", "Alternative", "Ska", "Death Metal", "Pranks", "Soundtrack", "Euro-Techno",
    "Ambient", "Trip-Hop", "Vocal", "Jazz+Funk", "Fusion", "Trance", "Classical", "Instrumental",
    "Acid", "House", "Game", "Sound Clip", "Gospel", "Noise", "AlternRock", "Bass", "Soul",
    "Punk", "Space", "Meditative", "Instrumental Pop", "Instrumental Rock", "Ethnic", "Gothic",
    "Darkwave", "Techno-Industrial", "Electronic", "Pop-Folk", "Eurodance", "Dream",
    "Southern Rock", "Comedy", "Cult", "Gangsta", "Top 40", "Christian Rap", "Pop/Funk",
    "Jungle", "Native American", "Cabaret", "New Wave", "Psychadelic", "Rave", "Showtunes",
    "Trailer", "Lo-Fi", "Tribal", "Acid Punk", "Acid Jazz", "Polka", "Retro", "Musical",
    "Rock & Roll", "Hard Rock",
    // Winamp extensions
    "Folk", "Folk-Rock", "National Folk", "Swing", "Fast Fusion", "Bebob", "Latin", "Revival",
    "Celtic", "Bluegrass", "Avantgarde", "Gothic Rock", "Progressive Rock", "Psychedelic Rock",
    "Symphonic Rock", "Slow Rock", "Big Band", "Chorus", "Easy Listening", "Acoustic", "Humour",
    "Speech", "Chanson", "Opera", "Chamber Music", "Sonata", "Symphony", "Booty Bass", "Primus",
    "Porn Groove", "Satire", "Slow Jam", "Club", "Tango", "Samba", "Folklore", "Ballad",
    "Power Ballad", "Rhytmic Soul", "Freestyle", "Duet", "Punk Rock", "Drum Solo", "A capella",
    "Euro-House", "Dance Hall", "Goa", "Drum & Bass", "Club-House", "Hardcore", "Terror",
    "Indie", "BritPop", "Negerpunk", "Polsk Punk", "Beat", "Christian Gangsta Rap",
    "Heavy Metal", "Black Metal", "Crossover", "Contemporary Christian", "Christian Rock",
    "Merengue", "Salsa", "Thrash Metal", "Anime", "JPop", "SynthPop"};

// Converters opened once per thread and direction, closed when it ends.
class ConverterCache {
public:
    ~ConverterCache()
    {
        for (auto& entry : open_) iconv_close(entry.second);
    }
    // The cache keeps ownership of the returned descriptor, so callers must not close it. A failed
    // open is not stored, and the next call for the same pair tries again.
    iconv_t get(const char* from, const char* to)
    {
        std::string key = std::string(from) + ">" + to;
        auto found = open_.find(key);
        if (found != open_.end()) return found->second;
        // iconv_open takes the target encoding first, the reverse of this method's parameter
        // order.
        iconv_t cd = iconv_open(to, from);
        if (cd == (iconv_t)-1) return cd;
        open_.emplace(key, cd);
        return cd;
    }
private:
    std::map<std::string, iconv_t> open_;
};

// An iconv descriptor carries conversion state, so two threads must not use the same one at once.
thread_local ConverterCache t_converters;

// Checks lead bytes and the count and form of their continuation bytes. C0 and C1 are refused
// because they could only start overlong two-byte forms; empty input is valid.
bool valid_utf8(const unsigned char* s, size_t n)
{
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        size_t extra;
        if (c < 0x80) extra = 0;
        else if (c >= 0xC2 && c <= 0xDF) extra = 1;
        else if ((c & 0xF0) == 0xE0) extra = 2;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3;
        else return false;
        // Keeps the loop below inside the buffer: a final C3 has n - i = 1 and extra = 1, so the
        // text is rejected before s[i + 1] is read.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((s[i + k] & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

std::string latin1_to_utf8(const unsigned char* s, size_t n)
{
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        if (s[i] < 0x80) {
            out += static_cast<char>(s[i]);
        } else {
            // The top two bits go into the lead byte and the low six into the continuation: E9
            // becomes C3 A9.
            out += static_cast<char>(0xC0 | (s[i] >> 6));
            out += static_cast<char>(0x80 | (s[i] & 0x3F));
        }
    }
    return out;
}

}  // namespace

extern "C" const char* id3v1_genre_name(unsigned index)
{
    // The table position is the genre number, so entries must keep their order: 0 is Blues, 79
    // Hard Rock, 80 Folk and 147 SynthPop.
    return index < ID3V1_GENRE_COUNT ? kGenres[index] : nullptr;
}

extern "C" char* ConvertUnicode(const char* from, const char* to, const char* bytes, size_t length)
{
    iconv_t cd = t_converters.get(from, to);
    if (cd == (iconv_t)-1) {
        printf("iconv_open false: %s ==> %s\n", from, to);
        return nullptr;
    }
    // Twice the input holds UTF-16 or Latin-1 as UTF-8; the extra bytes terminate.
    size_t capacity = length * 2 + 4;
    char* out = static_cast<char*>(calloc(capacity, 1));
    if (!out) return nullptr;
    // Returns the cached converter to its initial state, since an earlier conversion may have
    // failed partway.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(bytes);
    size_t in_left = length;
    char* dst = out;
    // The last four zeroed bytes are withheld from iconv, so the output stays terminated even when
    // it fills the rest: 6 input bytes give a capacity of 16, of which 12 are usable.
    size_t out_left = capacity - 4;
    // Invalid or incomplete input discards the whole result; no partial text is returned.
    if (iconv(cd, &in, &in_left, &dst, &out_left) == (size_t)-1) {
        free(out);
        return nullptr;
    }
    return out;
}

extern "C" char* id3_text_utf8(const char* text)
{
    if (!text) return nullptr;
    auto* s = reinterpret_cast<const unsigned char*>(text);
    size_t n = strlen(text);
    if (valid_utf8(s, n)) return strdup(text);
    return strdup(latin1_to_utf8(s, n).c_str());
}

namespace dmsid3 {

// The first text of a frame (encoding byte already taken) as UTF-8; NULL
// when UTF-16 cannot be converted. An empty content gives "".
char* decode_frame_text(uint8_t encoding, const uint8_t* data, size_t length)
{
    // Encodings other than 1 and 2 are told apart by their content, not by the encoding byte.
    if (encoding != 1 && encoding != 2) {
        // The frame data need not be terminated; the length bounds the search, and bytes after the
        // first zero are dropped.
        size_t n = strnlen(reinterpret_cast<const char*>(data), length);
        std::string raw(reinterpret_cast<const char*>(data), n);
        return id3_text_utf8(raw.c_str());
    }
    const char* source = "UTF-16BE";  // no mark: big-endian, as the tag standard says
    // The mark is removed so that it does not become a character: FF FE 41 00 leaves 41 00, read
    // as little-endian "A".
    if (length >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
        source = "UTF-16LE";
        data += 2;
        length -= 2;
    } else if (length >= 2 && data[0] == 0xFE && data[1] == 0xFF) {
        data += 2;
        length -= 2;
    }
    length &= ~static_cast<size_t>(1);  // an odd trailing byte is no character
    if (length == 0) return strdup("");
    // All remaining units are converted, but a zero unit becomes a zero byte, so a C string reader
    // sees just the first text.
    return ConvertUnicode(source, "UTF-8", reinterpret_cast<const char*>(data), length);
}

}  // namespace dmsid3
