/* The dms.conf reader: resets the settings record, reads every key of the
 * file through a table of key kinds, creates the media, time-shift and
 * recording directories, and refuses overlapping directory settings. */
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "dms_conf_internal.h"
#include "dms_msg.h"
#include "vdlna_dms.h"

// Turns one key and its value text into a write to the settings record. The line reader first asks
// takes_rest_of_line where the value ends, then hands the pair to apply_key, which searches kKeys
// by name and switches on the entry's kind. The kind picks the conversion, and the stored offset
// tells the field helper where the result goes. The helpers for slots and heap texts look at what
// the record already holds, so it must be reset before the first key arrives. A result of -1 makes
// the reader give up on the configuration.
#define CONF_MSG(...) dms_msg_c(__FILE__, "parseDmsConfOptions", __VA_ARGS__)

namespace {


// The kind fixes both the conversion and the width of the store: YFlag, NoYFlag and NumFlag write
// one byte, YFlag32 and the ports write 32 bits, and Heap replaces an owned pointer. Path and
// DirPath refuse a text that is too long, where Text cuts it.
enum class Kind {
    XcodeSlot, HlsSlot, DebugParam, RestText,  // take the rest of the line
    Text, Path, DirPath, Number, Port, ContentPort, NumFlag, Heap, YFlag, YFlag32, NoYFlag
};

// Members left out of a table entry stay null or false, which say and set_heap take as no message.
struct Key {
    const char* name;
    Kind kind;
    size_t off;             // field offset in DmsOpenSettings
    size_t size;            // array size for texts
    const char* valueFmt = nullptr;   // message with the value, before on/off
    const char* onMsg = nullptr;      // value "y"
    const char* offMsg = nullptr;     // any other value
    bool printed = false;             // standard output, else the debug log
    const char* mallocName = nullptr; // heap texts: the name in the allocation-failure message
};

// Expands to two initialisers at once, so an entry cannot pair the offset of one field with the
// size of another. The null pointer is only an operand of sizeof and is not evaluated.
#define F(field) offsetof(DmsOpenSettings, field), sizeof(((DmsOpenSettings*)0)->field)
#define P "parseDmsConfOptions(): "

// The kind must agree with the declared type of the field, since the write goes through a cast
// that the compiler cannot check. With YFlag, for instance, sat_ip would have only one of its four
// bytes written. A key need not be spelled like its field: disableThumbnailGen fills
// enableThumbnailGen.
const Key kKeys[] = {
    {"xcodeSetting", Kind::XcodeSlot, F(xcodeSetting)},
    {"hlsSetting", Kind::HlsSlot, F(hlsSetting)},
    {"debug_param", Kind::DebugParam, F(debug_param)},
    {"netInterface", Kind::RestText, F(netInterface)},
    {"uuid", Kind::Text, F(uuid)},
    {"ipAddr", Kind::Text, F(ipAddr)},
    {"wanInterface", Kind::Text, F(wanInterface)},
    {"mediaDir", Kind::DirPath, F(mediaDir)},
    {"extMediaDir", Kind::Path, F(extMediaDir)},
    {"metaDbDir", Kind::Path, F(metaDbDir)},
    {"metaInfoDir", Kind::Path, F(metaInfoDir)},
    {"liveChannelInfoPath", Kind::Path, F(liveChannelInfoPath)},
    {"timeshiftDirPath", Kind::DirPath, F(timeshiftDirPath)},
    {"recordedDir", Kind::DirPath, F(recordedDir)},
    {"ssdpRefresh", Kind::Number, F(ssdpRefresh)},
    {"DTCPprotected", Kind::NumFlag, F(DTCPprotected)},
    {"friendlyName", Kind::Heap, F(friendlyName), nullptr, nullptr, nullptr, false, "friendlyName"},
    {"manufacturer", Kind::Heap, F(manufacturer), nullptr, nullptr, nullptr, false, "manufacturer"},
    {"manufacturerUrl", Kind::Heap, F(manufacturerUrl), nullptr, nullptr, nullptr, false, "manufacturerUrl"},
    {"modelDescription", Kind::Heap, F(modelDescription), nullptr, nullptr, nullptr, false, "modelDescription"},
    {"modelName", Kind::Heap, F(modelName), nullptr, nullptr, nullptr, false, "modelName"},
    {"modelNumber", Kind::Heap, F(modelNumber), nullptr, nullptr, nullptr, false, "modelNumber"},
    {"modelUrl", Kind::Heap, F(modelUrl), nullptr, nullptr, nullptr, false, "modelUrl"},
    {"serialNumber", Kind::Heap, F(serialNumber), nullptr, nullptr, nullptr, false, "serialNumber"},
    {"upc", Kind::Heap, F(upc), nullptr, nullptr, nullptr, false, "upc"},
    {"presentationUrl", Kind::Heap, F(presentationUrl), nullptr, nullptr, nullptr, false, "presentationUrl"},
    {"htmlRootDir", Kind::Heap, F(htmlRootDir), nullptr, nullptr, nullptr, false, "htmlRootDir"},
    {"UPnP_UCTT", Kind::NumFlag, F(UPnP_UCTT)},
    {"supportSRS", Kind::NumFlag, F(supportSRS)},
    {"supportPlaylist", Kind::NumFlag, F(supportPlaylist)},
    {"autoVideoArtworks", Kind::NumFlag, F(autoVideoArtworks)},
    {"CTT_TEST", Kind::NumFlag, F(CTT_TEST)},
    {"SupportXbox", Kind::NumFlag, F(SupportXbox)},
    {"client_auth", Kind::NumFlag, F(client_auth)},
    {"max_media_files", Kind::Number, F(max_media_files)},
    {"fileExtension", Kind::Heap, F(fileExtension), P "fileExtension=%s\n", nullptr, nullptr, false,
     "fileExtension"},
    {"fileXcodableExt", Kind::Heap, F(fileXcodableExt), P "fileXcodableExt=%s\n", nullptr, nullptr, false,
     "fileExtension"},
    {"sql_cds_tree", Kind::YFlag, F(sql_cds_tree), P "sql_cds_tree=%s\n", P "Use SQLite CDS.\n",
     P "Use linked list CDS.\n", true},
    {"xcode", Kind::YFlag, F(xcode), nullptr, P "Enable the support for xcoded.\n",
     P "Disable the support for xcoded.\n"},
    {"multiResXcode", Kind::YFlag, F(multiResXcode), nullptr,
     P "Enable the support for multi-resource xcoded.\n", P "Disable the support for multi-resource xcoded.\n"},
    {"internet_metaDB", Kind::YFlag, F(internet_metaDB), P "internet_metaDB=%s\n",
     P "Enable the support for internet movie database.\n",
     P "Disable the support for internet movie database.\n"},
    {"mediaClassification", Kind::YFlag, F(mediaClassification), nullptr,
     P "Enable the support for mediaClassification.\n", P "Disable the support for mediaClassification.\n"},
    {"metaDB_searchFilename", Kind::YFlag, F(metaDB_searchFilename), P "metaDB_searchFilename=%s\n",
     P "Enable the support to use filenam as the keyword to search the internet movie database.\n",
     P "Disable the support to use filenam as the keyword to search the internet movie database.\n"},
    {"disableThumbnailGen", Kind::NoYFlag, F(enableThumbnailGen), P "disableThumbnailGen=%s\n",
     P "Disable thumbnail icon generation\n", P "Enable thumbnail icon generation\n"},
    {"addStreamHeader", Kind::YFlag, F(addStreamHeader), P "addStreamHeader=%s\n", P "Add prefix to stream \n",
     P "No prefix for stream\n"},
    {"transcodedDir", Kind::Path, F(transcodedDir)},
    {"mapFolderStructure", Kind::YFlag, F(mapFolderStructure), P "mapFolderStructure=%s\n",
     P "map physical folder's hierarchy\n", P "Don't map physical folder's hierarchy\n"},
    {"timeshiftingEnabled", Kind::YFlag, F(timeshiftingEnabled)},
    {"ContentXferPort", Kind::ContentPort, F(ContentXferPort)},
    {"ServicePort", Kind::Port, F(ServicePort)},
    {"sat-ip", Kind::YFlag32, F(sat_ip)},
    {"debug_log", Kind::Heap, F(debug_log)},
};

#undef F

// T must be the type the field was declared with. For text arrays it is char, and the address of
// the result is then the start of the array.
template <typename T>
T& field(DmsOpenSettings* s, const Key& k) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(s) + k.off);
}

