// AVC (H.264) video in transport streams, MP4, 3GPP and Matroska: the stream
// is reduced to a container number, its video profile family, the level
// classes its picture size and bit rates meet and the audio classes its real
// soundtrack meets, and the AVC map gives the first row that fits them all.
#include "dms_msg.h"
#include "profile_common.h"

using dmsprofile::Size;

namespace {

const char* const kMp4 = "video/mp4";
const char* const kTts = "video/vnd.dlna.mpeg-tts";
const char* const kMpeg = "video/mpeg";
const char* const k3gpp = "video/3gpp";
const char* const kMkv = "video/x-matroska";

// Video profile families of the names (BL_, MP_, HP_), as bits.
constexpr int kBL = 1;
// Each family is a separate bit so that stream_families can return several at once and find_row
// can test a row with a single AND.
constexpr int kMP = 2;
constexpr int kHP = 4;

// One row ties a name to a key of four parts. Container, level and audio must be equal to the
// values searched for, while family needs to share just one bit with the stream's mask.
struct AvcRow {
    dlna_profile* profile;
    // The number that table_container gives for the stream. In the map 10 goes with the MP4 names,
    // 12 with Matroska and 20 with 3GPP; 2 goes with the _ISO names, 18 with the _T names and 19
    // with transport stream names that have neither ending.
    uint32_t container;
    int family;
    // A class number made by level_classes, not an H.264 level_idc; level_fits relates the two.
    int level;
    // A class number as listed at audio_classes.
    int audio;
};

// kAvcMap points into this array by index, so a record inserted or removed in the middle shifts
// every later row to a wrong name. Add new records at the end. The array is not const because its
// records are handed out through plain dlna_profile pointers.
dlna_profile kAvcRecords[] = {
    {"AVC_MP4_MP_SD_AC3", kMp4, "SD", 0},
    {"AVC_MP4_BL_L3L_SD_AAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_L3_SD_AAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_CIF30_AC3", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_L2_CIF30_AAC", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF15_AAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AAC_520", kMp4, "CIF15", 0},
    {"AVC_TS_MP_SD_AC3_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AC3_ISO", kMpeg, "SD", 0},
    {"AVC_TS_BL_CIF30_AC3_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AC3_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_940_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_940_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_MP_HD_AC3_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AC3_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_ISO", kMpeg, "HD", 0},
    {"AVC_TS_BL_CIF15_AAC_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_ISO", kMpeg, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_540_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_540_ISO", kMpeg, "CIF15", 0},
    {"AVC_MKV_MP_HD_AC3", kMkv, "HD", 0},
    {"AVC_MP4_MP_SD_AAC_MULT5", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_HEAAC_L2", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_MPEG1_L3", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_AAC_LTP", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_AAC_LTP_MULT5", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_AAC_LTP_MULT7", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_ATRAC3plus", kMp4, "SD", 0},
    {"AVC_MP4_MP_SD_BSAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_L3L_SD_HEAAC", kMp4, "SD", 0},
    {"AVC_MP4_BL_CIF30_AAC_MULT5", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_HEAAC_L2", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_MPEG1_L3", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_AAC_LTP", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_AAC_LTP_MULT5", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_BSAC", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF30_BSAC_MULT5", kMp4, "CIF30", 0},
    {"AVC_MP4_BL_CIF15_HEAAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AMR", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AAC_LTP", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_AAC_LTP_520", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_CIF15_BSAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_L12_CIF15_HEAAC", kMp4, "CIF15", 0},
    {"AVC_MP4_BL_L1B_QCIF15_HEAAC", kMp4, "QCIF15", 0},
    {"AVC_TS_MP_SD_AAC_MULT5", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_MULT5_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_MULT5_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_HEAAC_L2", kTts, "SD", 0},
    {"AVC_TS_MP_SD_HEAAC_L2_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_HEAAC_L2_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_MPEG1_L3", kTts, "SD", 0},
    {"AVC_TS_MP_SD_MPEG1_L3_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_MPEG1_L3_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT5", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT5_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT5_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT7", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT7_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_AAC_LTP_MULT7_ISO", kMpeg, "SD", 0},
    {"AVC_TS_MP_SD_BSAC", kTts, "SD", 0},
    {"AVC_TS_MP_SD_BSAC_T", kTts, "SD", 0},
    {"AVC_TS_MP_SD_BSAC_ISO", kMpeg, "SD", 0},
    {"AVC_TS_BL_CIF30_AAC_MULT5", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_MULT5_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_MULT5_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_HEAAC_L2", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_HEAAC_L2_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_HEAAC_L2_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_MPEG1_L3", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_MPEG1_L3_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_MPEG1_L3_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_MULT5", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_MULT5_T", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_LTP_MULT5_ISO", kMpeg, "CIF30", 0},
    {"AVC_TS_MP_HD_AAC_MULT5", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_MULT5_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_MULT5_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_HEAAC_L2", kTts, "HD", 0},
    {"AVC_TS_MP_HD_HEAAC_L2_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_HEAAC_L2_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_MPEG1_L3", kTts, "HD", 0},
    {"AVC_TS_MP_HD_MPEG1_L3_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_MPEG1_L3_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT5", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT5_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT5_ISO", kMpeg, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT7", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT7_T", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC_LTP_MULT7_ISO", kMpeg, "HD", 0},
    {"AVC_TS_BL_CIF15_AAC_LTP", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_LTP_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_LTP_ISO", kMpeg, "CIF15", 0},
    {"AVC_TS_BL_CIF15_BSAC", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_BSAC_T", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_BSAC_ISO", kMpeg, "CIF15", 0},
    {"AVC_TS_MP_SD_AC3", kTts, "SD", 0},
    {"AVC_TS_BL_CIF30_AC3", kTts, "CIF30", 0},
    {"AVC_TS_BL_CIF30_AAC_940", kTts, "CIF30", 0},
    {"AVC_TS_MP_HD_AC3", kTts, "HD", 0},
    {"AVC_TS_MP_HD_AAC", kTts, "HD", 0},
    {"AVC_TS_BL_CIF15_AAC", kTts, "CIF15", 0},
    {"AVC_TS_BL_CIF15_AAC_540", kTts, "CIF15", 0},
    {"AVC_3GPP_BL_CIF30_AMR_WBplus", k3gpp, "CIF30", 0},
    {"AVC_3GPP_BL_CIF15_AMR_WBplus", k3gpp, "CIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AAC", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AAC_LTP", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_HEAAC", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AMR_WBplus", k3gpp, "QCIF15", 0},
    {"AVC_3GPP_BL_QCIF15_AMR", k3gpp, "QCIF15", 0},
    {"AVC_MKV_MP_HD_HEAAC_L4", kMkv, "HD", 0},
    {"AVC_MKV_MP_HD_MPEG1_L3", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_AAC_MULT5", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_HEAAC_L4", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_AC3", kMkv, "HD", 0},
    {"AVC_MKV_HP_HD_MPEG1_L3", kMkv, "HD", 0},
};

// Row order matters: find_row returns the first match, so of two rows that fit the same search the
// upper one wins. Several rows may share a record, as level classes 4 and 3 do for
// AVC_MP4_BL_CIF15_AAC. The last row, with its null profile, ends the search loop and must stay
// last.
const AvcRow kAvcMap[] = {
    {&kAvcRecords[0], 10, kMP, 12, 18}, // AVC_MP4_MP_SD_AC3
    {&kAvcRecords[1], 10, kBL, 10, 1}, // AVC_MP4_BL_L3L_SD_AAC
    {&kAvcRecords[2], 10, kBL, 11, 1}, // AVC_MP4_BL_L3_SD_AAC
    {&kAvcRecords[3], 10, kBL, 8, 18}, // AVC_MP4_BL_CIF30_AC3
    {&kAvcRecords[4], 10, kBL, 7, 1}, // AVC_MP4_BL_L2_CIF30_AAC
    {&kAvcRecords[5], 10, kBL, 4, 1}, // AVC_MP4_BL_CIF15_AAC
    {&kAvcRecords[5], 10, kBL, 3, 1}, // AVC_MP4_BL_CIF15_AAC
    {&kAvcRecords[6], 10, kBL, 5, 1}, // AVC_MP4_BL_CIF15_AAC_520
    {&kAvcRecords[7], 18, kMP, 12, 18}, // AVC_TS_MP_SD_AC3_T
    {&kAvcRecords[8], 2, kMP, 12, 18}, // AVC_TS_MP_SD_AC3_ISO
    {&kAvcRecords[9], 18, kBL, 8, 18}, // AVC_TS_BL_CIF30_AC3_T
    {&kAvcRecords[10], 2, kBL, 8, 18}, // AVC_TS_BL_CIF30_AC3_ISO
    {&kAvcRecords[11], 18, kBL, 9, 1}, // AVC_TS_BL_CIF30_AAC_940_T
    {&kAvcRecords[12], 2, kBL, 9, 1}, // AVC_TS_BL_CIF30_AAC_940_ISO
    {&kAvcRecords[13], 18, kMP, 13, 18}, // AVC_TS_MP_HD_AC3_T
    {&kAvcRecords[14], 2, kMP, 13, 18}, // AVC_TS_MP_HD_AC3_ISO
    {&kAvcRecords[15], 18, kMP, 13, 1}, // AVC_TS_MP_HD_AAC_T
    {&kAvcRecords[16], 2, kMP, 13, 1}, // AVC_TS_MP_HD_AAC_ISO
    {&kAvcRecords[17], 18, kBL, 4, 1}, // AVC_TS_BL_CIF15_AAC_T
    {&kAvcRecords[18], 2, kBL, 4, 1}, // AVC_TS_BL_CIF15_AAC_ISO
    {&kAvcRecords[19], 18, kBL, 6, 1}, // AVC_TS_BL_CIF15_AAC_540_T
    {&kAvcRecords[20], 2, kBL, 6, 1}, // AVC_TS_BL_CIF15_AAC_540_ISO
    {&kAvcRecords[21], 12, kMP, 13, 18}, // AVC_MKV_MP_HD_AC3
    {&kAvcRecords[22], 10, kMP, 12, 3}, // AVC_MP4_MP_SD_AAC_MULT5
    {&kAvcRecords[23], 10, kMP, 12, 4}, // AVC_MP4_MP_SD_HEAAC_L2
    {&kAvcRecords[24], 10, kMP, 12, 5}, // AVC_MP4_MP_SD_MPEG1_L3
    {&kAvcRecords[25], 10, kMP, 12, 6}, // AVC_MP4_MP_SD_AAC_LTP
    {&kAvcRecords[26], 10, kMP, 12, 9}, // AVC_MP4_MP_SD_AAC_LTP_MULT5
    {&kAvcRecords[27], 10, kMP, 12, 15}, // AVC_MP4_MP_SD_AAC_LTP_MULT7
    {&kAvcRecords[28], 10, kMP, 12, 16}, // AVC_MP4_MP_SD_ATRAC3plus
    {&kAvcRecords[29], 10, kMP, 12, 17}, // AVC_MP4_MP_SD_BSAC
    {&kAvcRecords[30], 10, kBL, 12, 4}, // AVC_MP4_BL_L3L_SD_HEAAC
    {&kAvcRecords[31], 10, kBL, 8, 3}, // AVC_MP4_BL_CIF30_AAC_MULT5
    {&kAvcRecords[32], 10, kBL, 8, 4}, // AVC_MP4_BL_CIF30_HEAAC_L2
    {&kAvcRecords[33], 10, kBL, 8, 5}, // AVC_MP4_BL_CIF30_MPEG1_L3
    {&kAvcRecords[34], 10, kBL, 8, 6}, // AVC_MP4_BL_CIF30_AAC_LTP
    {&kAvcRecords[35], 10, kBL, 8, 9}, // AVC_MP4_BL_CIF30_AAC_LTP_MULT5
    {&kAvcRecords[36], 10, kBL, 8, 17}, // AVC_MP4_BL_CIF30_BSAC
    {&kAvcRecords[37], 10, kBL, 8, 20}, // AVC_MP4_BL_CIF30_BSAC_MULT5
    {&kAvcRecords[38], 10, kBL, 4, 4}, // AVC_MP4_BL_CIF15_HEAAC
    {&kAvcRecords[39], 10, kBL, 4, 21}, // AVC_MP4_BL_CIF15_AMR
    {&kAvcRecords[40], 10, kBL, 4, 6}, // AVC_MP4_BL_CIF15_AAC_LTP
    {&kAvcRecords[41], 10, kBL, 5, 6}, // AVC_MP4_BL_CIF15_AAC_LTP_520
    {&kAvcRecords[42], 10, kBL, 4, 17}, // AVC_MP4_BL_CIF15_BSAC
    {&kAvcRecords[43], 10, kBL, 4, 4}, // AVC_MP4_BL_L12_CIF15_HEAAC
    {&kAvcRecords[44], 10, kBL, 1, 4}, // AVC_MP4_BL_L1B_QCIF15_HEAAC
    {&kAvcRecords[45], 19, kMP, 12, 3}, // AVC_TS_MP_SD_AAC_MULT5
    {&kAvcRecords[46], 18, kMP, 12, 3}, // AVC_TS_MP_SD_AAC_MULT5_T
    {&kAvcRecords[47], 2, kMP, 12, 3}, // AVC_TS_MP_SD_AAC_MULT5_ISO
    {&kAvcRecords[48], 19, kMP, 12, 4}, // AVC_TS_MP_SD_HEAAC_L2
    {&kAvcRecords[49], 18, kMP, 12, 4}, // AVC_TS_MP_SD_HEAAC_L2_T
    {&kAvcRecords[50], 2, kMP, 12, 4}, // AVC_TS_MP_SD_HEAAC_L2_ISO
    {&kAvcRecords[51], 19, kMP, 12, 5}, // AVC_TS_MP_SD_MPEG1_L3
    {&kAvcRecords[52], 18, kMP, 12, 5}, // AVC_TS_MP_SD_MPEG1_L3_T
    {&kAvcRecords[53], 2, kMP, 12, 5}, // AVC_TS_MP_SD_MPEG1_L3_ISO
    {&kAvcRecords[54], 19, kMP, 12, 6}, // AVC_TS_MP_SD_AAC_LTP
    {&kAvcRecords[55], 18, kMP, 12, 6}, // AVC_TS_MP_SD_AAC_LTP_T
    {&kAvcRecords[56], 2, kMP, 12, 6}, // AVC_TS_MP_SD_AAC_LTP_ISO
    {&kAvcRecords[57], 19, kMP, 12, 9}, // AVC_TS_MP_SD_AAC_LTP_MULT5
    {&kAvcRecords[58], 18, kMP, 12, 9}, // AVC_TS_MP_SD_AAC_LTP_MULT5_T
    {&kAvcRecords[59], 2, kMP, 12, 9}, // AVC_TS_MP_SD_AAC_LTP_MULT5_ISO
    {&kAvcRecords[60], 19, kMP, 12, 15}, // AVC_TS_MP_SD_AAC_LTP_MULT7
    {&kAvcRecords[61], 18, kMP, 12, 15}, // AVC_TS_MP_SD_AAC_LTP_MULT7_T
    {&kAvcRecords[62], 2, kMP, 12, 15}, // AVC_TS_MP_SD_AAC_LTP_MULT7_ISO
    {&kAvcRecords[63], 19, kMP, 12, 17}, // AVC_TS_MP_SD_BSAC
    {&kAvcRecords[64], 18, kMP, 12, 17}, // AVC_TS_MP_SD_BSAC_T
    {&kAvcRecords[65], 2, kMP, 12, 17}, // AVC_TS_MP_SD_BSAC_ISO
    {&kAvcRecords[66], 19, kBL, 8, 3}, // AVC_TS_BL_CIF30_AAC_MULT5
    {&kAvcRecords[67], 18, kBL, 8, 3}, // AVC_TS_BL_CIF30_AAC_MULT5_T
    {&kAvcRecords[68], 2, kBL, 8, 3}, // AVC_TS_BL_CIF30_AAC_MULT5_ISO
    {&kAvcRecords[69], 19, kBL, 8, 4}, // AVC_TS_BL_CIF30_HEAAC_L2
    {&kAvcRecords[70], 18, kBL, 8, 4}, // AVC_TS_BL_CIF30_HEAAC_L2_T
    {&kAvcRecords[71], 2, kBL, 8, 4}, // AVC_TS_BL_CIF30_HEAAC_L2_ISO
    {&kAvcRecords[72], 19, kBL, 8, 5}, // AVC_TS_BL_CIF30_MPEG1_L3
    {&kAvcRecords[73], 18, kBL, 8, 5}, // AVC_TS_BL_CIF30_MPEG1_L3_T
    {&kAvcRecords[74], 2, kBL, 8, 5}, // AVC_TS_BL_CIF30_MPEG1_L3_ISO
    {&kAvcRecords[75], 19, kBL, 8, 6}, // AVC_TS_BL_CIF30_AAC_LTP
    {&kAvcRecords[76], 18, kBL, 8, 6}, // AVC_TS_BL_CIF30_AAC_LTP_T
    {&kAvcRecords[77], 2, kBL, 8, 6}, // AVC_TS_BL_CIF30_AAC_LTP_ISO
    {&kAvcRecords[78], 19, kBL, 8, 9}, // AVC_TS_BL_CIF30_AAC_LTP_MULT5
    {&kAvcRecords[79], 18, kBL, 8, 9}, // AVC_TS_BL_CIF30_AAC_LTP_MULT5_T
    {&kAvcRecords[80], 2, kBL, 8, 9}, // AVC_TS_BL_CIF30_AAC_LTP_MULT5_ISO
    {&kAvcRecords[81], 19, kMP, 13, 3}, // AVC_TS_MP_HD_AAC_MULT5
    {&kAvcRecords[82], 18, kMP, 13, 3}, // AVC_TS_MP_HD_AAC_MULT5_T
    {&kAvcRecords[83], 2, kMP, 13, 3}, // AVC_TS_MP_HD_AAC_MULT5_ISO
    {&kAvcRecords[84], 19, kMP, 13, 4}, // AVC_TS_MP_HD_HEAAC_L2
    {&kAvcRecords[85], 18, kMP, 13, 4}, // AVC_TS_MP_HD_HEAAC_L2_T
    {&kAvcRecords[86], 2, kMP, 13, 4}, // AVC_TS_MP_HD_HEAAC_L2_ISO
    {&kAvcRecords[87], 19, kMP, 13, 5}, // AVC_TS_MP_HD_MPEG1_L3
    {&kAvcRecords[88], 18, kMP, 13, 5}, // AVC_TS_MP_HD_MPEG1_L3_T
    {&kAvcRecords[89], 2, kMP, 13, 5}, // AVC_TS_MP_HD_MPEG1_L3_ISO
    {&kAvcRecords[90], 19, kMP, 13, 6}, // AVC_TS_MP_HD_AAC_LTP
    {&kAvcRecords[91], 18, kMP, 13, 6}, // AVC_TS_MP_HD_AAC_LTP_T
    {&kAvcRecords[92], 2, kMP, 13, 6}, // AVC_TS_MP_HD_AAC_LTP_ISO
    {&kAvcRecords[93], 19, kMP, 13, 9}, // AVC_TS_MP_HD_AAC_LTP_MULT5
    {&kAvcRecords[94], 18, kMP, 13, 9}, // AVC_TS_MP_HD_AAC_LTP_MULT5_T
    {&kAvcRecords[95], 2, kMP, 13, 9}, // AVC_TS_MP_HD_AAC_LTP_MULT5_ISO
    {&kAvcRecords[96], 19, kMP, 13, 15}, // AVC_TS_MP_HD_AAC_LTP_MULT7
    {&kAvcRecords[97], 18, kMP, 13, 15}, // AVC_TS_MP_HD_AAC_LTP_MULT7_T
    {&kAvcRecords[98], 2, kMP, 13, 15}, // AVC_TS_MP_HD_AAC_LTP_MULT7_ISO
    {&kAvcRecords[99], 19, kBL, 4, 6}, // AVC_TS_BL_CIF15_AAC_LTP
    {&kAvcRecords[100], 18, kBL, 4, 6}, // AVC_TS_BL_CIF15_AAC_LTP_T
    {&kAvcRecords[101], 2, kBL, 4, 6}, // AVC_TS_BL_CIF15_AAC_LTP_ISO
    {&kAvcRecords[102], 19, kBL, 4, 17}, // AVC_TS_BL_CIF15_BSAC
    {&kAvcRecords[103], 18, kBL, 4, 17}, // AVC_TS_BL_CIF15_BSAC_T
    {&kAvcRecords[104], 2, kBL, 4, 17}, // AVC_TS_BL_CIF15_BSAC_ISO
    {&kAvcRecords[105], 19, kMP, 12, 18}, // AVC_TS_MP_SD_AC3
    {&kAvcRecords[106], 19, kBL, 8, 18}, // AVC_TS_BL_CIF30_AC3
    {&kAvcRecords[107], 19, kBL, 8, 1}, // AVC_TS_BL_CIF30_AAC_940
    {&kAvcRecords[108], 19, kMP, 13, 18}, // AVC_TS_MP_HD_AC3
    {&kAvcRecords[109], 19, kMP, 13, 1}, // AVC_TS_MP_HD_AAC
    {&kAvcRecords[110], 19, kBL, 4, 1}, // AVC_TS_BL_CIF15_AAC
    {&kAvcRecords[111], 19, kBL, 4, 1}, // AVC_TS_BL_CIF15_AAC_540
    {&kAvcRecords[112], 20, kBL, 8, 22}, // AVC_3GPP_BL_CIF30_AMR_WBplus
    {&kAvcRecords[113], 20, kBL, 4, 22}, // AVC_3GPP_BL_CIF15_AMR_WBplus
    {&kAvcRecords[114], 20, kBL, 1, 1}, // AVC_3GPP_BL_QCIF15_AAC
    {&kAvcRecords[115], 20, kBL, 1, 6}, // AVC_3GPP_BL_QCIF15_AAC_LTP
    {&kAvcRecords[116], 20, kBL, 1, 4}, // AVC_3GPP_BL_QCIF15_HEAAC
    {&kAvcRecords[117], 20, kBL, 1, 22}, // AVC_3GPP_BL_QCIF15_AMR_WBplus
    {&kAvcRecords[118], 20, kBL, 1, 21}, // AVC_3GPP_BL_QCIF15_AMR
    {&kAvcRecords[119], 12, kMP, 13, 4}, // AVC_MKV_MP_HD_HEAAC_L4
    {&kAvcRecords[120], 12, kMP, 13, 5}, // AVC_MKV_MP_HD_MPEG1_L3
    {&kAvcRecords[121], 12, kHP, 13, 3}, // AVC_MKV_HP_HD_AAC_MULT5
    {&kAvcRecords[122], 12, kHP, 13, 4}, // AVC_MKV_HP_HD_HEAAC_L4
    {&kAvcRecords[123], 12, kHP, 13, 18}, // AVC_MKV_HP_HD_AC3
    {&kAvcRecords[124], 12, kHP, 13, 5}, // AVC_MKV_HP_HD_MPEG1_L3
    {nullptr, 0, 0, 0, 0},
};

// Sizes that open the CIF and QCIF classes in small_picture_classes. All but 352x264 and 240x135
// are in kSetC as well, so a small picture can usually fall back on class 12 when no small class
// has a fitting row.
const Size kSetA[] = {{352, 288}, {352, 240}, {352, 264}, {320, 240}, {320, 180},
                      {240, 180}, {240, 135}, {208, 160}, {176, 144}, {176, 120},
                      {160, 120}, {160, 112}, {160, 90},  {128, 96}};
// Sizes for class 11. Each is also in kSetC, so a stream that gets class 11 gets class 12 right
// after it.
const Size kSetB[] = {{720, 576}, {720, 480}, {640, 480}, {640, 360}};
const Size kSetC[] = {{720, 576}, {720, 480}, {704, 576}, {704, 480}, {640, 480}, {640, 360},
                      {544, 576}, {544, 480}, {480, 576}, {480, 480}, {480, 360}, {472, 360},
                      {480, 270}, {480, 288}, {352, 576}, {352, 480}, {352, 288}, {352, 240},
                      {320, 240}, {320, 180}, {240, 180}, {208, 160}, {176, 144}, {176, 120},
                      {160, 120}, {160, 112}, {160, 90},  {128, 96}};
// Sizes for class 13, which level_classes also gives to pictures that share just one common width
// or height.
const Size kSetD[] = {{1920, 1080}, {1920, 1152}, {1920, 540}, {1280, 720}};

// Level classes are a ladder of inclusive ceilings: a stream meets every
// class whose limits it stays within, so the classes it meets are listed in
// the map's order of preference and the first one with a row decides.
struct ClassList {
    int item[16] = {};
    int count = 0;
    // A full list drops further classes without a sign. level_classes adds at most ten: seven for
    // a small picture, then 11, 12 and 13, so 16 slots leave room.
    void add(int level) { if (count < 16) item[count++] = level; }
};

// CIF15 and QCIF15 names admit at most 15 frames per second (an unknown rate
// is not held against the stream).
bool at_most_15fps(const psi_info* psi) { return dmsprofile::whole_fps(psi->framerate) <= 15; }

// The order of the add calls is the order of preference, since choose tries the classes as listed.
// v is the video rate and a is the average rate of the whole stream, so a ceiling on a includes
// the soundtrack.
void small_picture_classes(const psi_info* psi, uint32_t v, uint32_t a, ClassList* out)
{
    const bool fps15 = at_most_15fps(psi);
    if (fps15 && psi->videoWidth <= 176 && psi->videoHeight <= 144 && v <= 128000 && a <= 256000)
        out->add(1);
    if (fps15) {
        // These three overlap on purpose of the lookup: with v at 300000 and a at 500000 the list
        // gets 5, 6 and 4. Class 5 has rows for MP4 alone and class 6 for transport streams alone,
        // so the container picks between them, and 4 is the wider fallback.
        if (a <= 520000) out->add(5);
        if (a <= 540000) out->add(6);
        // A 320x240 picture gets class 3 in place of 4, never both. In MP4 with audio class 1 the
        // two lead to the same record, AVC_MP4_BL_CIF15_AAC.
        if (v <= 384000 && a <= 600000)
            out->add(psi->videoWidth == 320 && psi->videoHeight == 240 ? 3 : 4);
    }
    // From here the frame rate no longer matters, so a 30 fps small picture starts its list at
    // this point. Class 9 has rows in transport streams and class 7 in MP4; both limit the whole
    // rate and leave v unchecked.
    if (a <= 940000) out->add(9);
    if (a <= 1300000) out->add(7);
    // The widest of the small classes, with rows for MP4, 3GPP and transport streams. At a =
    // 2000000 and v = 1800000 classes 9 and 7 are out and this one is the first to fit.
    if (v <= 2000000 && a <= 3000000) out->add(8);
}

// Collects the classes from narrow to wide: small pictures, then 11, 12 and 13. An empty list
// means that no picture size matched or that the rates were too high. A video rate of 0 passes
// every video ceiling, which is why get_profile_avc fills it in beforehand when it can.
ClassList level_classes(const psi_info* psi)
{
    ClassList out;
    uint32_t v = psi->vbitrate;
    uint32_t a = psi->avgBitrate;
    uint32_t w = psi->videoWidth;
    uint32_t h = psi->videoHeight;
    if (dmsprofile::size_in(kSetA, w, h)) small_picture_classes(psi, v, a, &out);
    // Class 11 must come before 12 to be preferred. For 720x480 Baseline in MP4 at 3000000 bit/s,
    // stereo LC finds AVC_MP4_BL_L3_SD_AAC here, while AC-3 has no row in class 11 and moves on to
    // AVC_MP4_MP_SD_AC3 in class 12.
    if (v <= 4000000 && dmsprofile::size_in(kSetB, w, h)) out.add(11);
    if (v <= 10000000 && dmsprofile::size_in(kSetC, w, h)) out.add(12);
    // No rate ceiling applies here, and one matching side is enough: 1920x800 passes by its width
    // and 960x720 by its height. A 720x480 picture passes as well, so class 13 also serves SD
    // streams that are too fast or of too high a level for class 12.
    if (dmsprofile::size_in(kSetD, w, h) || w == 720 || w == 1280 || w == 1920 || h == 480 ||
        h == 720 || h == 1080)
        out.add(13);
    return out;
}

// Name families a stream may carry: Baseline (constrained, as encoders write
// it) decodes on Main and High decoders, Main on High ones; Extended and the
// High 10/4:2:2/4:4:4 profiles fit no name. Without a profile the map decides.
int stream_families(const psi_info* psi)
{
    // With no profile read, High rows are left out: in Matroska such a stream can get an MP name
    // but not an HP one.
    if (!(psi->videoFlags & PSI_VIDEO_PROFILE_READ)) return kBL | kMP;
    // The cases are H.264 profile_idc values: 66 Baseline, 77 Main, 100 High. The result 0 matches
    // no row, and choose stops on it before any lookup.
    switch (psi->videoProfile) {
    case 66: return kBL | kMP | kHP;
    // The High bit lets a Main stream use rows that exist for High alone. Main video in Matroska
    // with 5.1 LC sound gets AVC_MKV_HP_HD_AAC_MULT5, as that container has no MP row for audio
    // class 3.
    case 77: return kMP | kHP;
    case 100: return kHP;
    default: return 0;
    }
}

// Highest H.264 level_idc of a level class: the SD names are level 3, the HD
// names level 4; the CIF ladder is bounded by its rates.
bool level_fits(const psi_info* psi, int level_class)
{
    // A level of 0 is taken as unknown and is not held against the stream.
    if (!(psi->videoFlags & PSI_VIDEO_PROFILE_READ) || psi->videoLevel == 0) return true;
    // level_idc is ten times the level, so 30 is level 3 and 31 is level 3.1. A 720x480 transport
    // stream at level 3.1 is refused for classes 11 and 12 but fits class 13, and so gets an HD
    // name.
    if (level_class >= 10 && level_class <= 12) return psi->videoLevel <= 30;
    // A 1920x1080 stream marked 41 fails here, and as 13 is the one class its size gives, it ends
    // without a profile.
    if (level_class == 13) return psi->videoLevel <= 40;
    return true;
}

struct AudioList {
    int item[3] = {};
    int count = 0;
    // There is no bounds check: the three slots match the longest case, AAC LTP with 6, 9 and 15.
    // A case that adds a fourth class needs a larger array.
    void add(int cls) { item[count++] = cls; }
};

// Audio classes of the map that the real soundtrack meets, tightest first:
// 1 AAC (stereo LC), 3 AAC_MULT5, 4 HEAAC, 5 MPEG1_L3, 6/9/15 AAC_LTP
// (stereo/5.1/7.1), 18 AC3, 19 E-AC-3, 21 AMR, 22 AMR-WB; none for
// soundtracks no name carries (MPEG audio layer II, DTS, PCM, ...).
AudioList audio_classes(const psi_info* psi)
{
    AudioList out;
    const uint32_t ch = psi->numchan;
    switch (psi->audioCodec) {
    case DlnaAudioCodec_eNone: out.add(1); break;  // video only: any soundtrack limit holds
    case DlnaAudioCodec_eAac:
    case DlnaAudioCodec_eAacVariant4:
    case DlnaAudioCodec_eAacHe:
    case DlnaAudioCodec_eAacVariant6:
        switch (dmsprofile::aac_object_type(psi)) {
        // The limits nest, so stereo yields 1 and then 3 while six channels yield 3 alone. The
        // second entry matters when a container has no plain stereo row: Main video at 720x480 in
        // MP4 with stereo LC ends at AVC_MP4_MP_SD_AAC_MULT5. A channel count of 0 passes every
        // limit.
        case PSI_AAC_LC:
            if (ch <= 2) out.add(1);
            if (ch <= 6) out.add(3);
            break;
        case PSI_AAC_HE:
            // HE-AAC with more than two channels adds nothing, and an empty list makes choose
            // return null.
            if (ch <= 2) out.add(4);
            break;
        case PSI_AAC_LTP:
            if (ch <= 2) out.add(6);
            if (ch <= 6) out.add(9);
            if (ch <= 8) out.add(15);
            break;
        default: break;
        }
        break;
    case DlnaAudioCodec_eMp3:
        // MPEG-1 layer III only: the half rates are MPEG-2 audio.
        if (psi->samplerate == 0 || psi->samplerate == 32000 || psi->samplerate == 44100 ||
            psi->samplerate == 48000)
            out.add(5);
        break;
    case DlnaAudioCodec_eAc3: out.add(18); break;
    // kAvcMap has no row with class 19, so choose finds no name for this soundtrack.
    case DlnaAudioCodec_eAc3Plus: out.add(19); break;
    // Just 16000 Hz counts as wideband; any other rate, 0 included, is class 21. Class 22 has rows
    // in 3GPP alone, class 21 in both MP4 and 3GPP.
    case DlnaAudioCodec_eAmr: out.add(psi->samplerate == 16000 ? 22 : 21); break;
    default: break;
    }
    return out;
}

// Linear search from the top. The result points into the static map and is null when nothing fits;
// a families mask of 0 can't match.
const AvcRow* find_row(uint32_t container, int families, int level, int audio)
{
    for (const AvcRow* row = kAvcMap; row->profile; ++row)
        if (row->container == container && (row->family & families) && row->level == level &&
            row->audio == audio)
            return row;
    return nullptr;
}

// Levels form the outer loop and audio the inner one, so the preferred level class with its
// loosest audio class beats the next level class with the tightest. The first row found ends the
// search.
dlna_profile* choose(const psi_info* psi, uint32_t container)
{
    const int families = stream_families(psi);
    if (!families) return nullptr;
    const ClassList levels = level_classes(psi);
    const AudioList audios = audio_classes(psi);
    for (int i = 0; i < levels.count; ++i) {
        // A refused class is skipped, not the end of the search, because a later class may allow a
        // higher level_idc: 12 stops at 30, 13 goes up to 40.
        if (!level_fits(psi, levels.item[i])) continue;
        for (int k = 0; k < audios.count; ++k)
            if (const AvcRow* row = find_row(container, families, levels.item[i], audios.item[k]))
                return row->profile;
    }
    return nullptr;
}

}  // namespace

// Returns the most preferred level class, or 0 when there is none; 0 is free for this because no
// class has that number. Container, video profile, level_idc and soundtrack are not looked at, so
// a nonzero result does not promise a name.
extern "C" int avc_get_profile(const psi_info* psi)
{
    ClassList levels = level_classes(psi);
    if (levels.count == 0) {
        DMS_MSG("avc_get_profile: invalid avc profile returned\n");
        return 0;
    }
    return levels.item[0];
}

// Looks up a row by numbers alone, with all family bits set, so the upper row wins whatever its
// family. It also reaches rows whose classes are not derived from a stream in this lookup path:
// container 10, level 10 and audio 1 give AVC_MP4_BL_L3L_SD_AAC.
extern "C" dlna_profile* get_avc_profile(uint32_t container, int level_class, int audio_class)
{
    const AvcRow* row = find_row(container, kBL | kMP | kHP, level_class, audio_class);
    return row ? row->profile : nullptr;
}

// Fills in a missing video rate in the caller's psi, where it stays after the call, and must do so
// before the level classes are worked out. With a total of 5000000 and audio of 192000 the video
// rate becomes 4808000, which is over the 4000000 of class 11, so a 720x480 stream starts at class
// 12. With both total and video at 0, the rate stays 0.
extern "C" dlna_profile* get_profile_avc(psi_info* psi)
{
    uint32_t container = dmsprofile::table_container(psi);
    // The video rate is derived only from a known total, and never wraps below 0.
    if (psi->vbitrate == 0 && psi->avgBitrate > 0)
        psi->vbitrate = psi->abitrate == 0 ? psi->avgBitrate
                        : psi->avgBitrate > psi->abitrate ? psi->avgBitrate - psi->abitrate
                                                          : 0;
    // choose runs only when at least one level class fits. Null can thus come from the picture
    // size and rates, or later from the video profile, the level_idc, the soundtrack or the
    // container, and the message below is the same for all of them.
    dlna_profile* profile = avc_get_profile(psi) ? choose(psi, container) : nullptr;
    if (!profile)
        DMS_MSG("get_profile_avc(): AVC profile is not supported for this container type(%d)!!!\n",
                psi->mpegType);
    return profile;
}