// A text that is too long is cut to size - 1 characters and still ends in a zero byte. Paths have
// their length checked before they get here.
void copy_text(char* dst, size_t size, const char* value) { snprintf(dst, size, "%s", value); }

/* atoi's reading (leading blanks, sign, digits); false when the number does
 * not fit 32 bits. Text that does not begin so reads 0. */
bool read_number(const char* v, long long* out) {
    while (*v == ' ' || *v == '\t' || *v == '\n' || *v == '\v' || *v == '\f' || *v == '\r') v++;
    bool neg = *v == '-';
    if (*v == '-' || *v == '+') v++;
    long long n = 0;
    for (; *v >= '0' && *v <= '9'; v++) {
        n = n * 10 + (*v - '0');
        // The limit is one above INT_MAX, so that 2147483648 survives the loop and can become a
        // valid INT_MIN when negated. Stopping here also keeps n far from overflow, however many
        // digits follow.
        if (n > 1LL + INT_MAX) {
            *out = 0;
            return false;
        }
    }
    n = neg ? -n : n;
    // A positive 2147483648 is turned down here, while -2147483648 passes. Characters after the
    // digits are ignored, so 80abc reads 80.
    bool fits = n >= INT_MIN && n <= INT_MAX;
    *out = fits ? n : 0;
    return fits;
}

// The on and off messages come with a null value, which works because those texts have no %s to
// fill.
void say(const Key& k, const char* fmt, const char* value) {
    if (!fmt) return;
    if (k.printed)
        printf(fmt, value);
    else
        CONF_MSG(fmt, value);
}

// The record owns the copy. The slot must hold null or an earlier strdup result, because it is
// freed first. When strdup fails the slot is left null, and an entry without a mallocName, such as
// debug_log, prints nothing about it.
void set_heap(DmsOpenSettings* s, const Key& k, const char* value) {
    char*& slot = field<char*>(s, k);
    free(slot);  // a later line replaces the earlier copy
    slot = strdup(value);
    if (!slot && k.mallocName) {
        std::string what = std::string(P "malloc(") + k.mallocName + ")";
        perror(what.c_str());
    }
}

/* The rest of the line goes into the first empty slot of n. */
void set_slot(DmsOpenSettings* s, const Key& k, const char* value, int n, const char* fmt) {
    // Rows are taken as 256 characters wide, so both slot fields must be declared with that row
    // size.
    char(*slots)[256] = reinterpret_cast<char(*)[256]>(reinterpret_cast<char*>(s) + k.off);
    for (int i = 0; i < n; i++) {
        // A slot counts as empty by its first byte, so the lines fill the rows in file order. Once
        // three hlsSetting lines are stored, a fourth is dropped without a message.
        if (slots[i][0]) continue;
        copy_text(slots[i], sizeof slots[i], value);
        // The two-slot format has a place for the index, the three-slot one takes the text alone.
        if (n == 2)
            printf(fmt, i, slots[i]);
        else
            printf(fmt, slots[i]);
        return;
    }
}

// With a max of 65535, both 65536 and -1 are refused. 0 is accepted without a message and ends up
// as the same stored value that a refused port gets.
void set_port(DmsOpenSettings* s, const Key& k, const char* value, long long max) {
    long long n;
    bool fits = read_number(value, &n);
    if (!fits || n < 0 || n > max) {
        printf(P "%s=%s is not a port in 1..%lld, the default is used\n", k.name, value, max);
        n = 0;
    }
    field<uint32_t>(s, k) = static_cast<uint32_t>(n);
}

// Only a lone lowercase y counts, so Y, yes and 1 all read as off.
bool is_yes(const char* v) { return strcmp(v, "y") == 0; }

}  // namespace

namespace dmsconf {

// The first entry with a matching name is applied and ends the search. A path that is too long or
// a directory that cannot be used gives -1; a bad number or port falls back to 0 and the reading
// goes on.
int apply_key(DmsOpenSettings* s, const char* key, const char* value) {
    for (const Key& k : kKeys) {
        if (strcmp(k.name, key) != 0) continue;
        if (!value) return 0;  // no value: field unchanged
        long long n;
        switch (k.kind) {
        // The counts 2 and 3 must not exceed the rows of the two arrays, as set_slot has no other
        // bound.
        case Kind::XcodeSlot: set_slot(s, k, value, 2, P "xcodeSetting[%d]=%s\n"); break;
        case Kind::HlsSlot: set_slot(s, k, value, 3, P "hlsSetting=%s\n\n"); break;
        case Kind::DebugParam:
            set_heap(s, k, value);
            if (s->debug_param) printf("\n\n%s\n\n", s->debug_param);
            break;
        case Kind::RestText:
        case Kind::Text: copy_text(&field<char>(s, k), k.size, value); break;
        case Kind::Path:
        case Kind::DirPath:
            // A cut path could name some other directory, so a long one is refused instead. An
            // array of 128 takes at most 127 characters.
            if (strlen(value) >= k.size) {
                printf("%s\n" P "%s(%s) is longer than %zu characters, it is refused\n%s\n", kStars, k.name,
                       value, k.size - 1, kStars);
                return -1;
            }
            copy_text(&field<char>(s, k), k.size, value);
            // The directory is made while its line is being read, which is before check compares
            // the directories with each other.
            if (k.kind == Kind::DirPath) return make_directory(k.name, &field<char>(s, k));
            break;
        case Kind::Number:
            if (!read_number(value, &n))
                printf(P "%s=%s does not fit a number, the default is used\n", k.name, value);
            // On failure read_number has set n to 0, so the store is valid on both paths.
            field<int32_t>(s, k) = static_cast<int32_t>(n);
            // The field is recognised by its address, as the table has no mark for this one extra
            // message.
            if (&field<int32_t>(s, k) == &s->max_media_files)
                printf(P "max_media_files= %d\n", s->max_media_files);
            break;
        case Kind::Port: set_port(s, k, value, 65535); break;
        // One less than the highest port leaves room for a neighbour one above it: 65534 + 1 =
        // 65535.
        case Kind::ContentPort: set_port(s, k, value, 65534); break;
        case Kind::NumFlag:
            // The result can be ignored because a number that does not fit leaves n at 0, which
            // switches the flag off. Both 1 and 2 store 1.
            read_number(value, &n);
            field<uint8_t>(s, k) = n != 0;
            // Switching this key on also withdraws the AVTransport service, which describe_device
            // adds only while supportAVTransport is set.
            if (&field<uint8_t>(s, k) == &s->UPnP_UCTT && n != 0) s->supportAVTransport = 0;
            break;
        case Kind::Heap:
            set_heap(s, k, value);
            say(k, k.valueFmt, value);
            break;
        case Kind::YFlag:
        case Kind::YFlag32:
        case Kind::NoYFlag:
            say(k, k.valueFmt, value);
            say(k, is_yes(value) ? k.onMsg : k.offMsg, nullptr);
            // For the byte flags the comparison acts as an exclusive or: y stores 1 for YFlag and
            // 0 for NoYFlag, and other text stores 0 and 1. So disableThumbnailGen=y leaves
            // enableThumbnailGen at 0.
            if (k.kind == Kind::YFlag32)
                field<uint32_t>(s, k) = is_yes(value);
            else
                field<uint8_t>(s, k) = (k.kind == Kind::NoYFlag) != is_yes(value);
            break;
        }
        return 0;
    }
    CONF_MSG(P "Unknown token=%s", key);
    return 0;
}

// The answer is needed before the value is split off. With true, xcodeSetting=a,b=c yields a,b=c,
// while a key such as uuid would keep only the part before the comma. Unknown keys answer false.
bool takes_rest_of_line(const char* key) {
    for (const Key& k : kKeys)
        if (strcmp(k.name, key) == 0)
            return k.kind == Kind::XcodeSlot || k.kind == Kind::HlsSlot || k.kind == Kind::DebugParam ||
                   k.kind == Kind::RestText;
    return false;
}

}  // namespace dmsconf

#undef P
